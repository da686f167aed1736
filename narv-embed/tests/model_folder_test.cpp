/*
 * Checks how a ModelFolder downloads its five files from a hub, with fake services answering the
 * requests. The fixture joins a temporary folder, a fake hub and a table whose digests a test can
 * pin to the bodies it serves. The usual scene is a folder of sparse files with the right sizes
 * and a config.json one byte short, so that it's the one file fetched. Pins and scripted replies
 * have to be in place before the download starts; afterwards a test looks at the progress values,
 * the error's reason and what is left on disk. The last test checks the size and digest comparison
 * alone.
 */
#include "narv/embed/model_folder.hpp"

#include <sodium.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model_check.hpp"
#include "narv/embed/embedder.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::embed {
namespace {

using narv::testing::FakeService;
using narv::testing::Reply;
using narv::testing::TempDir;

// Two lower-case digits a byte, padded with a zero: 0x0a becomes "0a", and a 32-byte digest gives
// 64 characters, the form the table's digests have.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(out, sizeof out);
}

// The bytes cycle through 23 values from the seed on: 'a' gives a to w, then a again. The same
// size with another seed has another digest, which is how tests make a wrong body of the right
// length. A seed late in the alphabet runs past ASCII, so treat the result as bytes, not text.
std::string bytes_of(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

std::string route(std::string_view name) {
  return fmt::format("/{}/resolve/{}/{}", model::repository, model::revision, name);
}

constexpr std::uint64_t kConfig = 706;  // config.json, the third file
// Progress when config.json's turn comes: the sizes of the two files before it, 67176520 bytes.
// Its 706 bytes bring that to 67177226, which leaves 1937 for the last two files.
constexpr std::uint64_t kBefore = 66465124 + 711396;

// The program's table with the digests of the bodies a test serves in place of the real files.
class TestTable {
 public:
  // The copy starts with the program's own digests, so a file that is fetched without being pinned
  // must match the real one.
  TestTable() : files_(model::files) {}
  // `name` is pinned to the digest of `body`.
  void pin(std::string_view name, std::string_view body) {
    // A name that isn't in the table changes nothing and raises no error, so a misspelt one leaves
    // the real digest in force.
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (files_[i].name == name) {
        // The text is stored in digests_ before the entry is set from it, so an entry that refers
        // to it without copying stays valid as long as the table lives.
        digests_[i] = sha256(body);
        files_[i].sha256 = digests_[i];
      }
  }
  // Points into the table itself: a pin made after the span was handed out is seen through it, and
  // the table must outlive the options that hold it.
  std::span<const model::File> files() const { return files_; }

 private:
  std::array<model::File, 5> files_;
  std::array<std::string, 5> digests_;
};

// The order of the members matters: folder_ is built from dir_'s path, and options_ holds a span
// into table_, so it's declared later and destroyed first.
class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() : folder_(dir_.path()) {
    options_.hub = hub_.url() + "/";
    options_.files = table_.files();
    // put() opens files directly in this folder, and opening a file doesn't create missing
    // directories.
    std::filesystem::create_directories(folder_.path());
  }

  // A file of that size (sparse: its content is never read).
  void put(std::string_view name, std::uint64_t size) {
    auto path = folder_.path() / std::string(name);
    { std::ofstream(path).flush(); }
    // The stream above leaves an empty file, since truncate needs one that exists. It then grows
    // without data being written, so even the file of 66465124 bytes is cheap. A failed assertion
    // ends put() but not the test that called it.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }
  // config.json gets 705 bytes, not 706: it's present but of the wrong size, which is enough to
  // make the folder unready and have that file fetched.
  void put_all_but_config_short() {
    for (const auto& f : model::files) put(f.name, f.name == "config.json" ? f.size - 1 : f.size);
  }

  // progress_ isn't cleared here, so a second call in the same test appends to the values of the
  // first.
  void download() {
    folder_.download(
        [&](std::uint64_t done, std::uint64_t total) {
          EXPECT_EQ(total, model::total_bytes());
          progress_.push_back(done);
        },
        options_);
  }

  std::vector<std::filesystem::path> part_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path()))
      if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  ModelFolder folder_;
  FakeService hub_;
  TestTable table_;
  DownloadOptions options_;
  std::vector<std::uint64_t> progress_;
};

