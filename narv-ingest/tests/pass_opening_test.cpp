// What a pass opens: only the regular files it listed below the pond's folders, each once, read
// through that one descriptor whatever the names point to afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "narv/ingest/local_parser.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/wait_limit.hpp"
#include "pass_fakes.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using narv::testing::kWaitLimit;

class Opening : public testing::PondFixture {
 protected:
  void SetUp() override {
    PondFixture::SetUp();
    outside = dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "a.txt", std::ios::binary) << "secret words from outside the pond";
  }

  // ingest() on its own thread, waited for no longer than the limit of a hang: a read that
  // waits for a writer or reads without end would otherwise hold the test for ever.
  std::optional<std::optional<std::string>> ingest_bounded(const fs::path& path) {
    auto ingestor = make();
    std::promise<std::optional<std::string>> done;
    auto result = done.get_future();
    std::thread reader([ingestor, path, folder = root, done = std::move(done)]() mutable {
      done.set_value(ingestor->ingest(path, folder, std::nullopt));
    });
    if (result.wait_for(kWaitLimit) != std::future_status::ready) {
      reader.detach();
      return std::nullopt;
    }
    reader.join();
    return result.get();
  }

  fs::path outside;
};

TEST_F(Opening, AListedFileSwappedBeforeItIsReadIsRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& folder)> swap;
  };
  const std::vector<Case> cases{
      {"a link to a file outside the pond",
       [this](const fs::path& file, const fs::path&) { fs::create_symlink(outside / "a.txt", file); }},
      {"its folder swapped for a link to a folder outside",
       [this](const fs::path&, const fs::path& folder) {
         fs::remove_all(folder);
         fs::create_directory_symlink(outside, folder);
       }},
      // Last: read as before, these would hold the read for ever.
      {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    auto file = write("sub/a.txt", "the listed words");
    fs::remove(file);
    c.swap(file, root / "sub");
    auto error = ingest_bounded(file);
    ASSERT_TRUE(error) << "the read did not end";
    EXPECT_TRUE(*error);
    EXPECT_TRUE(store->documents().empty());
    EXPECT_EQ(parser->calls, 0);
  }
}

TEST_F(Opening, TheReaderReadsTheFileThatWasOpenedNotWhatTheNameNamesLater) {
  auto file = write("a.txt", "the first words, same length");
  auto other = write(".other", "other words of equal length!");
  fs::last_write_time(other, fs::last_write_time(file));
  parser->hook = [&](const fs::path&) { fs::rename(other, file); };
  auto error = ingest_bounded(file);
  ASSERT_TRUE(error);
  EXPECT_FALSE(*error) << **error;
  auto docs = store->documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].path, file.string());
  EXPECT_EQ(docs[0].title, "a");
  auto texts = store->chunk_texts(*docs[0].id);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "the first words, same length");
}

// Every kind of the local reader, in this program or in a child program, reads the opened file
// by its descriptor and keeps the file's own name for its kind and title.
TEST_F(Opening, EveryLocalKindIsReadThroughTheOpenedFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  const std::string words = "Alice Martin wrote the quarterly report";
  const std::vector<Case> cases{
      {"notes.txt", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << words; }},
      {"page.html", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << "<p>" << words << "</p>"; }},
      {"letter.docx",
       [&](const fs::path& p) {
         narv::testing::write_zip(p, {{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" +
                                                                words + "</w:t></w:r></w:p></w:body></w:document>"}});
       }},
      {"report.pdf", [&](const fs::path& p) { narv::testing::write_text_pdf(p, {{words}}); }},
      {"scan.png", [&](const fs::path& p) { narv::testing::write_text_picture(p, "ALICE MARTIN REPORT"); }},
  };
  IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<LocalParser>();
  auto ingestor = std::make_shared<PondIngestor>(std::move(parts));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(root / c.name);
    auto error = ingestor->ingest(root / c.name, root, std::nullopt);
    EXPECT_FALSE(error) << *error;
  }
  auto docs = store->documents();
  ASSERT_EQ(docs.size(), cases.size());
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.path);
    EXPECT_EQ(doc.status, "ready");
    EXPECT_EQ(fs::path(doc.path).stem().string(), doc.title);
    std::string text;
    for (const auto& chunk : store->chunk_texts(*doc.id)) text += chunk.text;
    EXPECT_NE(text.find(doc.title == "scan" ? "MARTIN" : "Martin"), std::string::npos) << text;
  }
}

// The walk enters no folder that became a link after its parent was read: both folders are
// listed while the root is read, and the first file seen swaps the other one.
TEST_F(Opening, AFolderSwappedForALinkDuringTheWalkIsNotEntered) {
  write("p/a.txt", "p words");
  write("q/a.txt", "q words");
  bool swapped = false;
  parser->listed = [&](const fs::path& path) {
    if (swapped || path.filename() != "a.txt") return;
    swapped = true;
    auto sibling = root / (path.parent_path().filename() == "p" ? "q" : "p");
    fs::remove_all(sibling);
    fs::create_directory_symlink(outside, sibling);
  };
  auto listed = make()->files({root});
  ASSERT_TRUE(swapped);
  ASSERT_EQ(listed.size(), 1u);
  std::string text;
  std::ifstream(listed[0].path) >> text;
  EXPECT_NE(text, "secret");
}

}  // namespace
}  // namespace narv::ingest
