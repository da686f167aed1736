#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "narv/graph/pond_library.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/stored_file.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
using testing::file_bytes;
using testing::mode_of;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

PondInfo entry(const char* name) { return PondInfo::make(name, {"/docs"}, PondMode::Local, "general"); }

TEST(PondLibraryList, StartsEmptyAndWritesNothingUntilTheFirstChange) {
  TempFolder tmp;
  auto library = PondLibrary::open(tmp.path() / "ponds");
  EXPECT_TRUE(library->ponds().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "ponds"));

  // Not listed: nothing changes, but the list is saved.
  EXPECT_FALSE(library->update(platform::Uuid::random(), [](PondInfo&) { ADD_FAILURE() << "edited"; }));
  EXPECT_EQ(file_bytes(tmp.path() / "ponds/ponds.json"), "[]");
  EXPECT_EQ(mode_of(tmp.path() / "ponds"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "ponds/ponds.json"), 0600u);
  // Beside it only the folder's lock: no temporary file is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path() / "ponds")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "ponds.json"}));
}

// A list that does not read whole lists the entries that do; what it held is kept beside it as
// it was before anything replaces it, so that no entry, and no passphrase lock, is lost unseen.
TEST(PondLibraryList, AListThatDoesNotReadWholeKeepsWhatReadsAndACopyOfItAll) {
  auto a = entry("A"), b = entry("B"), c = entry("C");
  b.set_passphrase("s3cret");
  auto object = [](const PondInfo& info) {
    return write_pond_list({info}).substr(1, write_pond_list({info}).size() - 2);
  };
  auto list = [](const std::vector<std::string>& objects) {
    std::string text = "[";
    for (const auto& o : objects) text += (text.size() > 1 ? "," : "") + o;
    return text + "]";
  };
  auto with = [&](const PondInfo& info, const std::string& from, const std::string& to) {
    auto text = object(info);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // clang-format off
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> listed;
  } cases[] = {
      {"a mode this version doesn't know", list({object(a), with(b, "\"local\"", "\"glacier\""), object(c)}), {"A", "C"}},
      {"a missing key", list({object(a), object(b), with(c, "\"template\": \"general\",", "")}), {"A", "B"}},
      {"a key given twice", list({with(a, "\"name\": \"A\",", "\"name\": \"A\", \"name\": \"A2\","), object(b)}), {"B"}},
      {"a lock of the wrong type", list({object(a), with(b, "\"passphrase\": \"", "\"passphrase\": 7, \"x\": \"")}), {"A"}},
      {"text after the list", list({object(a), object(b)}) + "\n]", {"A", "B"}},
      {"a hand edit that broke the syntax", list({object(a), object(b)}).replace(1, 1, "{,"), {}},
      {"no list at all", "{\"ponds\": []}", {}},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder tmp;
    write_text(tmp.path() / "ponds.json", k.text);
    auto library = PondLibrary::open(tmp.path());
    std::vector<std::string> names;
    for (const auto& p : library->ponds()) names.push_back(p.name);
    EXPECT_EQ(names, k.listed);
    EXPECT_TRUE(library->damaged());
    EXPECT_EQ(library->damaged_copy(), tmp.path() / "ponds.json.bad");
    EXPECT_EQ(file_bytes(tmp.path() / "ponds.json.bad"), k.text);
    EXPECT_EQ(file_bytes(tmp.path() / "ponds.json"), k.text) << "opening replaced it";

    // The next change keeps what read; the copy stays as it was, and is not made twice.
    library->update(platform::Uuid::random(), [](PondInfo&) {});
    EXPECT_EQ(file_bytes(tmp.path() / "ponds.json"), write_pond_list(library->ponds()));
    EXPECT_EQ(file_bytes(tmp.path() / "ponds.json.bad"), k.text);
    auto again = PondLibrary::open(tmp.path());
    EXPECT_FALSE(again->damaged());
    EXPECT_EQ(again->ponds().size(), k.listed.size());
    EXPECT_FALSE(fs::exists(tmp.path() / "ponds.json 2.bad"));
  }
}