// The folder is the models directory, then the model's name, then the revision, so files of
// different revisions don't mix.
TEST_F(ModelDownloadTest, PathAndTotal) {
  EXPECT_EQ(ModelFolder("/m").path(), "/m/bge-small-en-v1.5-q/aa8f8b060edb00e03bfdd08813a2949946c8ba55");
  EXPECT_EQ(model::total_bytes(), 67179163u);
}

TEST_F(ModelDownloadTest, PresentFilesAreSkippedWithProgressPerFile) {
  for (const auto& f : model::files) put(f.name, f.size);
  // These files hold zeros and not the model, yet the folder is ready: readiness goes by size, and
  // the digest matters when a file is downloaded.
  EXPECT_TRUE(folder_.is_ready());
  download();
  EXPECT_EQ(hub_.request_count(), 0u);
  std::vector<std::uint64_t> want;
  std::uint64_t sum = 0;
  // A running sum with one entry a file, starting 66465124, 67176520, 67177226: a skipped file
  // counts as done in a single step.
  for (const auto& f : model::files) want.push_back(sum += f.size);
  EXPECT_EQ(progress_, want);
  EXPECT_EQ(progress_.back(), model::total_bytes());
}

TEST_F(ModelDownloadTest, AShortFileIsFetchedAloneAndProgressStartsAtTheSumBeforeIt) {
  put_all_but_config_short();
  EXPECT_FALSE(folder_.is_ready());
  auto body = bytes_of(kConfig);
  table_.pin("config.json", body);
  // 706 bytes in pieces of 100 make seven full pieces and one of 6.
  hub_.on("GET", route("config.json"), Reply::pieces(body, 100));
  download();
  auto sent = hub_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, route("config.json"));
  // Two values come from the files skipped before config.json, one from its first piece and one
  // from the end. How the other pieces are grouped into calls is left open.
  ASSERT_GE(progress_.size(), 4u);
  EXPECT_EQ(progress_[0], 66465124u);
  EXPECT_EQ(progress_[1], kBefore);
  EXPECT_EQ(progress_[2], kBefore + 100);
  EXPECT_EQ(progress_.back(), model::total_bytes());
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_TRUE(folder_.is_ready());
  std::string got;
  // read_all returns something that is true on failure, so ASSERT_FALSE means the file was read.
  ASSERT_FALSE(narv::platform::files::read_all(folder_.path() / "config.json", got));
  EXPECT_EQ(got, body);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(ModelDownloadTest, ThePinnedDigestDecidesWhateverTheHubAnnounces) {
  auto body = bytes_of(kConfig, 'k');
  auto other = bytes_of(kConfig, 'o');
  table_.pin("config.json", body);
  struct Case {
    const char* what;
    std::string served;
    std::string header, value;
    bool taken;
  };
  // Both bodies have 706 bytes, so the size can't tell them apart. `taken` follows the body
  // served, whatever the header says.
  const Case cases[] = {
      {"the pinned file, nothing announced", body, "X-Other", "x", true},
      {"the pinned file, a wrong digest announced", body, "X-Linked-Etag", sha256(other), true},
      {"another file announced with its own digest", other, "X-Linked-Etag", sha256(other), false},
      {"another file announced as its git tag", other, "ETag", "\"" + std::string(40, 'a') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_all_but_config_short();
    FakeService hub;  // a hub of its own: a queue keeps its last reply
    hub.on("GET", route("config.json"), Reply::pieces(c.served, 300).with_header(c.header, c.value));
    options_.hub = hub.url() + "/";
    if (c.taken) {
      EXPECT_NO_THROW(download());
    } else {
      try {
        download();
        ADD_FAILURE() << "the download succeeded";
      } catch (const EmbedError& e) {
        EXPECT_EQ(e.reason(), "config.json didn't match its checksum");
      }
    }
    EXPECT_EQ(folder_.is_ready(), c.taken);
    std::filesystem::remove(folder_.path() / "config.json");
  }
}

TEST_F(ModelDownloadTest, TheProgramsOwnDigestsAreThoseOfTheRevision) {
  // The digits must be lower-case as well as 64 in number, because a download's digest is compared
  // with this text.
  for (const auto& f : model::files) {
    EXPECT_EQ(f.sha256.size(), 64u) << f.name;
    EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << f.name;
  }
  EXPECT_EQ(model::files[2].sha256, "13582bcf2effc85b7bf3d3f5532e686bc1c9ce86bb009d10f0ec33cbe92299dd");
  // A file of the right size that the hub vouches for, but that is not the revision's, is refused.
  put_all_but_config_short();
  auto body = bytes_of(kConfig);
  hub_.on("GET", route("config.json"), Reply::pieces(body, 100).with_header("X-Linked-Etag", sha256(body)));
  // `files` keeps its default here, so the program's own table applies and not the fixture's.
  DownloadOptions program;
  program.hub = options_.hub;
  try {
    folder_.download({}, program);
    ADD_FAILURE() << "the download succeeded";
  } catch (const EmbedError& e) {
    EXPECT_EQ(e.reason(), "config.json didn't match its checksum");
  }
  EXPECT_FALSE(folder_.is_ready());
  EXPECT_TRUE(part_files().empty());
}

TEST_F(ModelDownloadTest, RedirectsAreFollowed) {
  auto body = bytes_of(kConfig, 'r');
  table_.pin("config.json", body);
  // Looks like a SHA-256 tag but isn't the body's digest; the storage's word must not count
  // against a body that matches the table.
  const std::string bogus = "\"" + std::string(64, 'e') + "\"";
  struct Case {
    const char* what;
    std::function<void(FakeService& hub, FakeService& storage)> script;
  };
  const Case cases[] = {
      {"a file kept outside git: to the storage, with the hub's SHA-256",
       [&](FakeService& hub, FakeService& storage) {
         hub.on("GET", route("config.json"), Reply::text("", 302).with_header("Location", storage.url() + "/blob"));
         storage.on("GET", "/blob", Reply::pieces(body, 200).with_header("ETag", bogus));
       }},
      {"a moved repository: within the hub, then the hub's own tag",
       [&](FakeService& hub, FakeService&) {
         // This Location has no scheme or host, so it has to be resolved against the hub's
         // address.
         hub.on("GET", route("config.json"), Reply::text("", 307).with_header("Location", "/moved/config.json"));
         hub.on("GET", "/moved/config.json", Reply::pieces(body, 200));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelFolder folder(dir.path());
    std::filesystem::create_directories(folder.path());
    // config.json is missing here, not short, which is the other way a file comes to be fetched.
    for (const auto& f : model::files)
      if (f.name != "config.json") {
        auto path = folder.path() / std::string(f.name);
        { std::ofstream(path).flush(); }
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.size)), 0);
      }
    FakeService hub, storage;
    c.script(hub, storage);
    DownloadOptions options{hub.url() + "/"};
    options.files = table_.files();
    EXPECT_NO_THROW(folder.download({}, options));
    EXPECT_TRUE(folder.is_ready());
  }
}

