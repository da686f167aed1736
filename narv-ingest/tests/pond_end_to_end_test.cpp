// Whole ponds as the pond manager assembles them: a local pond over real files with the tiny
// embedding model, and a service-enhanced pond whose reading, summaries and graph go through the
// real client to the service's stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "narv/api/client.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/embed/local_embedder.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/fake_service.hpp"
#include "pass_fakes.hpp"
#include "programs.hpp"
#include "tiny_model.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using narv::testing::FakeService;
using narv::testing::Reply;

class EndToEnd : public testing::PondFixture {};

// Runs three passes over one folder: the first reads everything, the second one changed file, and
// the third only removes a document. The ingestor stays the same, so its progress must start
// afresh with each pass.
TEST_F(EndToEnd, LocalPondIsReadSearchedAndKeptInLineWithItsFolder) {
  const auto models = dir.path() / "models";
  embed::testing::install_tiny_model(models);
  auto embedder = std::make_shared<embed::LocalEmbedder>(models);
  // A local pond: the ingestor is built without a service, and the embedder works from the model
  // files installed above.
  auto pond = graph::PondInfo::make("Notes", {root}, graph::PondMode::Local, "general");
  auto ingestor = make_ingestor(pond, store, nullptr, embedder);

  write("harbour.txt", "Dana Reyes surveyed the harbour of Leeds for Acme Ltd in March.");
  write("minutes.md", "# Minutes\n\nThe budget meeting approved the delivery schedule.");
  write("web/page.html",
        "<html><head><title>Garden</title></head><body><p>Tomatoes grow in the garden.</p></body></html>");
  write("empty.txt", "");
  ingestor->sync({root});

  auto progress = ingestor->progress();
  EXPECT_EQ(progress.total, 4u);
  // A file without text counts as done and also appears under failed, so done reaches the total in
  // spite of it.
  EXPECT_EQ(progress.done, 4u);
  EXPECT_EQ(progress.failed, (std::map<std::string, std::string>{{"empty.txt", "No text found"}}));
  EXPECT_EQ(store->meta("embedder"), embedder->identifier());
  EXPECT_EQ(store->meta("extractor"), "rules-v1");
  // Every stored passage has its vector by the time sync() returns.
  EXPECT_TRUE(store->chunks_missing_embeddings(1).empty());
  EXPECT_GT(store->entity_count(), 0);
  EXPECT_FALSE(ingestor->is_running());

  auto words = ingestor->search("harbour", 5);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0].title, "harbour");
  // No words to match: only the vector finds the passage (its own vector, so it comes first).
  std::optional<graph::PondDocument> garden;
  // The title comes from the file's name, not from the page's own title "Garden".
  for (const auto& d : store->documents())
    if (d.title == "page") garden = d;
  ASSERT_TRUE(garden);
  // The stored passage text is embedded again, which gives the query the same vector as the
  // passage itself.
  const auto passage = store->chunk_texts(*garden->id).at(0).text;
  auto by_vector = store->search("", embedder->embed_documents({passage}).at(0), 0.0f, 5);
  ASSERT_FALSE(by_vector.empty());
  EXPECT_EQ(by_vector[0].title, "page");

  // The time of ingestion, by file name, shows which documents a later pass wrote anew. The bare
  // name is enough as a key because no two files here share one.
  auto ingested = [&] {
    std::map<std::string, graph::DbDate> out;
    for (const auto& d : store->documents()) out[fs::path(d.path).filename().string()] = d.ingested_at;
    return out;
  };
  const auto before = ingested();
  write("minutes.md", "# Minutes\n\nThe budget meeting was moved to April.");
  // Setting the time by hand makes the change plain, however soon after the first pass the file is
  // rewritten.
  PondFixture::set_time(root / "minutes.md", 60'000);
  ingestor->sync({root});
  // The total counts the files this pass reads, not those in the folder. It is 1, so empty.txt is
  // not tried again either, although it gave no text.
  EXPECT_EQ(ingestor->progress().total, 1u);
  const auto after = ingested();
  EXPECT_EQ(after.at("harbour.txt"), before.at("harbour.txt"));
  EXPECT_NE(after.at("minutes.md"), before.at("minutes.md"));
  EXPECT_FALSE(ingestor->search("April", 5).empty());

  fs::remove(root / "harbour.txt");
  ingestor->sync({root});
  // Removing a document is not a read, so the total is 0.
  EXPECT_EQ(ingestor->progress().total, 0u);
  EXPECT_FALSE(ingested().contains("harbour.txt"));
  // The search may still return other passages; what matters is that none comes from the removed
  // file.
  for (const auto& hit : ingestor->search("harbour", 5)) EXPECT_NE(hit.title, "harbour");
}