// The list file is read as every file of the user's is: what is no regular file (a FIFO, a link
// to a device) is passed over without waiting or reading on; the next save puts a file there.
TEST(PondLibraryList, AListFileThatIsNoRegularFileIsNeitherWaitedForNorRead) {
  TempFolder tmp;
  auto fifo = tmp.path() / "fifo";
  fs::create_directory(fifo);
  ASSERT_EQ(::mkfifo((fifo / "ponds.json").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "zero");
  fs::create_symlink("/dev/zero", tmp.path() / "zero" / "ponds.json");
  for (const auto& root : {fifo, tmp.path() / "zero"}) {
    SCOPED_TRACE(root.filename().string());
    // Before a reader of a FIFO could wait for ever: a writer that comes after the limit ends it.
    auto opening = std::async(std::launch::async, [root] { return PondLibrary::open(root); });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "opening the list waited";
      platform::files::File(::open((root / "ponds.json").c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto library = opening.get();
    EXPECT_TRUE(library->ponds().empty());
    EXPECT_FALSE(library->damaged());
    library->create(entry("New"));
    EXPECT_EQ(PondLibrary::open(root)->ponds().size(), 1u);
  }
}

TEST(PondLibraryList, UpdatesReplaceInPlaceAndSurviveReopening) {
  TempFolder tmp;
  auto a = entry("A"), b = entry("B");
  write_text(tmp.path() / "ponds.json", write_pond_list({a, b}));
  auto library = PondLibrary::open(tmp.path());
  ASSERT_EQ(library->ponds().size(), 2u);

  auto changed = library->update(b.id, [](PondInfo& e) {
    e.name = "B renamed";
    e.cloud_answers = true;
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "B renamed");
  auto reopened = PondLibrary::open(tmp.path());
  auto ponds = reopened->ponds();
  ASSERT_EQ(ponds.size(), 2u);
  EXPECT_EQ(ponds[0].name, "A");
  EXPECT_EQ(ponds[1].name, "B renamed");
  EXPECT_TRUE(reopened->pond(b.id)->cloud_answers);
  EXPECT_FALSE(reopened->pond(platform::Uuid::random()));
}

TEST(PondLibraryList, DatabaseFilesAreNamedByTheUpperCaseId) {
  TempFolder tmp;
  write_text(
      tmp.path() / "ponds.json",
      "[{\"id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\", \"name\": \"n\", \"folders\": [], \"mode\": \"local\","
      " \"template\": \"general\", \"createdAt\": \"2024-01-01T00:00:00Z\"}]");
  auto library = PondLibrary::open(tmp.path());
  auto id = library->ponds().at(0).id;
  EXPECT_EQ(library->database_path(id), tmp.path() / "3F2504E0-4F89-41D3-9A0C-0305E82C3301.narv");
}

TEST(PondLibraryList, AChangeThatCannotBeSavedIsNotMade) {
  TempFolder tmp;
  auto a = entry("A");
  write_text(tmp.path() / "ponds.json", write_pond_list({a}));
  const std::string before = file_bytes(tmp.path() / "ponds.json");
  auto library = PondLibrary::open(tmp.path());
  library->store(a);  // the pond has its file
  auto expect_unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(library->pond(a.id)->name, "A");
    EXPECT_EQ(library->ponds().size(), 1u);
    EXPECT_EQ(file_bytes(tmp.path() / "ponds.json"), before);
    EXPECT_EQ(PondLibrary::open(tmp.path())->pond(a.id)->name, "A");
  };
  // A folder with something in it stands where the folder's lock goes: no change can be made.
  fs::create_directories(tmp.path() / ".lock" / "busy");
  auto rename = [](PondInfo& e) { e.name = "changed"; };
  try {
    library->update(a.id, rename);
    ADD_FAILURE() << "saved";
  } catch (const platform::SaveError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Couldn't save the list of ponds: ", 0), 0u) << e.what();
  }
  expect_unchanged("update");
  EXPECT_THROW(library->create(entry("B")), platform::SaveError);
  expect_unchanged("create");
  EXPECT_THROW(library->remove(a.id), platform::SaveError);
  expect_unchanged("remove");
  EXPECT_TRUE(fs::exists(library->database_path(a.id))) << "the pond's file went";
  fs::remove_all(tmp.path() / ".lock");

  // A folder that is not UTF-8 can't be written as JSON: nothing is written, nothing changed.
  EXPECT_THROW(library->update(a.id, [](PondInfo& e) { e.folders = {fs::path("/bad\xFF")}; }), platform::SaveError);
  expect_unchanged("unwritable entry");
  EXPECT_EQ(library->pond(a.id)->folders, a.folders);

  // What the edit throws leaves the list as it was.
  EXPECT_THROW(library->update(a.id, [](PondInfo&) { throw std::runtime_error("no"); }), std::runtime_error);
  expect_unchanged("edit refused");
}

}  // namespace
}  // namespace narv::graph