TEST_F(ModelDownloadTest, AFailedFileLeavesNoPartFileAndTheTargetAsItWas) {
  auto body = bytes_of(kConfig);
  auto digest = sha256(body);
  table_.pin("config.json", body);
  // Bodies of 706 wrong bytes, 705 bytes and 5706 bytes share one reason, so the message doesn't
  // tell a wrong size from wrong content.
  struct Case {
    const char* what;
    std::function<void(FakeService&)> script;
    std::string reason;
    std::string hub = {};  // the fake's own unless given
  };
  // clang-format off
  const Case cases[] = {
      {"a body whose digest differs",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::pieces(bytes_of(kConfig, 'z'), 100).with_header("X-Linked-Etag", digest)); },
       "config.json didn't match its checksum"},
      {"a body one byte short, with its own digest",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::pieces(body.substr(1), 100).with_header("X-Linked-Etag", sha256(body.substr(1)))); },
       "config.json didn't match its checksum"},
      {"a body longer than the file",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::pieces(body + bytes_of(5000), 100).with_header("X-Linked-Etag", digest)); },
       "config.json didn't match its checksum"},
      {"status 404",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::json(R"({"error":"gone"})", 404)); },
       "the model hub answered HTTP 404 for config.json"},
      {"a redirect to plain http elsewhere",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::text("", 302).with_header("Location", "http://example.invalid/config.json")); },
       "the model hub sent config.json to an address that is not secure"},
      {"a redirect without a place",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::text("", 302)); },
       "the model hub sent config.json nowhere"},
      {"a stalled transfer",
       [&](FakeService& s) { s.on("GET", route("config.json"), Reply::pieces(body.substr(0, 500), 100).with_header("X-Linked-Etag", digest).held()); },
       "the transfer of config.json stalled"},
      {"a hub over plain http elsewhere", [](FakeService&) {}, "the model hub's address http://example.invalid/ is not a secure web address",
       "http://example.invalid/"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ModelFolder folder(dir.path());
    std::filesystem::create_directories(folder.path());
    FakeService hub;
    c.script(hub);
    // The target starts with 705 bytes so that the checks below can show that a failed download
    // left it alone.
    for (const auto& f : model::files) {
      auto path = folder.path() / std::string(f.name);
      { std::ofstream(path).flush(); }
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.name == "config.json" ? f.size - 1 : f.size)), 0);
    }
    // Only the stalled transfer gets a short stall window: a slow machine must not make a prompt
    // answer look stalled.
    DownloadOptions options{c.hub.empty() ? hub.url() + "/" : c.hub};
    // Picks one row by the end of its reason. Its hub sends 500 bytes and then holds the reply, so
    // the row takes about a second.
    if (c.reason.ends_with("stalled")) options.stall_window = std::chrono::seconds(1);
    options.files = table_.files();
    std::uint64_t highest = 0;
    try {
      folder.download([&](std::uint64_t done, std::uint64_t) { highest = std::max(highest, done); }, options);
      ADD_FAILURE() << "the download succeeded";
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.kind(), EmbedError::Kind::Download);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "Couldn't download the search model: " + c.reason);
    }
    // Counted in full, the 5706-byte body would give 67176520 + 5706 = 67182226, more than the
    // total of 67179163.
    EXPECT_LE(highest, model::total_bytes());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "config.json.part"));
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "config.json"), kConfig - 1);
    EXPECT_FALSE(folder.is_ready());
    hub.release();
  }
}