// Starting tesseract costs far more than reading a small picture: a local pond's pictures and
// scanned pages are read by the helper that keeps it loaded, never by a command run for each.
TEST_F(EndToEnd, ALocalPondsPicturesAreReadWithoutStartingTesseractForEach) {
  auto pond = graph::PondInfo::make("Scans", {root}, graph::PondMode::Local, "general");
  auto ingestor = make_ingestor(pond, store, nullptr, nullptr);
  narv::testing::write_text_picture(root / "first.png", "FIRST PICTURE");
  narv::testing::write_text_picture(root / "second.png", "SECOND PICTURE");
  narv::testing::write_scanned_pdf(root / "scan.pdf", "HELLO SCANNED WORLD");
  testing::FakePrograms programs;
  // The PDF tools run as installed; only tesseract is replaced.
  for (const char* name : {"pdftotext", "pdfimages", "pdfinfo", "pdftoppm"}) programs.real(name);
  const auto calls = dir.path() / "tesseract.calls";
  // Leaves a line in the log at each start and then hands over to the real program, so a start by
  // command would still read the picture and only the log would give it away.
  programs.script("tesseract", "echo >> '" + calls.string() + "'; exec /usr/bin/tesseract \"$@\"");
  ingestor->sync({root});

  EXPECT_EQ(ingestor->progress().done, 3u);
  EXPECT_TRUE(ingestor->progress().failed.empty());
  std::map<std::string, std::string> texts;
  for (const auto& d : store->documents())
    for (const auto& chunk : store->chunk_texts(*d.id)) texts[d.title] += chunk.text;
  // The exact texts show that all three files were really read, without which the missing log
  // would prove nothing.
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"first", "FIRST PICTURE"}, {"second", "SECOND PICTURE"}, {"scan", "HELLO SCANNED WORLD"}}));
  // The log is created by the first start of the script, so its absence means the script never
  // ran.
  EXPECT_FALSE(fs::exists(calls));
}

// Three canned replies cover the way of a document through the service: its text, its summary and
// its graph. What the store holds afterwards is compared with those replies.
TEST_F(EndToEnd, CloudPondReadsSummarisesAndFindsThroughTheService) {
  FakeService fake;
  fake.on("POST", "/api/v1/documents/extract",
          Reply::json(R"({"results":[{"filename":"report.pdf","success":true,)"
                      R"("content":["Acme Ltd hired Dana Reyes.","Dana Reyes works in Leeds."]}]})"));
  fake.on("POST", "/api/v1/documents/text",
          Reply::json(R"({"results":[{"filename":"report","success":true,"summary":"A hiring note."}]})"));
  fake.on("POST", "/api/v1/graph/extract",
          Reply::json(R"({"entities":[{"name":"Acme Ltd","type":"Organization","chunk":0},)"
                      R"({"name":"Dana Reyes","type":"Person","chunk":0}],"relations":[]})"));
  auto client = std::make_shared<const api::NarvClient>(*platform::Url::parse(fake.url()), api::fixed_device_key("k"));
  auto service = core::client_service(client);
  auto pond = graph::PondInfo::make("Work", {root}, graph::PondMode::Cloud, "general");
  // Masks details but not names, so "Dana Reyes" may still appear in what is sent.
  pond.masking = graph::Masking::Details;
  auto ingestor = make_ingestor(pond, store, service, embedder);

  // Not a readable PDF: the text stored for it can only come from the service's reply.
  write("report.pdf", "%PDF-1.4 not read here");
  ingestor->sync({root});
  // The message is built only when the check fails, that is when failed has a first entry to read.
  EXPECT_TRUE(ingestor->progress().failed.empty()) << ingestor->progress().failed.begin()->second;
  auto docs = store->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].summary, "A hiring note.");
  // The reply's content has two entries, and each counts as a page.
  EXPECT_EQ(docs[0].pages, 2);
  EXPECT_EQ(store->meta("extractor"), "cloud-v2-gliner");
  EXPECT_EQ(store->entity_count(), 2);
  auto sent = fake.wait_for_requests(3);
  ASSERT_GE(sent.size(), 3u);
  // The 26 characters end with the question mark: the path is fixed, while the parameters after it
  // are left open.
  EXPECT_EQ(sent[0].target.substr(0, 26), "/api/v1/documents/extract?");
  // The document's title goes ahead of the passage text. The body is JSON, so each line break
  // appears in it as a backslash and an n, hence the doubled backslashes.
  EXPECT_NE(sent[2].body.find("report.\\n\\nAcme Ltd hired Dana Reyes."), std::string::npos) << sent[2].body;
}

}  // namespace
}  // namespace narv::ingest
