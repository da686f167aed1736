// The ingestion pass over real pond files and real folders, with scripted reading, embedding
// and extraction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <thread>

#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/utf8.hpp"
#include "narv/testing/documents.hpp"
#include "pass/folder_walk.hpp"
#include "pass_fakes.hpp"
#include "programs.hpp"

namespace narv::ingest {
namespace {

using testing::PondFixture;
namespace fs = std::filesystem;

std::string paths_of(const std::vector<PondIngestor::ListedFile>& files, const fs::path& root) {
  std::string out;
  for (const auto& f : files) out += f.path.lexically_relative(root).string() + " ";
  return out;
}

std::vector<std::string> stored_paths(graph::PondStore& store) {
  std::vector<std::string> out;
  for (const auto& d : store.documents()) out.push_back(d.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PassHelpers, ModificationTimesWithinTenMillisecondsAreTheSame) {
  const auto base = *graph::DbDate::from_unix(1'700'000'000, 500'000'000);
  struct Case {
    std::int64_t nanos;
    bool same;
  } cases[] = {
      {0, true},         {9'999'999, true},  {-9'999'999, true},   {10'000'000, false}, {-10'000'000, false},
      {9'000'000, true}, {-9'000'000, true}, {600'000'000, false},
  };
  for (const auto& c : cases) {
    const std::int64_t total = 500'000'000 + c.nanos;
    auto other = *graph::DbDate::from_unix(
        1'700'000'000 + total / 1'000'000'000 - (total < 0),
        static_cast<std::uint32_t>((total % 1'000'000'000 + 1'000'000'000) % 1'000'000'000));
    EXPECT_EQ(pass::same_time(other, base), c.same) << c.nanos;
    EXPECT_EQ(pass::same_time(base, other), c.same) << c.nanos;
  }
}

TEST(PassHelpers, PathsSortByComponentsAndLieUnderWholeComponents) {
  EXPECT_TRUE(pass::path_less("/a/b/z", "/a/b-c/a"));  // "b" is a prefix of "b-c": its files first
  EXPECT_FALSE(pass::path_less("/a/b-c/a", "/a/b/z"));
  EXPECT_TRUE(pass::path_less("/a/b", "/a/b/c"));
  EXPECT_FALSE(pass::path_less("/a/b", "/a/b"));
  EXPECT_TRUE(pass::path_less("/a/B", "/a/a"));
  EXPECT_TRUE(pass::path_less("/a/z", "/a/\xc3\xa9"));  // bytes, not signed characters

  EXPECT_TRUE(pass::lies_under("/p/docs/a.txt", "/p/docs"));
  EXPECT_TRUE(pass::lies_under("/p/docs/a.txt", "/p/docs/"));
  EXPECT_TRUE(pass::lies_under("/p/docs", "/p/docs"));
  EXPECT_FALSE(pass::lies_under("/p/docs2/a.txt", "/p/docs"));
  EXPECT_FALSE(pass::lies_under("/p", "/p/docs"));

  EXPECT_EQ(pass::path_text(fs::path("/p/\xff.txt")), "/p/\xef\xbf\xbd.txt");
}

// A document is known by its path's bytes: valid names as they are (so ponds written before
// keep their documents), other bytes each as a character of their own.
TEST(PassHelpers, DocumentPathsKeepValidNamesAndTellInvalidBytesApart) {
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"/p/caf\xc3\xa9.txt", "/p/caf\xc3\xa9.txt"},
           {"/p/\xef\xbf\xbd.txt", "/p/\xef\xbf\xbd.txt"},
           {"/p/\xff.txt", "/p/\xf4\x8f\xbf\xbf.txt"},
           {"/p/\xfe.txt", "/p/\xf4\x8f\xbf\xbe.txt"},
           {"/\xc3/\xc3\xa9\xe2\x82", "/\xf4\x8f\xbf\x83/\xc3\xa9\xf4\x8f\xbf\xa2\xf4\x8f\xbe\x82"},
           // The characters the escape uses are escaped wherever they stand,
           // byte by byte (U+10FFFF here); the one below them is not.
           {"/p/\xf4\x8f\xbf\xbf.txt", "/p/\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbf\xf4\x8f\xbe\xbf.txt"},
           {"/p/\xf4\x8f\xbd\xbf.txt", "/p/\xf4\x8f\xbd\xbf.txt"}}) {
    EXPECT_EQ(pass::document_path(fs::path(c.path)), c.expected) << c.path;
    EXPECT_TRUE(platform::utf8::is_valid(pass::document_path(fs::path(c.path)))) << c.path;
  }
  // No two names share a text: each pair is a name with invalid bytes and the name its escape
  // made before, when the escape's own characters passed through unchanged.
  const std::pair<std::string, std::string> pairs[] = {
      {"/p/bad\xff.txt", "/p/bad\xf4\x8f\xbf\xbf.txt"},
      {"/p/\xc3.txt", "/p/\xf4\x8f\xbf\x83.txt"},
      {"/p/\xf4\x8f\xbf\xbf", "/p/\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbf\xf4\x8f\xbe\xbf"},
  };
  for (const auto& [a, b] : pairs) EXPECT_NE(pass::document_path(fs::path(a)), pass::document_path(fs::path(b))) << a;
}

TEST(HashFile, IsTheSha256OfTheWholeFile) {
  narv::testing::TempDir dir;
  EXPECT_EQ(hash_file(dir.write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big;
  for (int i = 0; i < 500000; ++i) big += "abc";
  EXPECT_EQ(hash_file(dir.write("big", big)), "206c8387a6fd09a951f4945cb98bd65ae2b9a59d4069f70e00a9d9acd7c86515");
  EXPECT_THROW(hash_file(dir.path() / "missing"), std::system_error);
}

// The bytes this process has read so far, holes and page cache included.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A file of `size` bytes that holds `data` at each offset and holes elsewhere; false where the
// file system keeps no holes.
bool write_sparse(const fs::path& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [at, bytes] : data)
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
  ok = ok && ::lseek(fd, 0, SEEK_HOLE) < static_cast<off_t>(size);
  ::close(fd);
  return ok;
}

// The holes of a sparse file are zeros nobody wrote: its digest comes from its data and where
// the data lies, without gigabytes of zeros read, and still tells every change apart.
TEST(HashFile, OfASparseFileReadsOnlyItsDataAndStillTellsChangesApart) {
  narv::testing::TempDir dir;
  constexpr std::uint64_t kSize = 4ull << 30;
  const auto path = dir.path() / "sparse";
  std::uint64_t most_read = 0;
  auto digest = [&](std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::string>>& data) {
    if (!write_sparse(path, size, data)) return std::string();
    const auto before = bytes_read();
    auto out = hash_file(path);
    most_read = std::max(most_read, bytes_read() - before);
    return out;
  };
  const auto first = digest(kSize, {{0, "start"}, {kSize - 4096, "end"}});
  if (first.empty()) GTEST_SKIP() << "this file system keeps no holes";
  EXPECT_EQ(digest(kSize, {{0, "start"}, {kSize - 4096, "end"}}), first);
  EXPECT_NE(digest(kSize, {{0, "start"}, {kSize - 4096, "END"}}), first);
  EXPECT_NE(digest(kSize, {{0, "start"}, {kSize - 8192, "end"}}), first);
  EXPECT_NE(digest(kSize + 4096, {{0, "start"}, {kSize - 4096, "end"}}), first);
  EXPECT_LT(most_read, 1u << 20);
  // A file without holes keeps the SHA-256 of its bytes.
  EXPECT_EQ(hash_file(dir.write("plain", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class Listing : public PondFixture {};

TEST_F(Listing, SkipsDotEntriesAndLinksAndGivesNestedFoldersOnce) {
  write("a.txt", "a");
  write("sub/b.md", "b");
  write("sub/.hidden.txt", "h");
  write(".dot/c.txt", "c");
  write("sub/deeper/d.txt", "d");
  write("sub/picture.png", "p");  // no reader takes it
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_symlink(root / "sub", root / "linked-dir");
  auto ingestor = make();
  EXPECT_EQ(paths_of(ingestor->files({root, root / "sub"}), root), "a.txt sub/b.md sub/deeper/d.txt ");
  // A listed folder whose own name starts with a dot is walked.
  EXPECT_EQ(paths_of(ingestor->files({root / ".dot"}), root), ".dot/c.txt ");
  // A link given as the folder is followed.
  EXPECT_EQ(paths_of(ingestor->files({root / "linked-dir"}), root), "linked-dir/b.md linked-dir/deeper/d.txt ");
  EXPECT_TRUE(ingestor->files({root / "missing"}).empty());
}

TEST_F(Listing, SortsFilesOfADirectoryTogether) {
  write("b/z.txt", "z");
  write("b-c/a.txt", "a");
  EXPECT_EQ(paths_of(make()->files({root}), root), "b/z.txt b-c/a.txt ");
}

// A folder below that can't be listed is told, its entries unknown; one that is gone, no
// folder any more or a link now is not. The failure comes through the walk's way of opening
// folders, as a share that stopped answering or a folder without permission gives it.
TEST_F(Listing, AFolderBelowThatCantBeListedIsToldAndOneGoneIsNot) {
  write("a.txt", "a");
  write("sub/b.txt", "b");
  write("sub/deeper/c.txt", "c");
  struct Case {
    const char* name;
    int error;
    bool told;
  };
  // clang-format off
  const Case cases[] = {
      {"no permission",          EACCES,  true},
      {"a share not answering",  EIO,     true},
      {"a stale share",          ESTALE,  true},
      {"too many open",          EMFILE,  true},
      {"gone",                   ENOENT,  false},
      {"no folder any more",     ENOTDIR, false},
      {"a link now",             ELOOP,   false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files, unreadable;
    pass::WalkSteps steps;
    steps.on_file = [&](const fs::path& path, const struct stat&) { files.push_back(path.lexically_relative(root)); };
    steps.on_unreadable = [&](const fs::path& path) { unreadable.push_back(path.lexically_relative(root)); };
    steps.open = [&](int at, const char* name, int flags) {
      if (std::string_view(name) == "sub") {
        errno = c.error;
        return -1;
      }
      return ::openat(at, name, flags);
    };
    pass::walk_folder(root, steps);
    EXPECT_EQ(files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(unreadable, c.told ? std::vector<std::string>{"sub"} : std::vector<std::string>{});
  }
}

// Root reads every folder whatever its mode: the calling thread (the one a pass lists on) gives
// up that power while it lives, so that a folder's mode counts as it does for a user.
class AsAUser {
 public:
  AsAUser() {
    ::syscall(SYS_capget, &header_, before_);
    __user_cap_data_struct without[2] = {before_[0], before_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) without[cap / 32].effective &= ~(1u << (cap % 32));
    ::syscall(SYS_capset, &header_, without);
  }
  ~AsAUser() { ::syscall(SYS_capset, &header_, before_); }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct before_[2]{};
};

class Pass : public PondFixture {};

// A folder below the pond's that can't be listed keeps its documents and is named with the
// missing folders, as the pond's own folder is; once it reads again, or is gone, what it no
// longer holds goes.
TEST_F(Pass, AFolderBelowThatCantBeListedKeepsItsDocumentsUntilItReadsAgain) {
  struct Case {
    const char* name;
    fs::perms mode;
  };
  // clang-format off
  const Case cases[] = {
      {"no permission at all",         fs::perms::none},
      {"searched but not read",        fs::perms::owner_exec},
      {"read but not searched",        fs::perms::owner_read},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    store->remove(stored_paths(*store));
    const auto sub = root / "sub";
    write("a.txt", "a");
    write("sub/b.txt", "b");
    write("sub/deeper/c.txt", "c");
    auto ingestor = make();
    ingestor->sync({root});
    ASSERT_EQ(store->documents().size(), 3u);
    {
      AsAUser user;
      fs::permissions(sub, c.mode);
      ingestor->sync({root});
      fs::permissions(sub, fs::perms::owner_all);
    }
    EXPECT_EQ(ingestor->progress().missing_folders, std::vector<std::string>{sub.string()});
    EXPECT_EQ(store->documents().size(), 3u);
    // Readable again without one of them: that one goes.
    fs::remove(sub / "deeper" / "c.txt");
    ingestor->sync({root});
    EXPECT_TRUE(ingestor->progress().missing_folders.empty());
    EXPECT_EQ(stored_paths(*store), (std::vector<std::string>{(root / "a.txt").string(), (sub / "b.txt").string()}));
    fs::remove_all(sub);
    ingestor->sync({root});
    EXPECT_EQ(stored_paths(*store), std::vector<std::string>{(root / "a.txt").string()});
  }
}

TEST_F(Pass, ChangeDetectionBySizeAndTimeWithinTenMilliseconds) {
  auto file = write("a.txt", "alpha beta");
  set_time(file, 0);
  auto ingestor = make();
  ingestor->sync({root});
  ASSERT_EQ(ingestor->progress().total, 1u);
  struct Case {
    std::int64_t ms;
    std::string content;
    std::uint64_t queued;
  } cases[] = {
      // Same size and time: other bytes go unnoticed, as nothing but metadata is read.
      {9, "alpha beta", 0},   {-9, "alpha beta", 0}, {10, "alpha beta", 1},
      {-10, "alpha beta", 1}, {0, "alpha bets", 0},  {0, "alpha beta and more", 1},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary) << c.content;
    set_time(file, c.ms);
    ingestor->sync({root});
    EXPECT_EQ(ingestor->progress().total, c.queued) << c.ms << " " << c.content;
    // Put the stored document back to the reference state for the next case.
    std::ofstream(file, std::ios::binary) << "alpha beta";
    set_time(file, 0);
    ingestor->sync({root});
  }
}

TEST_F(Pass, SameContentWithNewTimeOnlyTouchesTheDocument) {
  auto file = write("a.txt", "alpha beta");
  set_time(file, 0);
  auto ingestor = make(0, true, std::make_shared<testing::FakeExtractor>());
  ingestor->sync({root});
  auto before = store->documents().at(0);
  ASSERT_TRUE(before.graph_at);
  const int parses = parser->calls;
  set_time(file, 5000);
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().total, 1u);
  EXPECT_EQ(parser->calls, parses);
  auto after = store->documents().at(0);
  EXPECT_EQ(after.modified_at, *graph::DbDate::from_unix(1'700'000'005, 0));
  EXPECT_EQ(after.ingested_at, before.ingested_at);
  EXPECT_EQ(after.graph_at, before.graph_at);
  EXPECT_EQ(store->chunk_texts(*after.id), store->chunk_texts(*before.id));
}

TEST_F(Pass, FailedFileIsRecordedAndReadAgainOnlyWhenItChanges) {
  auto file = write("x.bad", "whatever");
  set_time(file, 0);
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().failed.at("x.bad"), "Couldn't read it: it is bad");
  auto doc = store->documents().at(0);
  EXPECT_EQ(doc.status, "failed");
  EXPECT_EQ(doc.error, "Couldn't read it: it is bad");
  EXPECT_TRUE(store->chunk_texts(*doc.id).empty());
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().total, 0u);
  EXPECT_EQ(parser->calls, 1);
  // Same bytes, new time: a failed document is read again, not touched.
  set_time(file, 20);
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().total, 1u);
  EXPECT_EQ(parser->calls, 2);
}

TEST_F(Pass, MissingFolderKeepsItsDocumentsADroppedFolderLosesThem) {
  const auto one = root / "one", two = root / "two";
  write("one/a.txt", "a");
  write("two/b.txt", "b");
  auto ingestor = make();
  ingestor->sync({one, two});
  ASSERT_EQ(store->documents().size(), 2u);
  fs::rename(two, root / "elsewhere");
  ingestor->sync({one, two});
  EXPECT_EQ(ingestor->progress().missing_folders, std::vector<std::string>{two.string()});
  EXPECT_EQ(store->documents().size(), 2u);
  ingestor->sync({one});
  EXPECT_EQ(stored_paths(*store), std::vector<std::string>{(one / "a.txt").string()});
  fs::remove(one / "a.txt");
  ingestor->sync({one});
  EXPECT_TRUE(store->documents().empty());
}

// A reader killed during OCR leaves its folder, a drawn page in it, where no lock holds it: the
// next pass removes it.
TEST_F(Pass, APassRemovesTheOcrFolderAKilledReaderLeft) {
  const auto tmp_folder = dir.path() / "tmp";
  const auto left = tmp_folder / "narv-ocr-0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(left);
  std::ofstream(left / "page.png") << "drawn";
  testing::ScopedEnv tmp("TMPDIR", tmp_folder.string());
  make()->sync({root});
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(tmp_folder));
}

TEST_F(Pass, DocumentFolderIsTheFirstListedFolderHoldingIt) {
  write("sub/a.txt", "a");
  auto ingestor = make();
  ingestor->sync({root / "sub", root});
  EXPECT_EQ(store->documents().at(0).folder, (root / "sub").string());
}

TEST_F(Pass, ListenerSeesEveryStateForThreeFilesWithTheSecondFailing) {
  write("a.txt", "alpha");
  write("b.bad", "beta");
  write("c.txt", "gamma");
  auto ingestor = make();
  auto seen = record(*ingestor);
  ingestor->sync({root});
  auto state = [](int total, int done, const char* current, const char* failed) {
    const int changes = std::string_view(failed) == "{}" ? 0 : 1;
    return fmt::format(R"({{"total":{},"done":{},"current":{},"failed":{},"failedFrom":0,"failedChanges":{},)"
                       R"("missingFolders":[],"graphTotal":0,"graphDone":0,"graphCurrent":null,)"
                       R"("embedding":false,"embedTotal":0,"embedDone":0}})",
                       total, done, current, failed, changes);
  };
  const char* f = R"({"b.bad":"Couldn't read it: it is bad"})";
  std::vector<std::string> expected{
      state(3, 0, "null", "{}"),       state(3, 0, R"("a.txt")", "{}"), state(3, 1, R"("a.txt")", "{}"),
      state(3, 1, R"("b.bad")", "{}"), state(3, 1, R"("b.bad")", f),    state(3, 2, R"("b.bad")", f),
      state(3, 2, R"("c.txt")", f),    state(3, 3, R"("c.txt")", f),    state(3, 3, "null", f),
  };
  EXPECT_EQ(*seen, expected);
}

TEST_F(Pass, NothingToReadStillResetsAndClearsTheCurrentFile) {
  auto ingestor = make();
  auto seen = record(*ingestor);
  ingestor->sync({root});
  const std::string fresh =
      R"({"total":0,"done":0,"current":null,"failed":{},"failedFrom":0,"failedChanges":0,"missingFolders":[],)"
      R"("graphTotal":0,"graphDone":0,"graphCurrent":null,"embedding":false,"embedTotal":0,"embedDone":0})";
  EXPECT_EQ(*seen, (std::vector<std::string>{fresh, fresh}));
  json::Json j = IngestProgress{};
  EXPECT_EQ(j.dump(), fresh);
}

TEST_F(Pass, ListenerSetLaterSeesOnlyLaterChanges) {
  write("a.txt", "alpha");
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().done, 1u);
  auto seen = record(*ingestor);
  EXPECT_TRUE(seen->empty());
  write("b.txt", "beta");
  ingestor->sync({root});
  // The reset, the file's name, its count, the cleared name.
  EXPECT_EQ(seen->size(), 4u);
}

TEST_F(Pass, TwoFailuresWithTheSameNameKeepTheLaterText) {
  write("one/x.bad", "1");
  write("two/x.bad", "2");
  parser->hook = [](const fs::path& p) {
    if (p.parent_path().filename() == "two") throw ParseError::failed("the second");
  };
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().failed,
            (std::map<std::string, std::string>{{"x.bad", "Couldn't read it: the second"}}));
}

TEST_F(Pass, EmbedderChangeClearsEveryVectorAndTheBackfillGivesThemAgain) {
  write("a.txt", "alpha");
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_EQ(store->meta("embedder"), "fake-embedder-1");
  EXPECT_TRUE(store->chunks_missing_embeddings(10).empty());
  embedder->id = "fake-embedder-2";
  embedder->batches.clear();
  ingestor->sync({root});
  EXPECT_EQ(store->meta("embedder"), "fake-embedder-2");
  EXPECT_EQ(embedder->batches, std::vector<std::size_t>{1});
  EXPECT_TRUE(store->chunks_missing_embeddings(10).empty());
}

TEST_F(Pass, EmbeddingFailureSavesPassagesForTheBackfill) {
  write("a.txt", "alpha");
  embedder->ready = false;
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_EQ(store->chunks_missing_embeddings(10).size(), 1u);
  EXPECT_TRUE(ingestor->progress().failed.empty());
  embedder->ready = true;
  ingestor->embed_missing();
  EXPECT_TRUE(store->chunks_missing_embeddings(10).empty());
}

TEST_F(Pass, TheBackfillReportsPassagesWithVectorsOfAllAndItsEnd) {
  // 70 passages read while the model was missing: the pass's backfill can do none of them.
  for (int i = 0; i < 70; ++i) write(fmt::format("n{:02}.txt", i), fmt::format("note {}", i));
  embedder->ready = false;
  auto ingestor = make();
  std::vector<std::string> seen;
  std::stop_source stop;
  ingestor->set_listener([&](const IngestProgress& p) {
    if (p.embed_total == 0) return;
    // The backfill's own changes: other fields change after it too.
    auto state = fmt::format("{} {}/{}", p.embedding ? "embedding" : "ended", p.embed_done, p.embed_total);
    if (seen.empty() || seen.back() != state) seen.push_back(std::move(state));
    if (p.embed_done == 64) stop.request_stop();
  });
  ingestor->sync({root});
  EXPECT_EQ(seen, (std::vector<std::string>{"embedding 0/70", "ended 0/70"}));
  // The model comes: the backfill outside a pass, as the pond manager runs it after a download;
  // stopped after its first batch, then run again.
  embedder->ready = true;
  seen.clear();
  ingestor->embed_missing(stop.get_token());
  EXPECT_EQ(seen, (std::vector<std::string>{"embedding 0/70", "embedding 64/70", "ended 64/70"}));
  seen.clear();
  ingestor->embed_missing();
  EXPECT_EQ(seen, (std::vector<std::string>{"embedding 64/70", "embedding 70/70", "ended 70/70"}));
  seen.clear();
  ingestor->embed_missing();  // nothing is missing: nothing to report
  EXPECT_TRUE(seen.empty());
}

TEST_F(Pass, ABackfillTheModelCannotDoEndsWithWhatItReached) {
  write("a.txt", "alpha");
  write("b.txt", "beta");
  embedder->ready = false;
  auto ingestor = make();
  ingestor->sync({root});
  const auto p = ingestor->progress();
  EXPECT_FALSE(p.embedding);
  EXPECT_EQ(p.embed_total, 2u);
  EXPECT_EQ(p.embed_done, 0u);
}

TEST_F(Pass, PagesAreCountedFromTwo) {
  write("one.txt", "just one page");
  write("two.txt", "first page\fsecond page");
  make()->sync({root});
  for (const auto& d : store->documents())
    EXPECT_EQ(d.pages, d.title == "two" ? std::optional<std::int64_t>(2) : std::nullopt);
}

TEST_F(Pass, ADocumentReadInPartIsReadyAndSaysWhatItLacks) {
  write("part.txt", "first page\fsecond page");
  write("whole.txt", "all of it");
  make()->sync({root});
  for (const auto& d : store->documents()) {
    SCOPED_TRACE(d.title);
    EXPECT_EQ(d.status, "ready");
    EXPECT_EQ(d.error, d.title == "part" ? std::optional<std::string>("The last pages weren't read") : std::nullopt);
  }
}

TEST_F(Pass, DeletedBetweenListingAndReadingStoresNothing) {
  auto ingestor = make();
  auto error = ingestor->ingest(root / "gone.txt", root, std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(store->documents().empty());
}

TEST_F(Pass, FileChangedWhileReadIsLeftForTheNextPass) {
  auto file = write("a.txt", "the first words");
  set_time(file, 0);
  parser->hook = [&](const fs::path& p) {
    std::ofstream(p, std::ios::binary) << "other words, written while the file was read";
  };
  auto ingestor = make();
  ingestor->sync({root});
  EXPECT_TRUE(store->documents().empty());
  EXPECT_TRUE(ingestor->progress().failed.empty());
  parser->hook = nullptr;
  ingestor->sync({root});
  auto doc = store->documents().at(0);
  EXPECT_EQ(doc.content_hash, hash_file(file));
  EXPECT_EQ(store->chunk_texts(*doc.id).at(0).text, "other words, written while the file was read");
}

// A file written all the time (a log) is not lost from sight: after three passes in a row that
// saw it change under the reader it is stored as the third one read it, and the progress says so;
// a read that finds it still starts the count again. The count is the pond's: a program started
// for each pass counts as one that runs them all.
TEST_F(Pass, FileChangingDuringEveryReadIsStoredOnTheThirdPassAndMarked) {
  for (auto [ahead, program_per_pass] : {std::pair{std::size_t{0}, false}, std::pair{std::size_t{4}, false},
                                         std::pair{std::size_t{0}, true}, std::pair{std::size_t{4}, true}}) {
    SCOPED_TRACE(fmt::format("read ahead {}{}", ahead, program_per_pass ? ", a program per pass" : ""));
    narv::testing::TempDir other;
    const auto pond = other.path() / "p.narv";
    store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
    root = other.path() / "docs";
    fs::create_directories(root);
    auto file = write("app.log.txt", "line 0\n");
    write("quiet.txt", "nothing moves here");
    int writes = 0;
    parser->hook = [&](const fs::path& p) {
      if (p.filename() == "app.log.txt")
        std::ofstream(p, std::ios::app | std::ios::binary) << "line " << ++writes << "\n";
    };
    auto ingestor = make(ahead);
    auto sync = [&] {
      if (program_per_pass) {
        ingestor.reset();
        store.reset();
        store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
        ingestor = make(ahead);
      }
      ingestor->sync({root});
    };
    auto stored_log = [&]() -> std::optional<graph::PondDocument> {
      for (auto& d : store->documents())
        if (d.path == file.string()) return d;
      return std::nullopt;
    };
    for (int pass = 1; pass <= 2; ++pass) {
      sync();
      EXPECT_FALSE(stored_log()) << "pass " << pass;
      EXPECT_TRUE(ingestor->progress().failed.empty());
    }
    sync();
    auto doc = stored_log();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, "ready");
    // The text is the one this read saw.
    EXPECT_EQ(store->chunk_texts(*doc->id).at(0).text, "line 0\nline 1\nline 2\nline 3");
    EXPECT_EQ(ingestor->progress().failed,
              (std::map<std::string, std::string>{{"app.log.txt", std::string(kChangedWhileRead)}}));
    EXPECT_EQ(store->documents().size(), 2u);

    // Still changing: stored again from each read while it goes on.
    sync();
    EXPECT_EQ(store->chunk_texts(*stored_log()->id).at(0).text, "line 0\nline 1\nline 2\nline 3\nline 4");
    // Quiet again: read whole, no mark; the next change is left for later once more.
    parser->hook = nullptr;
    sync();
    EXPECT_EQ(store->chunk_texts(*stored_log()->id).at(0).text, "line 0\nline 1\nline 2\nline 3\nline 4");
    EXPECT_TRUE(ingestor->progress().failed.empty());
    EXPECT_EQ(stored_log()->content_hash, hash_file(file));
    parser->hook = [&](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more\n"; };
    std::ofstream(file, std::ios::app | std::ios::binary) << "line 5\n";
    sync();
    EXPECT_EQ(store->chunk_texts(*stored_log()->id).at(0).text, "line 0\nline 1\nline 2\nline 3\nline 4");
    EXPECT_TRUE(ingestor->progress().failed.empty());
    parser->hook = nullptr;
  }
}

TEST_F(Pass, RunningFlagIsReleasedWhenAStepThrowsOrThePassIsStopped) {
  write("a.txt", "alpha");
  auto ingestor = make();
  ingestor->set_listener([](const IngestProgress&) { throw std::runtime_error("listener broke"); });
  EXPECT_NO_THROW(ingestor->sync({root}));
  EXPECT_FALSE(ingestor->is_running());

  ingestor->set_listener(nullptr);
  std::stop_source stop;
  stop.request_stop();
  ingestor->sync({root}, stop.get_token());
  EXPECT_FALSE(ingestor->is_running());
  ingestor->sync({root});
  EXPECT_EQ(store->documents().size(), 1u);
  EXPECT_FALSE(ingestor->is_running());
}

TEST_F(Pass, SecondSyncWhileRunningReturnsAtOnce) {
  write("a.txt", "alpha");
  std::promise<void> entered, go;
  auto go_future = go.get_future().share();
  parser->hook = [&, go_future](const fs::path&) {
    entered.set_value();
    go_future.wait();
  };
  auto ingestor = make();
  std::thread first([&] { ingestor->sync({root}); });
  entered.get_future().wait();
  EXPECT_TRUE(ingestor->is_running());
  ingestor->sync({root});  // returns at once
  EXPECT_TRUE(ingestor->is_running());
  go.set_value();
  first.join();
  EXPECT_FALSE(ingestor->is_running());
  EXPECT_EQ(store->documents().size(), 1u);
  EXPECT_EQ(parser->calls, 1);
}

TEST_F(Pass, StopDuringAPassEndsItAndLeavesTheFileCutShortForTheNext) {
  for (int i = 0; i < 5; ++i) write(fmt::format("f{}.txt", i), fmt::format("file {}", i));
  std::stop_source stop;
  parser->hook = [&](const fs::path& p) {
    // A reader stopped half way fails, as a child program killed by the stop does.
    if (p.filename() == "f1.txt" && !stop.stop_requested()) {
      stop.request_stop();
      throw ParseError::failed("pdftotext was stopped");
    }
  };
  for (std::size_t ahead : {0u, 3u}) {
    SCOPED_TRACE(ahead);
    stop = std::stop_source();
    auto ingestor = make(ahead);
    ingestor->sync({root}, stop.get_token());
    EXPECT_FALSE(ingestor->is_running());
    EXPECT_LT(ingestor->progress().done, 5u);
    for (const auto& d : store->documents()) EXPECT_EQ(d.status, "ready") << d.path;
    ingestor->sync({root});
    EXPECT_EQ(store->documents().size(), 5u);
    for (const auto& d : store->documents()) EXPECT_EQ(d.status, "ready") << d.path;
    store->remove(stored_paths(*store));
  }
}

// Reading ahead changes nothing that can be seen: the same documents and passages, saved in the
// same order, and the same listener sequence.
TEST_F(Pass, ReadingAheadGivesTheSameStoreAndListenerSequence) {
  for (int i = 0; i < 40; ++i) {
    auto name = fmt::format("d{}/f{:02}.{}", i % 3, i, i % 7 == 3 ? "bad" : "txt");
    std::string text;
    for (int p = 0; p <= i % 4; ++p)
      text += fmt::format("{}Passage {} of file {} speaks of Alice.\n\n", p ? "\f" : "", p, i);
    write(name, text);
  }
  auto run = [&](std::size_t ahead) {
    narv::testing::TempDir other;
    store = graph::PondStore::prepare(graph::open_connection(other.path() / "p.narv", graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    auto ingestor = make(ahead, true, std::make_shared<testing::FakeExtractor>());
    auto seen = record(*ingestor);
    ingestor->sync({root});
    std::string dump;
    for (auto doc : store->documents()) {
      dump += fmt::format("{} {} {} {} {} {} {}|", *doc.id, doc.path, doc.title, doc.content_hash, doc.status,
                          doc.error.value_or("-"), doc.pages.value_or(0));
      for (const auto& c : store->chunk_texts(*doc.id)) dump += fmt::format("{}:{};", c.id, c.text);
    }
    dump += fmt::format("entities {}", store->entity_count());
    return std::pair(dump, *seen);
  };
  auto one_at_a_time = run(0);
  auto ahead = run(6);
  EXPECT_EQ(ahead.first, one_at_a_time.first);
  EXPECT_EQ(ahead.second, one_at_a_time.second);
  EXPECT_GT(one_at_a_time.second.size(), 120u);
}

// Reading ahead counts bytes as well as files: files whose sizes together pass the budget are
// read one after the other, each once the one before it is saved; small ones still go ahead.
TEST_F(Pass, FilesAreReadAheadOnlyWhileTheirBytesFit) {
  for (int i = 0; i < 6; ++i) write(fmt::format("large{}.txt", i), std::string(600, 'a' + i));
  IngestorParts parts;
  parts.store = store;
  parts.first = parser;
  parts.read_ahead = 6;
  parts.read_ahead_bytes = 1000;
  auto ingestor = std::make_shared<PondIngestor>(std::move(parts));
  std::mutex lock;
  std::vector<std::string> saved_before;  // for each read, how many files were saved when it began
  parser->hook = [&](const fs::path& path) {
    const auto done = ingestor->progress().done;
    std::lock_guard guard(lock);
    saved_before.push_back(fmt::format("{} after {}", path.filename().string(), done));
  };
  ingestor->sync({root});
  std::sort(saved_before.begin(), saved_before.end());
  EXPECT_EQ(saved_before, (std::vector<std::string>{"large0.txt after 0", "large1.txt after 1", "large2.txt after 2",
                                                    "large3.txt after 3", "large4.txt after 4", "large5.txt after 5"}));
  EXPECT_EQ(store->documents().size(), 6u);
}

TEST_F(Pass, NamesThatDifferOnlyInInvalidBytesAreTwoDocumentsThatStay) {
  write("note\xff.txt", "first file words");
  write("note\xfe.txt", "second file words");
  // The character the invalid byte 0xff stands for, really in a name.
  write("note\xf4\x8f\xbf\xbf.txt", "third file words");
  write("plain.txt", "plain words");
  auto ingestor = make();
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& d : store->documents())
      out[d.path] = fmt::format("{} {}", *d.id, store->chunk_texts(*d.id).at(0).text);
    return out;
  };
  ingestor->sync({root});
  const auto first = snapshot();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first.contains((root / "plain.txt").string()));
  ingestor->sync({root});
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(ingestor->progress().total, 0u);
}

// A file whose path is longer than the system takes by name (PATH_MAX) is found by the walk
// through its folders' descriptors, and measured the same way: once stored it is left be.
TEST_F(Pass, AFileBelowThePathLimitIsReadOnce) {
  const std::string name(200, 'd');
  std::vector<int> levels{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (std::size_t length = root.native().size(); length <= PATH_MAX; length += name.size() + 1) {
    ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0700), 0);
    levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(levels.back(), 0);
  }
  const int fd = ::openat(levels.back(), "deep.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string words = "words deep down";
  ASSERT_EQ(::write(fd, words.data(), words.size()), static_cast<ssize_t>(words.size()));
  ::close(fd);
  struct RemoveByDescriptor {  // the temporary folder's own removal goes by name
    std::vector<int>& levels;
    const std::string& name;
    ~RemoveByDescriptor() {
      ::unlinkat(levels.back(), "deep.txt", 0);
      for (std::size_t i = levels.size() - 1; i > 0; --i) {
        ::close(levels[i]);
        ::unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
      }
      ::close(levels[0]);
    }
  } remove{levels, name};

  auto ingestor = make();
  ingestor->sync({root});
  ASSERT_EQ(store->documents().size(), 1u);
  EXPECT_GT(store->documents().at(0).path.size(), static_cast<std::size_t>(PATH_MAX));
  const int parses = parser->calls;
  ingestor->sync({root});
  EXPECT_EQ(ingestor->progress().total, 0u);
  EXPECT_EQ(parser->calls, parses);
}

TEST_F(Pass, NoChangePassOpensNoFile) {
  for (int i = 0; i < 10; ++i) write(fmt::format("f{}.txt", i), "words");
  auto ingestor = make(4, true, std::make_shared<testing::FakeExtractor>());
  ingestor->sync({root});
  const int parses = parser->calls;
  embedder->batches.clear();
  // Other bytes of the same size under the same time: only a pass that read the files would
  // notice.
  for (int i = 0; i < 10; ++i) {
    auto path = root / fmt::format("f{}.txt", i);
    auto time = fs::last_write_time(path);
    std::ofstream(path, std::ios::binary) << "WORDS";
    fs::last_write_time(path, time);
  }
  auto hashes = [&] {
    std::string out;
    for (const auto& d : store->documents()) out += d.content_hash;
    return out;
  };
  const auto before = hashes();
  ingestor->sync({root});
  EXPECT_EQ(hashes(), before);
  EXPECT_EQ(ingestor->progress().total, 0u);
  EXPECT_TRUE(ingestor->progress().failed.empty());
  EXPECT_EQ(parser->calls, parses);
  EXPECT_TRUE(embedder->batches.empty());
}

// Rows of every passage of the pond at `file`, document by document in path order, as stored.
std::vector<std::string> stored_passages(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db,
                         "SELECT d.title, d.pages, d.error, c.ord, c.page, c.token_count, c.text, "
                         "c.embedding IS NOT NULL FROM chunks c JOIN documents d ON d.id = c.document_id "
                         "ORDER BY d.path, c.ord");
  std::vector<std::string> out;
  while (rows.executeStep()) {
    std::string row;
    for (int i = 0; i < rows.getColumnCount(); ++i)
      row += (rows.getColumn(i).isNull() ? "-" : rows.getColumn(i).getString()) + "|";
    out.push_back(std::move(row));
  }
  return out;
}

// A text file, a PDF or a page longer than a piece is read, masked, cut and embedded a piece at a time,
// and stored whole: exactly the passages, page numbers and vectors of the same text held whole,
// however the pieces fall among sentences, names and addresses, pages and blank lines.
TEST_F(Pass, ATextLongerThanAPieceIsStoredAsTheWholeTextWouldBe) {
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    text += fmt::format("Line {} of the log: Alice Martin wrote to alice.martin{}@example.com about order {}. ", i, i,
                        i * 7);
    if (i % 9 == 0) text += "\r\n";
    if (i % 13 == 0) text += "\n\n";
    if (i % 101 == 0) text += std::string(3000, 'x') + " ";
  }
  write("one.log", text);
  write("pages.txt", text.substr(0, 60000) + "\f" + text.substr(60000));
  std::string page = "<html><head><title>Log</title></head><body>";
  for (std::size_t at = 0; at < text.size(); at += 2500)
    page += "<div><h2>Part</h2><p>" + text.substr(at, 2500) + "</p><ul><li>one<li>two</ul></div>\n";
  write("page.html", page + "</body></html>");
  std::vector<narv::testing::PdfPage> pdf;
  for (int page = 0; page < 12; ++page) {
    std::string lines;
    for (int line = 0; line < (page % 4 == 1 ? 1 : 30); ++line)
      lines += fmt::format("Page {} says Alice Martin wrote to alice{}@example.com{}\n", page, line,
                           line % 7 ? "." : "");
    pdf.push_back({.text = page % 5 == 3 ? "12" : lines});
  }
  narv::testing::write_text_pdf(root / "report.pdf", pdf);
  auto run = [&](std::size_t piece, const fs::path& pond) {
    store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    IngestorParts parts;
    parts.store = store;
    parts.first = std::make_shared<LocalParser>(kProgramTimeLimit, kOcrBudget, piece);
    parts.embedder = embedder;
    parts.chunker = Chunker(40, true);
    parts.masker.emplace(true);
    auto ingestor = std::make_shared<PondIngestor>(std::move(parts));
    ingestor->sync({root});
    EXPECT_TRUE(ingestor->progress().failed.empty());
    store.reset();
    return stored_passages(pond);
  };
  const auto whole = run(kTextPieceBytes, dir.path() / "whole.narv");
  ASSERT_GT(whole.size(), 100u);
  EXPECT_NE(whole.front().find("[Email]"), std::string::npos) << whole.front();
  EXPECT_EQ(
      std::count_if(whole.begin(), whole.end(), [](const std::string& row) { return row.starts_with("report|12|-|"); }),
      std::count_if(whole.begin(), whole.end(), [](const std::string& row) { return row.starts_with("report|"); }));
  EXPECT_GT(
      std::count_if(whole.begin(), whole.end(), [](const std::string& row) { return row.starts_with("report|"); }), 10);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{4093}}) {
    const auto parts = run(piece, dir.path() / fmt::format("piece{}.narv", piece));
    ASSERT_EQ(parts.size(), whole.size()) << piece;
    for (std::size_t i = 0; i < whole.size(); ++i)
      ASSERT_EQ(parts[i], whole[i]) << "passage " << i << ", pieces of " << piece;
  }
}

