/*
 * Checks the JSON form of a batch's state, its items, results and options, and the small queries
 * made on them. The helpers build items without touching the disk, and most tests compare the
 * dumped text exactly, so key order and explicit nulls count. Two tests cover writing in pieces,
 * where a skeleton and shared pieces must join to the same text as a plain dump while unchanged
 * parts are reused by identity.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/batch.hpp"
#include "narv/core/batch_state.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

namespace {

// Spliced into the text expected for a whole state, and also read back as input, so it has to be
// both the exact output and valid JSON.
const std::string kDefaultOptions =
    R"({"piiGroup":"common_pii","audioMode":"bleep","faces":false,"imageStyle":"solid","includeWords":[],)"
    R"("keepWords":[],"shareExpiry":86400,"shareMaxDownloads":null,"shareSource":"redacted","enrichChunks":false,)"
    R"("enrichWindow":2,"summaryLength":"medium","combineSummaries":true})";

// The path need not exist, since the fields are set by hand. The default size of 10 is the one
// item_head writes into its expected text.
api::FileUpload upload(const std::string& path, std::uint64_t size = 10) {
  api::FileUpload f;
  f.path = path;
  f.filename = std::filesystem::path(path).filename().string();
  f.mime_type = "application/octet-stream";
  f.size = size;
  return f;
}

// The id is random, so expected texts take it from the item itself.
BatchItem item(const std::string& path) {
  return BatchItem{platform::Uuid::random(), upload(path), {}, std::nullopt, std::nullopt};
}

// Path and name are joined in without escaping, so items used with it need names free of quotes
// and backslashes. The text stops after the file, and each test adds the remaining keys.
std::string item_head(const BatchItem& i) {
  return R"({"id":")" + i.id.hyphenated() + R"(","file":{"path":")" + i.file.path.string() + R"(","filename":")" +
         i.file.filename + R"(","mime_type":"application/octet-stream","size":10},)";
}

BatchOptions options_from(const std::string& text) { return BatchOptions::read(json::parse(text)); }

}  // namespace

TEST(BatchStateRecords, ANewBatchIsWrittenWithEveryKey) {
  EXPECT_EQ(json::dump(to_json(BatchState{})), R"({"items":[],"selected":["extract"],"options":)" + kDefaultOptions +
                                                   R"(,"combinedSummary":null,"running":false,"startedAt":null})");
}

TEST(BatchStateRecords, ItemsWriteTheirOperationsInOperationOrder) {
  auto i = item("/docs/scan.pdf");
  // Redaction is put in before extraction, but the expected text has extraction first: the order
  // is that of the operations, not of insertion.
  i.ops[Operation::PiiRedact] = OpState::error("Redaction failed");
  i.ops[Operation::Extract] = OpState::done(OpResult{OpResult::Extract{"a\n\nb", 2}});
  // JSON has no NaN, so a duration that is not a number is written as null.
  i.duration = std::nan("");
  EXPECT_EQ(json::dump(to_json(i)),
            item_head(i) + R"("ops":{"extract":{"status":"done","message":null,"result":{"kind":"extract",)"
                           R"("markdown":"a\n\nb","pageCount":2}},"pii-redact":{"status":"error",)"
                           R"("message":"Redaction failed","result":null}},"extracted":null,"duration":null})");
  auto added = item("/docs/new.pdf");
  // An item no operation has touched still writes its keys, with an empty object for the
  // operations.
  EXPECT_EQ(json::dump(to_json(added)), item_head(added) + R"("ops":{},"extracted":null,"duration":null})");
  added.duration = 12.5;
  EXPECT_EQ(json::dump(to_json(added)), item_head(added) + R"("ops":{},"extracted":null,"duration":12.5})");
}

TEST(BatchStateRecords, EveryResultKindIsWrittenWithItsKeysInOrder) {
  // The expected text uses the entity's own to_json, so this test fixes what surrounds an entity
  // and not the entity's keys.
  api::PiiEntity ann;
  ann.text = "Ann";
  ann.category = "PERSON";
  ann.confidence_score = 0.5;
  ann.offset = 0;
  ann.length = 3;
  struct Case {
    OpResult result;
    std::string json;
  };
  // A null inside "contexts" means that one chunk has none, while a null in place of the list
  // means there is no list at all. Kinds are in camel case, "piiRedact", unlike the "pii-redact"
  // key of an item's operations. The expiry given as .25 seconds comes out with three digits,
  // .250.
  const std::vector<Case> cases = {
      {{OpResult::Extract{"text", std::nullopt}}, R"({"kind":"extract","markdown":"text","pageCount":null})"},
      {{OpResult::Chunk{{"a", "b", "c"}, std::vector<std::optional<std::string>>{"ca", std::nullopt, "cc"}}},
       R"({"kind":"chunk","chunks":["a","b","c"],"contexts":["ca",null,"cc"]})"},
      {{OpResult::Chunk{{"a"}, std::nullopt}}, R"({"kind":"chunk","chunks":["a"],"contexts":null})"},
      {{OpResult::Summarise{"short"}}, R"({"kind":"summarise","summary":"short"})"},
      {{OpResult::Chat{"t", 7}}, R"({"kind":"chat","text":"t","tokens":7})"},
      {{OpResult::PiiDetect{{ann}, std::nullopt}},
       R"({"kind":"piiDetect","entities":[)" + json::dump(ann.to_json()) + R"(],"faces":null})"},
      {{OpResult::PiiRedact{"/out/scan_redacted.pdf", 4, std::nullopt, std::nullopt, false, false}},
       R"({"kind":"piiRedact","file":"/out/scan_redacted.pdf","count":4,"captions":null,"audio":null,)"
       R"("isVideo":false,"facesCovered":false})"},
      {{OpResult::PiiRedact{"/out/clip_redacted.mp4", std::nullopt, "WEBVTT\n", api::AudioMode::Mute, true, true}},
       R"({"kind":"piiRedact","file":"/out/clip_redacted.mp4","count":null,"captions":"WEBVTT\n","audio":"mute",)"
       R"("isVideo":true,"facesCovered":true})"},
      {{OpResult::Share{"https://s/x", "d1", "s1", platform::parse_utc("2024-05-02T10:00:00.25Z"), std::nullopt,
                        ShareSource::Original, true}},
       R"({"kind":"share","url":"https://s/x","documentId":"d1","shareId":"s1","expiresAt":"2024-05-02T10:00:00.250Z",)"
       R"("maxDownloads":null,"source":"original","containsPii":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.result)), c.json);
}

TEST(BatchStateRecords, InPiecesTheStateJoinsToItsWholeTextAndItsCopiesShareEveryText) {
  BatchState state;
  auto file = item("/docs/a.pdf");
  for (auto op : {Operation::Extract, Operation::Chunk, Operation::Chat}) file.ops[op] = OpState::queued();
  file.extracted = Extracted{std::vector<std::string>{"First \"part\".", "Second part."}, 2, 9};
  // Fills the three queued operations from the extraction, so the same texts are held in several
  // places of one item.
  batch::fill_text(file, *file.extracted, false, nullptr);
  file.ops[Operation::PiiDetect] = OpState::done(OpResult{OpResult::PiiDetect{{api::PiiEntity{}}, 1}});
  state.items = {file, item("/docs/b.pdf")};
  state.combined_summary = OpState::done(OpResult{OpResult::Summarise{"Both."}});

  // Copied before anything is written, so that the checks below can tell whether a text written
  // through one copy also serves the other.
  const BatchState copy = state;
  // Texts written ahead, on another thread, are the very pieces sent; one that cannot be written
  // is left for the sending to report.
  write_shared_json(copy);
  BatchState broken = state;
  // The byte 0xff is never valid in UTF-8, so this text cannot become JSON. Only the broken copy
  // gets new chunks; the other two states keep theirs.
  broken.items[0].extracted->chunks = SharedTexts(std::vector<std::string>{"\xff"});
  EXPECT_NO_THROW(write_shared_json(broken));
  EXPECT_THROW(pieced_json(broken), std::exception);
  const auto pieced = pieced_json(copy);
  EXPECT_EQ(pieced.joined(), json::dump(to_json(state)));
  // Both chunks contain the word "part", so finding it here would mean that text had been left in
  // the skeleton.
  EXPECT_EQ(pieced.skeleton.find("part"), std::string::npos);
  // Each item is a piece. Its own markers in the order written: extract's text, chunk's chunks,
  // chat's text, the findings and the extracted chunks; the same texts are the same pieces,
  // written once for every copy.
  ASSERT_EQ(pieced.pieces.size(), 2u);
  // There are two pieces for two items, so the combined summary gets none of its own and stays in
  // the outer skeleton.
  const auto& own = pieced.pieces[0]->pieces;
  ASSERT_EQ(own.size(), 5u);
  // Pieces compare by identity, so equality here means one shared object and not merely equal
  // text.
  EXPECT_EQ(own[0], own[2]);
  EXPECT_EQ(own[1], own[4]);
  // A text's piece is a complete JSON string, with its quotes and escapes; the chunks are joined
  // by a blank line.
  EXPECT_EQ(own[0]->skeleton, R"("First \"part\".\n\nSecond part.")");
  EXPECT_TRUE(own[0]->pieces.empty());
  EXPECT_EQ(pieced_json(state).pieces[0]->pieces, own);
  // Compares addresses: copying the state did not copy the chunks.
  EXPECT_EQ(&*copy.items[0].extracted->chunks, &*state.items[0].extracted->chunks);
}

TEST(BatchStateRecords, AnItemWrittenAgainAsItWasIsThePieceWrittenBefore) {
  BatchState state;
  state.items = {item("/docs/a.pdf"), item("/docs/b.pdf"), item("/docs/c.pdf")};
  for (auto& i : state.items) i.ops[Operation::Extract] = OpState::queued();
  state.items[0].ops[Operation::Extract] = OpState::done(OpResult{OpResult::Extract{SharedText("A's text"), 1}});
  // Carried from call to call, it holds the item pieces of the state written last.
  ItemPieces kept;
  const auto first = pieced_json(state, &kept);

  // b moves on, c goes, d comes, and a keeps its text.
  BatchState next = state;
  next.items[1].ops[Operation::Extract] = OpState::running("Reading");
  next.items.pop_back();
  next.items.push_back(item("/docs/d.pdf"));
  // This changes the state but none of its items, so it must not stop a's piece from being used
  // again.
  next.running = true;
  const auto second = pieced_json(next, &kept);
  EXPECT_EQ(second.joined(), json::dump(to_json(next)));
  ASSERT_EQ(second.pieces.size(), 3u);
  EXPECT_EQ(second.pieces[0], first.pieces[0]);
  EXPECT_NE(second.pieces[1], first.pieces[1]);
  EXPECT_NE(second.pieces[2], first.pieces[2]);
  // b's text did not change: its new piece holds the same text piece.
  EXPECT_EQ(second.pieces[1]->pieces, first.pieces[1]->pieces);

  // Only the last state's items are kept: c, back, is a new piece; a and b are those of `next`.
  const auto third = pieced_json(state, &kept);
  EXPECT_EQ(third.joined(), json::dump(to_json(state)));
  EXPECT_EQ(third.pieces[0], first.pieces[0]);
  // The piece kept for b was written while it was running, and here b is queued again, so it does
  // not match and a new one is made.
  EXPECT_NE(third.pieces[1], second.pieces[1]);
  EXPECT_NE(third.pieces[2], first.pieces[2]);
  // Without kept pieces, every item is written anew.
  EXPECT_NE(pieced_json(state).pieces[0], third.pieces[0]);
}

TEST(BatchStateRecords, QuickResultsAndChatRepliesWriteEveryKey) {
  QuickResult r;
  r.written = {"/out/a_redacted.pdf"};
  r.links = {"https://s/x"};
  r.failures = {"a.pdf: Redact: Redaction failed"};
  EXPECT_EQ(json::dump(to_json(r)), R"({"items":[],"written":["/out/a_redacted.pdf"],"links":["https://s/x"],)"
                                    R"("failures":["a.pdf: Redact: Redaction failed"],"skipped":[]})");
  // A file named on another system still shows, its invalid bytes replaced.
  r.written = {std::filesystem::path("/out/\xff.txt")};
  EXPECT_EQ(to_json(r)["written"], json::Json::array({"/out/\xef\xbf\xbd.txt"}));
  EXPECT_EQ(json::dump(chat::to_json(chat::Reply{})), R"({"error":null})");
  EXPECT_EQ(json::dump(chat::to_json(chat::Reply{"The narv lost the thread"})),
            R"({"error":"The narv lost the thread"})");
}

TEST(BatchStateRecords, PersonalDataOptionsOfServiceRequests) {
  // The choices differ from their defaults, such as mute for bleep and pixelate for solid, so a
  // field that was not passed on would show up below.
  BatchOptions o;
  o.include_words = {"ann"};
  o.keep_words = {"acme"};
  o.faces = true;
  o.audio_mode = api::AudioMode::Mute;
  o.image_style = api::ImageStyle::Pixelate;
  o.pii_group = api::PiiGroup::Financial;
  auto p = o.pii_options();
  EXPECT_EQ(p.include_words, o.include_words);
  // The words to keep are the request's words to exclude from redaction.
  EXPECT_EQ(p.exclude_words, o.keep_words);
  EXPECT_TRUE(p.faces);
  EXPECT_EQ(p.audio, api::AudioMode::Mute);
  EXPECT_EQ(p.image_style, api::ImageStyle::Pixelate);
  EXPECT_EQ(p.category_group, api::PiiGroup::Financial);
}

TEST(BatchStateRecords, ExtractedTextAndItsTokenEstimate) {
  // The text joins the chunks with a blank line, and the estimate counts that join: "ab" and "cd"
  // make 6 characters and 2 tokens.
  Extracted e{{"ab", "cd"}, std::nullopt, Extracted::estimate_tokens({"ab", "cd"})};
  EXPECT_EQ(e.text(), "ab\n\ncd");
  EXPECT_EQ(e.tokens, 2);
  // Characters are counted, not bytes: two, the join's two and one make 5, where UTF-8 would need
  // 9 bytes.
  EXPECT_EQ(Extracted::estimate_tokens({"😀é", "x"}), 1);  // five characters
  EXPECT_EQ(json::dump(to_json(e)), R"({"chunks":["ab","cd"],"pageCount":null,"tokens":2})");
}

TEST(BatchStateRecords, StateQueries) {
  BatchState s;
  // Extraction is selected by default, so the missing items are what prevents a run here.
  EXPECT_FALSE(s.can_run());  // no items
  s.items = {item("/notes.txt"), item("/scan.pdf")};
  EXPECT_TRUE(s.can_run());
  EXPECT_EQ(s.index(s.items[1].id), 1u);
  EXPECT_EQ(s.index(platform::Uuid::random()), std::nullopt);
  // One file that the operation takes is enough: the PDF allows the run although the text file
  // does not fit.
  s.selected = {Operation::PiiRedact};
  EXPECT_TRUE(s.can_run());
  s.items.pop_back();
  EXPECT_FALSE(s.can_run());  // pii-redact takes no txt file
  s.selected.clear();
  EXPECT_FALSE(s.can_run());
  s.selected = {Operation::Share};
  s.running = true;
  EXPECT_FALSE(s.can_run());

  // Queued and running count as pending; a failed operation and one never asked for do not.
  auto i = item("/a.pdf");
  i.ops[Operation::Extract] = OpState::queued();
  i.ops[Operation::Chunk] = OpState::running("Uploading… 5%");
  i.ops[Operation::Chat] = OpState::error("x");
  EXPECT_TRUE(i.pending(Operation::Extract));
  EXPECT_TRUE(i.pending(Operation::Chunk));
  EXPECT_FALSE(i.pending(Operation::Chat));
  EXPECT_FALSE(i.pending(Operation::Share));
}

TEST(BatchStateRecords, SummariesComeFromResultsOnlyInItemOrder) {
  auto a = item("/a.pdf"), b = item("/b.pdf"), c = item("/c.pdf"), d = item("/d.pdf");
  a.ops[Operation::Summarise] = OpState::done(OpResult{OpResult::Summarise{"sa"}});
  b.ops[Operation::Summarise] = OpState::error("The summary failed");
  // Still running but already holding a result, which is enough for its summary to be included.
  c.ops[Operation::Summarise] = OpState{batch::Status::Running, std::nullopt, OpResult{OpResult::Summarise{"sc"}}};
  d.ops[Operation::Extract] = OpState::done(OpResult{OpResult::Extract{"t", std::nullopt}});
  // The order is that of the list passed in, not of the names, so c comes before a. The failed b
  // and the merely extracted d add nothing.
  auto got = batch::summaries({c, a, b, d});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"c.pdf", "sc"}, {"a.pdf", "sa"}}));
}

TEST(BatchOptionsRecord, AbsentKeysTakeTheirDefaults) {
  BatchOptions faces;
  faces.faces = true;
  BatchOptions pair;
  pair.pii_group = api::PiiGroup::OnlineIdentifiers;
  pair.audio_mode = api::AudioMode::Mute;
  BatchOptions limited;
  // A negative limit is read and kept as it stands, neither refused nor raised to zero.
  limited.share_max_downloads = -3;
  limited.share_expiry = ShareExpiry::FifteenMinutes;
  limited.enrich_window = 4294967295u;
  EXPECT_EQ(options_from("{}"), BatchOptions{});
  // The unknown key "fromLater" is passed over without an error.
  EXPECT_EQ(options_from(R"({"faces": true, "fromLater": 1})"), faces);
  EXPECT_EQ(options_from(R"(["online_identifiers", "mute"])"), pair);
  EXPECT_EQ(options_from(R"({"shareMaxDownloads": -3, "shareExpiry": 900, "enrichWindow": 4294967295})"), limited);
  EXPECT_EQ(json::dump(to_json(BatchOptions{})), kDefaultOptions);
  // Reading the written defaults gives back an equal record, so writing loses nothing of them.
  EXPECT_EQ(options_from(kDefaultOptions), BatchOptions{});
}

TEST(BatchOptionsRecord, OneBadValueFailsTheWhole) {
  struct Case {
    std::string text, message;
  };
  // Numbers are not converted: 900.0 is refused although 900 is a valid expiry. The u32 cases lie
  // just outside the range at either end, -1 and 4294967296. For a repeated key the column is the
  // end of its second appearance, 23.
  const std::vector<Case> cases = {
      {R"({"shareExpiry": 60})", "no share expiry of 60s at line 1 column 18"},
      {R"({"shareExpiry": 900.0})", "invalid type: floating point `900.0`, expected i64 at line 1 column 21"},
      {R"({"faces": true, "faces": false})", "duplicate field `faces` at line 1 column 23"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14])",
       "invalid length 14, expected fewer elements in array at line 1 column 34"},
      {R"({"enrichWindow": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"enrichWindow": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"shareSource": "copy"})", "unknown variant `copy`, expected `redacted` or `original` at line 1 column 22"},
      {R"("options")", "invalid type: string \"options\", expected struct BatchOptions at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { options_from(c.text); }), c.message) << c.text;
}