TEST_F(ModelDownloadTest, FilesCompletedBeforeAFailureStay) {
  // tokenizer.json and config.json are second and third in the table, so the first of them is
  // complete before the other fails.
  for (const auto& f : model::files)
    if (f.name != "tokenizer.json" && f.name != "config.json") put(f.name, f.size);
  auto tokenizer = bytes_of(711396, 't');
  table_.pin("tokenizer.json", tokenizer);
  hub_.on("GET", route("tokenizer.json"),
          Reply::pieces(tokenizer, 65536).with_header("X-Linked-Etag", sha256(tokenizer)));
  hub_.on("GET", route("config.json"), Reply::json("{}", 500));
  EXPECT_THROW(download(), EmbedError);
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "tokenizer.json"), 711396u);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "config.json"));
  EXPECT_TRUE(part_files().empty());
  // One request for each missing file: the 500 isn't tried again.
  EXPECT_EQ(hub_.request_count(), 2u);
}

}  // namespace
}  // namespace narv::embed

namespace narv::embed {
namespace {

TEST_F(ModelDownloadTest, AStopEndsTheDownloadAndLeavesNoPartFile) {
  put_all_but_config_short();
  auto body = bytes_of(kConfig);
  // The reply is held after 300 of 706 bytes, so the transfer can't complete and the stop has to
  // end it.
  hub_.on("GET", route("config.json"),
          Reply::pieces(body.substr(0, 300), 100).with_header("X-Linked-Etag", sha256(body)).held());
  std::stop_source stop;
  try {
    folder_.download(
        [&](std::uint64_t done, std::uint64_t) {
          // The files already present report 66465124 and 67176520, neither above kBefore, so the
          // stop is requested once config.json's own bytes arrive, from inside the progress call.
          if (done > kBefore) stop.request_stop();
        },
        options_, stop.get_token());
    ADD_FAILURE();
  } catch (const EmbedError& e) {
    EXPECT_EQ(e.reason(), "the download was stopped");
  }
  EXPECT_TRUE(part_files().empty());
  hub_.release();
}

}  // namespace
}  // namespace narv::embed

namespace narv::embed {
namespace {

TEST(ModelCheckTest, TheSizeAndThePinnedDigestMustMatch) {
  const std::string sha = std::string(64, 'a'), other = std::string(64, 'b');
  const model::File file{"f", 10, sha};
  EXPECT_TRUE(model::matches(10, sha, file));
  EXPECT_FALSE(model::matches(10, other, file));
  // With the right digest, one byte fewer and one byte more both fail: the size must be equal, not
  // just large enough.
  EXPECT_FALSE(model::matches(9, sha, file));
  EXPECT_FALSE(model::matches(11, sha, file));
}

}  // namespace
}  // namespace narv::embed