// What a file inflates to is taken up to its bound (a multiple of its size, at least a floor and
// at most a ceiling), whether its reader streams the text or holds it whole; what the file holds
// itself is always taken whole. The document keeps its beginning and says where it was cut.
TEST_F(Pass, WhatAFileInflatesToIsCutAtItsBoundAndTheDocumentSaysSo) {
  const std::string words = "Every line of this manual says the same few words again and again.\n";
  std::string paragraphs_docx, paragraphs_odt, lines;
  while (lines.size() < (3u << 20)) {
    paragraphs_docx += "<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>";
    paragraphs_odt += "<text:p>" + words + "</text:p>";
    lines += words;
  }
  const std::string last = "The very last words.";
  using narv::testing::ZipEntry;
  narv::testing::write_zip(root / "bomb.docx",
                           {ZipEntry{.name = "word/document.xml",
                                     .data = "<w:document><w:body>" + paragraphs_docx + "<w:p><w:r><w:t>" + last +
                                             "</w:t></w:r></w:p></w:body></w:document>"}});
  narv::testing::write_zip(root / "bomb.odt",
                           {ZipEntry{.name = "content.xml",
                                     .data = "<office:document-content><office:body>" + paragraphs_odt + "<text:p>" +
                                             last + "</text:p></office:body></office:document-content>"}});
  std::string page_text;
  for (int i = 0; i < 40; ++i) page_text += words;
  narv::testing::write_repeated_pdf(root / "bomb.pdf", {.text = page_text}, 1200);
  write("plain.txt", lines + last);
  narv::testing::write_zip(root / "small.docx", {ZipEntry{.name = "word/document.xml",
                                                          .data = "<w:document><w:body><w:p><w:r><w:t>" + words + last +
                                                                  "</w:t></w:r></w:p></w:body></w:document>"}});
  const TextBound bound{.floor = 1u << 20, .per_byte = 4, .ceiling = 2u << 20};
  // clang-format off
  struct Case { const char* title; bool cut; };
  const Case cases[] = {
      {"bomb",  true},   // the docx, the odt and the PDF: each inflates past its bound
      {"plain", false},  // three megabytes of text in a file of that size
      {"small", false},
  };
  // clang-format on
  for (std::size_t piece : {std::size_t{64} << 10, kTextPieceBytes}) {
    SCOPED_TRACE(fmt::format("pieces of {}", piece));
    const auto pond = dir.path() / fmt::format("bound{}.narv", piece);
    store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    IngestorParts parts;
    parts.store = store;
    parts.first = std::make_shared<LocalParser>(kProgramTimeLimit, kOcrBudget, piece);
    parts.chunker = Chunker(400, false);
    parts.text_bound = bound;
    auto ingestor = std::make_shared<PondIngestor>(std::move(parts));
    ingestor->sync({root});
    EXPECT_TRUE(ingestor->progress().failed.empty());
    const auto documents = store->documents();
    ASSERT_EQ(documents.size(), 5u);
    for (const auto& doc : documents) {
      SCOPED_TRACE(doc.path);
      const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                    [&](const Case& c) { return doc.title == c.title; });
      std::uint64_t stored = 0;
      std::string end;
      for (const auto& chunk : store->chunk_texts(*doc.id)) {
        stored += chunk.text.size();
        end = chunk.text;
      }
      EXPECT_EQ(doc.status, "ready");
      if (c.cut) {
        EXPECT_EQ(doc.error, "Only the beginning was read: its text runs past 1 MB");
        EXPECT_LE(stored, bound.floor);
        EXPECT_GT(stored, bound.floor / 2);
        EXPECT_EQ(end.find(last), std::string::npos);
      } else {
        EXPECT_EQ(doc.error, std::nullopt);
        EXPECT_TRUE(end.ends_with(last)) << end.substr(end.size() - std::min<std::size_t>(end.size(), 80));
      }
    }
    store.reset();
  }
}

// A sparse log larger than the text a reader once held: its holes hold no text and are passed
// over, and the words after them are stored with the rest, the document whole.
TEST_F(Pass, ASparseLogIsStoredWholeWithTheWordsPastItsHoles) {
  const auto path = root / "sparse.log";
  if (!write_sparse(path, 300ull << 20, {{0, "first words here\n"}, {(300ull << 20) - 4096, "\nlast words there\n"}}))
    GTEST_SKIP() << "this file system keeps no holes";
  IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<LocalParser>();
  parts.embedder = embedder;
  auto ingestor = std::make_shared<PondIngestor>(std::move(parts));
  const auto before = bytes_read();
  ingestor->sync({root});
  EXPECT_LT(bytes_read() - before, 16u << 20);
  ASSERT_EQ(store->documents().size(), 1u);
  const auto doc = store->documents().front();
  EXPECT_EQ(doc.status, "ready");
  EXPECT_EQ(doc.error, std::nullopt);
  std::string stored;
  for (const auto& c : store->chunk_texts(*doc.id)) stored += c.text;
  EXPECT_NE(stored.find("first words here"), std::string::npos);
  EXPECT_NE(stored.find("last words there"), std::string::npos);
}

}  // namespace
}  // namespace narv::ingest
