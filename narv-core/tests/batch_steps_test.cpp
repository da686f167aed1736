/*
 * Puts whole batch runs through a scripted service and checks what each step sends and what it
 * writes back to each file. A test queues answers, which are used up in the order they were
 * queued, then calls run() and reads the returned state by item position and operation. Requests
 * are compared as JSON, so field names and values are part of what is checked. Many cases give
 * answers that don't line up with the files: a short list, a failed entry or a file removed
 * meanwhile must reach the right item and leave no operation pending.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "batch_testing.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

namespace {

using TextStep = BatchTest;

// One extract call has to serve all three operations. Extract and Chat both get the chunks joined
// by a blank line, so "ab" and "cd" become "ab\n\ncd", while Chunk keeps the list as it came.
TEST_F(TextStep, FillsEveryTextOperationFromOneExtraction) {
  prepare({file("a.pdf")}, {Operation::Extract, Operation::Chunk, Operation::Chat});
  auto result = text_result({"ab", "cd"});
  result.page_count = 3;
  service->answer<Op::extract>(std::vector{result});
  auto state = run();

  auto asked = service->calls(Op::extract).at(0).arguments();
  // The test sets no options, so this string pins what goes out by default. The window is sent as
  // 2 even though enrich is false.
  EXPECT_EQ(
      json::dump(asked.find("options")->to_json()),
      R"({"chunks":true,"count_tokens":true,"enrich":false,"summarise":false,"summary_length":"medium","window":2})");
  const auto& item = state.items[0];
  ASSERT_TRUE(item.extracted.has_value());
  EXPECT_EQ(item.extracted->tokens, 2);  // "ab\n\ncd" is six characters
  EXPECT_EQ(item.extracted->page_count, 3);
  auto extract = result_of<OpResult::Extract>(op_state(state, 0, Operation::Extract));
  EXPECT_EQ(extract.markdown, "ab\n\ncd");
  EXPECT_EQ(extract.page_count, 3);
  auto chunk = result_of<OpResult::Chunk>(op_state(state, 0, Operation::Chunk));
  EXPECT_EQ(chunk.chunks, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_FALSE(chunk.contexts.has_value());
  auto chat = result_of<OpResult::Chat>(op_state(state, 0, Operation::Chat));
  EXPECT_EQ(chat.text, "ab\n\ncd");
  EXPECT_EQ(chat.tokens, 2);
}

// Three files get two results. Results are matched by position, so c.pdf is the one left over and
// gets the step's own message, while a.pdf shows the service's. Chat takes over the failure of the
// extraction it depends on, message included.
TEST_F(TextStep, AFileWithoutAResultFailsAsNothingExtracted) {
  prepare({file("a.pdf"), file("b.pdf"), file("c.pdf")}, {Operation::Extract, Operation::Chat});
  service->answer<Op::extract>(std::vector{failed_text("Encrypted PDF"), text_result({"b"})});
  auto state = run();
  EXPECT_EQ(message_of(op_state(state, 0, Operation::Extract)), "Encrypted PDF");
  EXPECT_EQ(message_of(op_state(state, 0, Operation::Chat)), "Encrypted PDF");
  EXPECT_EQ(op_state(state, 1, Operation::Extract).status, Status::Done);
  EXPECT_EQ(op_state(state, 2, Operation::Extract).status, Status::Error);
  EXPECT_EQ(message_of(op_state(state, 2, Operation::Extract)), "Nothing could be extracted");
  EXPECT_FALSE(state.items[2].extracted.has_value());
}

TEST_F(TextStep, ALaterRunSendsTheKeptTextForSummariesInsteadOfExtractingAgain) {
  prepare({file("a.pdf")}, {Operation::Extract});
  service->answer<Op::extract>(std::vector{text_result({"one", "two"})});
  run();
  // Extract stays selected, but run(true) leaves it alone because it is done, so the summary is
  // the only work left. Its input is the chunk list kept on the item by the first run.
  batch->set_selected({Operation::Extract, Operation::Summarise});
  auto summary = text_result({});
  summary.summary = "Short.";
  service->answer<Op::process_text>(std::vector{summary});
  auto state = run(true);
  EXPECT_EQ(service->count(Op::extract), 1u);
  ASSERT_EQ(service->count(Op::process_text), 1u);
  auto sent = service->calls(Op::process_text).at(0).arguments();
  EXPECT_EQ(json::dump(sent.find("documents")->to_json()), R"([{"chunks":["one","two"],"filename":"a.pdf"}])");
  EXPECT_TRUE(sent.find("summarise")->boolean());
  EXPECT_EQ(result_of<OpResult::Summarise>(op_state(state, 0, Operation::Summarise)).summary, "Short.");
}

TEST_F(TextStep, EnrichedChunksWithoutContextsCarryTheModelsReason) {
  BatchOptions options;
  options.enrich_chunks = true;
  options.enrich_window = 4;
  batch->set_options(options);
  prepare({file("a.pdf")}, {Operation::Chunk});
  auto result = text_result({"x"});
  // The chunks are good even when the contexts asked for are missing, so the operation ends Done
  // and llm_error becomes its message. A message on a state therefore doesn't mean that it failed.
  result.llm_error = "The model was busy";
  service->answer<Op::extract>(std::vector{result});
  auto state = run();
  auto call = service->calls(Op::extract).at(0).arguments();
  EXPECT_TRUE(call.find("options")->find("enrich")->boolean());
  EXPECT_EQ(call.find("options")->find("window")->number_text(), "4");
  const auto& chunk = op_state(state, 0, Operation::Chunk);
  EXPECT_EQ(chunk.status, Status::Done);
  EXPECT_EQ(message_of(chunk), "The model was busy");
}

// The second run has the text already and asks process_text alone, which returns one result for
// two files. For b.pdf, Summarise has nothing to show and fails, while Chunk still has the kept
// chunk "b" and ends Done with a message about the missing context.
TEST_F(TextStep, ALanguageModelAnswerWithTooFewResultsLeavesNothingPending) {
  BatchOptions options;
  options.enrich_chunks = true;
  options.combine_summaries = false;
  batch->set_options(options);
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::Extract});
  service->answer<Op::extract>(std::vector{text_result({"a"}), text_result({"b"})});
  run();

  batch->set_selected({Operation::Chunk, Operation::Summarise});
  auto first = text_result({});
  first.summary = "A.";
  // Contexts go with chunks by position: a.pdf has the single chunk "a", so its list has one
  // entry.
  first.chunk_contexts = std::vector<std::optional<std::string>>{"ctx"};
  service->answer<Op::process_text>(std::vector{first});
  auto state = run();
  EXPECT_EQ(service->count(Op::extract), 1u);
  EXPECT_EQ(op_state(state, 0, Operation::Summarise).status, Status::Done);
  EXPECT_EQ(result_of<OpResult::Chunk>(op_state(state, 0, Operation::Chunk)).contexts->get().at(0), "ctx");
  EXPECT_EQ(op_state(state, 1, Operation::Summarise).status, Status::Error);
  EXPECT_EQ(message_of(op_state(state, 1, Operation::Summarise)), "The summary failed");
  const auto& chunk = op_state(state, 1, Operation::Chunk);
  EXPECT_EQ(chunk.status, Status::Done);
  EXPECT_EQ(message_of(chunk), "The chunks came back without their context");
  EXPECT_EQ(result_of<OpResult::Chunk>(chunk).chunks, std::vector<std::string>{"b"});
}

// Twelve files would go out as f00 to f09, then f10 and f11. A result belongs to the file sent at
// its position, not to the item standing there afterwards. Matched against the shortened list,
// f04, now at position 3, would wrongly get "text 3", the answer for the removed f03.
TEST_F(TextStep, ResultsGoToTheFilesActuallySentWhenOneIsRemovedMidRun) {
  prepare(numbered_files(12), {Operation::Extract});
  // While the first group is with the service, one of its files and the first file of the
  // second group go away.
  remove_during_first(Op::extract, {3, 10});
  std::vector<api::DocumentResult> first;
  for (int i = 0; i < 10; ++i) first.push_back(text_result({fmt::format("text {}", i)}));
  service->answer<Op::extract>(first);
  service->answer<Op::extract>(std::vector{text_result({"text 11"})});
  auto state = run();
  ASSERT_EQ(state.items.size(), 10u);
  // The first group had already gone out with all ten files. f10 was gone before the second was
  // sent, so that one carries f11 alone.
  EXPECT_EQ(group_sizes(Op::extract), (std::vector<std::size_t>{10, 1}));
  EXPECT_EQ(state.items[3].file.filename, "f04.pdf");
  EXPECT_EQ(result_of<OpResult::Extract>(op_state(state, 3, Operation::Extract)).markdown, "text 4");
  // Without f03 and f10 the order is f00 to f02, f04 to f09, f11, which puts f11 at 3 + 6 = 9.
  EXPECT_EQ(state.items[9].file.filename, "f11.pdf");
  EXPECT_EQ(result_of<OpResult::Extract>(op_state(state, 9, Operation::Extract)).markdown, "text 11");
}

class CombinedSummary : public BatchTest {
 protected:
  // Gives text and summary in one extract answer: summarised("a") has the chunk "a" and the
  // summary "a in short".
  api::DocumentResult summarised(const std::string& text) {
    auto r = text_result({text});
    r.summary = text + " in short";
    return r;
  }
};

TEST_F(CombinedSummary, IsMadeFromTwoOrMoreSummariesAndNotAskedAgainOnceDone) {
  prepare({file("a.pdf"), file("b.pdf"), file("c.pdf")}, {Operation::Summarise});
  // The failed b.pdf is left out of the combine request, and the other two keep their order as
  // pairs of filename and summary.
  service->answer<Op::extract>(std::vector{summarised("a"), failed_text(), summarised("c")});
  service->answer<Op::combine_summaries>(std::string("All in short"));
  auto state = run();
  ASSERT_EQ(service->count(Op::combine_summaries), 1u);
  EXPECT_EQ(json::dump(service->calls(Op::combine_summaries)[0].arguments().to_json()),
            R"({"items":[["a.pdf","a in short"],["c.pdf","c in short"]],"length":"medium"})");
  ASSERT_TRUE(state.combined_summary.has_value());
  EXPECT_EQ(result_of<OpResult::Summarise>(*state.combined_summary).summary, "All in short");

  // Resuming keeps the finished combined summary, so the count stays at 1. Starting over must drop
  // it, or the earlier text would stand beside files that no longer have the summaries it was made
  // from.
  run(true);
  EXPECT_EQ(service->count(Op::combine_summaries), 1u);
  state = run(false);
  EXPECT_FALSE(state.combined_summary.has_value());  // no summary came back this time
}

TEST_F(CombinedSummary, OneSummaryGivesNoneAndAFailureIsRecordedOnItAlone) {
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::Summarise});
  service->answer<Op::extract>(std::vector{summarised("a"), failed_text()});
  EXPECT_FALSE(run().combined_summary.has_value());
  EXPECT_EQ(service->count(Op::combine_summaries), 0u);

  // A second fixture has its own batch and service, so the calls and answers of the first half
  // don't mix with these.
  BatchFixture other;
  other.prepare({other.file("a.pdf"), other.file("b.pdf")}, {Operation::Summarise});
  other.service->answer<Op::extract>(std::vector{summarised("a"), summarised("b")});
  other.service->answer<Op::combine_summaries>(NarvError::offline());
  auto state = other.run();
  ASSERT_TRUE(state.combined_summary.has_value());
  // The combined summary has a state of its own, apart from the files' operations. When combining
  // fails, the summaries it was to be made from stay Done.
  EXPECT_EQ(state.combined_summary->status, Status::Error);
  EXPECT_EQ(message_of(*state.combined_summary), NarvError::offline().what());
  EXPECT_EQ(op_state(state, 0, Operation::Summarise).status, Status::Done);
}

TEST_F(CombinedSummary, AnUnforeseenFailureDoesNotLeaveItRunning) {
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::Summarise});
  service->answer<Op::extract>(std::vector{summarised("a"), summarised("b")});
  // The exception is a plain std::runtime_error, so handling NarvError alone would not catch it
  // and the combined summary could stay Running. Throwing only for combine_summaries lets the
  // extraction deliver the two summaries needed to get that far.
  service->on_call([](const narv::testing::Call& call, std::stop_token) {
    if (call.op == Op::combine_summaries) throw std::runtime_error("the summaries could not be sent");
  });
  auto state = run();
  ASSERT_TRUE(state.combined_summary.has_value());
  EXPECT_EQ(state.combined_summary->status, Status::Error);
  EXPECT_EQ(message_of(*state.combined_summary), "the summaries could not be sent");
}

using DetectStep = BatchTest;

TEST_F(DetectStep, RecordsEntitiesFacesAndFailuresByPosition) {
  BatchOptions options;
  options.include_words = {"Narvik"};
  // keep_words goes out under the name exclude_words, while include_words keeps its name.
  options.keep_words = {"Oslo"};
  options.faces = true;
  batch->set_options(options);
  prepare({file("a.pdf"), file("b.png"), file("c.pdf"), file("d.pdf")}, {Operation::PiiDetect});
  auto faces = pii_result({entity("person", "Ada")});
  // The recorded result holds only the number of faces, so this list of two becomes 2. For the
  // first file the count stays unset instead of becoming 0.
  faces.faces = std::vector<api::DetectedFace>(2);
  api::PiiResult refused;
  refused.error = "Unreadable scan";
  // Three results for four files: nothing found, a person with two faces, and a refusal. d.pdf has
  // no entry and gets the step's own message.
  service->answer<Op::detect_pii>(std::vector{pii_result(), faces, refused});
  auto state = run();
  auto sent = service->calls(Op::detect_pii).at(0).arguments();
  EXPECT_EQ(
      json::dump(sent.find("options")->to_json()),
      R"({"audio":"bleep","category_group":"common_pii","exclude_words":["Oslo"],"faces":true,"image_style":"solid","include_words":["Narvik"]})");
  auto none = result_of<OpResult::PiiDetect>(op_state(state, 0, Operation::PiiDetect));
  EXPECT_TRUE(none.entities->empty());
  EXPECT_FALSE(none.faces.has_value());
  auto found = result_of<OpResult::PiiDetect>(op_state(state, 1, Operation::PiiDetect));
  EXPECT_EQ(found.entities->at(0).text, "Ada");
  EXPECT_EQ(found.faces, 2);
  EXPECT_EQ(message_of(op_state(state, 2, Operation::PiiDetect)), "Unreadable scan");
  EXPECT_EQ(message_of(op_state(state, 3, Operation::PiiDetect)), "PII detection failed");
}

using ShareStep = BatchTest;

// What is shared is decided file by file from how redaction ended. a.pdf shares its redacted copy.
// b.pdf must not fall back to the original, since that would put the unredacted file behind a
// link.
TEST_F(ShareStep, SharesTheRedactedCopyWhenRedactionRanAndTheOriginalOtherwise) {
  BatchOptions options;
  options.share_expiry = ShareExpiry::OneHour;
  options.share_max_downloads = 5;
  batch->set_options(options);
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::PiiRedact, Operation::Share});
  api::RedactionResult failed;
  failed.error = "No text layer";
  service->answer<Op::redact>(std::vector{redaction("redacted a"), failed});
  service->answer<Op::store_document>(stored("doc-a"));
  auto l = link("https://narv.example/s/abc");
  l.max_downloads = 5;
  service->answer<Op::create_share>(l);
  auto state = run();

  // A single upload shows that b.pdf wasn't even stored, not merely that it got no link.
  ASSERT_EQ(service->count(Op::store_document), 1u);
  EXPECT_EQ(service->calls(Op::store_document)[0].arguments().find("file")->find("path")->string(),
            (folder / "out" / "a_redacted.pdf").string());
  // The expiry is sent in seconds, so OneHour becomes 3600, and the document id is the one that
  // storing the file returned.
  EXPECT_EQ(service->calls(Op::create_share)[0].args, R"({"document_id":"doc-a","expires_in":3600,"max_downloads":5})");
  auto shared = result_of<OpResult::Share>(op_state(state, 0, Operation::Share));
  EXPECT_EQ(shared.url, "https://narv.example/s/abc");
  EXPECT_EQ(shared.document_id, "doc-a");
  EXPECT_EQ(shared.share_id, "share-1");
  EXPECT_EQ(shared.max_downloads, 5);
  EXPECT_EQ(shared.source, ShareSource::Redacted);
  EXPECT_FALSE(shared.contains_pii);
  const auto& skipped = op_state(state, 1, Operation::Share);
  EXPECT_EQ(skipped.status, Status::Skipped);
  EXPECT_EQ(message_of(skipped), "Not shared because this file could not be redacted");
}

// Detection ran but redaction wasn't selected, so the originals are shared. contains_pii follows
// each file's own detection result: one entity gives true, an empty list gives false.
TEST_F(ShareStep, SharingTheOriginalSaysWhetherItHoldsPersonalData) {
  prepare({file("a.pdf"), file("b.pdf"), file("c.pdf")}, {Operation::PiiDetect, Operation::Share});
  service->answer<Op::detect_pii>(std::vector{pii_result({entity("email", "a@b.c")}), pii_result(), pii_result()});
  // The links are handed out in file order, so c.pdf gets the one without an address. Its share
  // fails although the service answered the request, because there is no URL to record.
  service->answer<Op::create_share>(link("https://narv.example/s/1"))
      .answer<Op::create_share>(link("https://narv.example/s/2"))
      .answer<Op::create_share>(link(std::nullopt));
  auto state = run();
  EXPECT_EQ(service->calls(Op::store_document)[0].arguments().find("file")->find("path")->string(),
            (folder / "a.pdf").string());
  auto first = result_of<OpResult::Share>(op_state(state, 0, Operation::Share));
  EXPECT_EQ(first.source, ShareSource::Original);
  EXPECT_TRUE(first.contains_pii);
  EXPECT_FALSE(result_of<OpResult::Share>(op_state(state, 1, Operation::Share)).contains_pii);
  EXPECT_EQ(message_of(op_state(state, 2, Operation::Share)), "The link came back without an address");
}

TEST_F(ShareStep, AServiceFailureIsRecordedOnThatFileAlone) {
  prepare({file("a.pdf"), file("b.pdf")}, {Operation::Share});
  // This error goes to the upload of a.pdf and ends that share before a link is asked for. The one
  // queued link is therefore still there for b.pdf.
  service->answer<Op::store_document>(NarvError::api("Storage is full", 507));
  service->answer<Op::create_share>(link("https://narv.example/s/2"));
  auto state = run();
  EXPECT_EQ(message_of(op_state(state, 0, Operation::Share)), "Storage is full");
  EXPECT_EQ(op_state(state, 1, Operation::Share).status, Status::Done);
}

// Files that were fine when added but can't be sent now: each fails alone, the rest of its group
// is sent. A FIFO among them is refused without waiting for a writer.
class UnsendableFiles : public BatchTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(UnsendableFiles, FailOnTheirOwnAndTheRestOfTheGroupIsSent) {
  const auto op = GetParam();
  auto a = file("a.pdf");
  // The local name hides the fixture's member, hence the BatchFixture:: here and for the FIFO
  // below.
  auto folder = BatchFixture::folder / "b.pdf";
  std::filesystem::create_directory(folder);
  auto grown = file("c.pdf", "short");
  auto fifo = BatchFixture::folder / "d.pdf";
  // A normal open of a FIFO for reading blocks until something opens it for writing. Nothing does
  // here, so such an open would hang the run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto e = file("e.pdf");
  prepare({a, folder, grown, fifo, e}, {op});
  // All five were accepted, so the refusals checked below come from the run and not from adding.
  ASSERT_EQ(batch->snapshot().items.size(), 5u);
  // This has to come after prepare, which took in the file with 5 characters of text. It now has
  // 24, and that difference is what the step must notice.
  write_text(grown, "grown since it was added");

  // All three operations get answers because the parameter decides which one is called. The second
  // result belongs to e.pdf at position 4, and must not land on b.pdf at position 1.
  service->answer<Op::extract>(std::vector{text_result({"A"}), text_result({"E"})});
  service->answer<Op::detect_pii>(std::vector{pii_result(), pii_result()});
  service->answer<Op::redact>(std::vector{redaction("A"), redaction("E")});
  auto state = run();

  const Op called = op == Operation::Extract ? Op::extract : op == Operation::PiiDetect ? Op::detect_pii : Op::redact;
  ASSERT_EQ(service->calls(called).size(), 1u);
  std::vector<std::string> sent;
  const auto arguments = service->calls(called).at(0).arguments();
  for (const auto& f : arguments.find("files")->items()) sent.push_back(f.find("filename")->string());
  EXPECT_EQ(sent, (std::vector<std::string>{"a.pdf", "e.pdf"}));
  EXPECT_EQ(op_state(state, 0, op).status, Status::Done);
  EXPECT_EQ(message_of(op_state(state, 1, op)), "Couldn't read b.pdf: Is a directory");
  EXPECT_EQ(message_of(op_state(state, 2, op)), "Couldn't read c.pdf: its size changed since it was chosen");
  EXPECT_EQ(message_of(op_state(state, 3, op)), "Couldn't read d.pdf: Not a regular file");
  EXPECT_EQ(op_state(state, 4, op).status, Status::Done);
}

INSTANTIATE_TEST_SUITE_P(Steps, UnsendableFiles,
                         ::testing::Values(Operation::Extract, Operation::PiiDetect, Operation::PiiRedact));

}  // namespace
