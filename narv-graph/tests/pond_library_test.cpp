#include <sys/stat.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <latch>
#include <thread>

#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
namespace fs = std::filesystem;
using testing::file_bytes;
using testing::mode_of;
using testing::TempFolder;
using testing::write_text;

class PondLibraryTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "ponds"; }
  fs::path outside(const std::string& name) const { return tmp_.path() / name; }

  // A pond file made elsewhere, with the meta keys given (none for a missing key).
  fs::path foreign_pond(const std::string& file, std::map<std::string, std::string> meta,
                        const std::vector<std::string>& documents = {}) {
    auto path = outside(file);
    auto store = PondStore::prepare(open_connection(path, Access::ReadWrite));
    for (const auto& [key, value] : meta) store->set_meta(key, value);
    for (const auto& doc : documents) store->save(testing::document(doc), {testing::chunk(0, "text of " + doc)});
    return path;
  }

  void expect_only_list_in_root() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ponds.json"});
  }

  TempFolder tmp_;
};

TEST_F(PondLibraryTest, CreateListsOpensAndSeedsThePond) {
  auto library = PondLibrary::open(root());
  auto info = PondInfo::make("Clients", {"/home/ann/Clients"}, PondMode::Cloud, "legal");
  info.set_passphrase("s3cret");
  auto created = library->create(info);
  EXPECT_EQ(created.id, info.id);

  auto file = library->database_path(info.id);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root() / "ponds.json"), 0600u);

  auto store = library->store(info);
  EXPECT_EQ(store->meta("name"), "Clients");
  EXPECT_EQ(store->meta("mode"), "cloud");
  EXPECT_EQ(store->meta("template"), "legal");

  // The cached store is shared; asking again writes no meta.
  store->set_meta("name", "Renamed elsewhere");
  EXPECT_EQ(library->store(info), store);
  EXPECT_EQ(store->meta("name"), "Renamed elsewhere");

  EXPECT_EQ(store->ontology(), Ontology::from_template("legal"));

  // A pond left without entity kinds is seeded again when a new run first opens it.
  store->set_ontology({});
  store.reset();
  auto reopened = PondLibrary::open(root());
  EXPECT_EQ(reopened->store(info)->ontology(), Ontology::from_template("legal"));
  ASSERT_EQ(reopened->ponds().size(), 1u);
  EXPECT_TRUE(reopened->ponds()[0].opens_with("s3cret"));
  EXPECT_FALSE(reopened->ponds()[0].opens_with("secret"));
}

TEST_F(PondLibraryTest, FirstOpeningsAtTheSameMomentShareOneStore) {
  auto library = PondLibrary::open(root());
  auto info = PondInfo::make("Shared", {}, PondMode::Local, "general");
  library->create(info);
  library = PondLibrary::open(root());  // a new run: nothing cached

  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::shared_ptr<PondStore>> stores(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      stores[i] = library->store(info);
    });
  for (auto& t : threads) t.join();
  for (const auto& s : stores) EXPECT_EQ(s, stores[0]);
}

TEST_F(PondLibraryTest, OnlyListedPondsAreOpened) {
  auto library = PondLibrary::open(root());
  auto stray = PondInfo::make("Stray", {}, PondMode::Local, "general");
  EXPECT_THROW(library->store(stray), StoreError);
  EXPECT_FALSE(fs::exists(library->database_path(stray.id)));
}

TEST_F(PondLibraryTest, ACreateWhoseFileCannotOpenKeepsTheEntry) {
  auto library = PondLibrary::open(root());
  auto info = PondInfo::make("Broken", {}, PondMode::Local, "general");
  fs::create_directories(library->database_path(info.id));  // a folder where the file should be
  EXPECT_THROW(library->create(info), StoreError);
  EXPECT_TRUE(PondLibrary::open(root())->pond(info.id));
}

TEST_F(PondLibraryTest, DeleteRemovesTheFileAndItsCompanions) {
  auto library = PondLibrary::open(root());
  auto keep = library->create(PondInfo::make("Keep", {}, PondMode::Local, "general"));
  auto gone = library->create(PondInfo::make("Gone", {}, PondMode::Local, "general"));
  auto file = library->database_path(gone.id).string();
  // The open store has its write-ahead companions mapped: make them only where they are not.
  for (const char* suffix : {"-wal", "-shm"})
    if (!fs::exists(file + suffix)) write_text(file + suffix, "");
  library->remove(gone.id);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(file + suffix)) << suffix;
  EXPECT_TRUE(fs::exists(library->database_path(keep.id)));
  auto reopened = PondLibrary::open(root());
  ASSERT_EQ(reopened->ponds().size(), 1u);
  EXPECT_EQ(reopened->ponds()[0].id, keep.id);

  // A late caller (a sync still running) cannot bring the file back.
  EXPECT_THROW(library->store(gone), StoreError);
  EXPECT_FALSE(fs::exists(file));

  // An id that is not listed still has its files removed.
  auto orphan = platform::Uuid::random();
  write_text(library->database_path(orphan).string() + "-journal", "");
  library->remove(orphan);
  EXPECT_FALSE(fs::exists(library->database_path(orphan).string() + "-journal"));
}

TEST_F(PondLibraryTest, ImportFallsBackOnTheFileNameLocalModeAndGeneral) {
  struct Case {
    const char* file;
    std::map<std::string, std::string> meta;
    std::string name;
    PondMode mode;
    std::string template_name;
  };
  const Case cases[] = {
      {"Client A.narv", {}, "Client A", PondMode::Local, "general"},
      {"b.narv", {{"name", "Named"}, {"mode", "cloud"}, {"template", "hr"}}, "Named", PondMode::Cloud, "hr"},
      {"c.narv", {{"mode", "Cloud"}}, "c", PondMode::Local, "general"},
      {"d.narv", {{"mode", "cloud "}}, "d", PondMode::Local, "general"},
  };
  auto library = PondLibrary::open(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto info = library->import(foreign_pond(c.file, c.meta, {"/a/x.txt"}));
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.template_name, c.template_name);
    EXPECT_TRUE(info.folders.empty());
    auto store = library->store(info);
    EXPECT_EQ(store->folders(), std::vector<std::string>{"/a"});
    // The cached store is the one opened for the import: no meta written.
    EXPECT_EQ(store->meta("name"), c.meta.count("name") ? std::optional(c.meta.at("name")) : std::nullopt);
  }
  EXPECT_EQ(PondLibrary::open(root())->ponds().size(), 4u);
}

TEST_F(PondLibraryTest, ImportingTwiceGivesTwoPonds) {
  auto library = PondLibrary::open(root());
  auto source = foreign_pond("same.narv", {{"name", "Same"}});
  auto a = library->import(source);
  auto b = library->import(source);
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(fs::exists(library->database_path(a.id)));
  EXPECT_TRUE(fs::exists(library->database_path(b.id)));
  EXPECT_EQ(mode_of(library->database_path(a.id)), 0600u);
}

TEST_F(PondLibraryTest, ImportKeepsWhatIsStillInTheWriteAheadLog) {
  auto source = foreign_pond("wal.narv", {{"name", "Before"}});
  SQLite::Database writer(source, SQLite::OPEN_READWRITE);
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("UPDATE meta SET value = 'In the log' WHERE key = 'name'");
  ASSERT_GT(fs::file_size(source.string() + "-wal"), 0u);

  auto info = PondLibrary::open(root())->import(source);
  EXPECT_EQ(info.name, "In the log");
}

TEST_F(PondLibraryTest, ImportRefusesFilesWithCodeOfTheirOwnAndLeavesNoCopy) {
  auto library = PondLibrary::open(root());
  library->save();
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"extra trigger", "CREATE TRIGGER meta_spy AFTER INSERT ON meta BEGIN DELETE FROM documents; END"},
      {"changed trigger",
       "DROP TRIGGER chunks_ad; CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN DELETE FROM meta; END"},
      {"view", "CREATE VIEW everything AS SELECT * FROM documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = foreign_pond(std::string(c.name) + ".narv", {{"name", c.name}});
    SQLite::Database(source, SQLite::OPEN_READWRITE).exec(c.sql);
    try {
      library->import(source);
      ADD_FAILURE() << "imported";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("that File Narvalet doesn't make"), std::string::npos) << e.what();
    }
    expect_only_list_in_root();
  }

  // Not a pond at all, a pond of a newer version, a missing file.
  write_text(outside("notes.narv"), "just some text, not a database at all..........................");
  EXPECT_THROW(library->import(outside("notes.narv")), StoreError);
  auto newer = foreign_pond("newer.narv", {});
  SQLite::Database(newer, SQLite::OPEN_READWRITE).exec("INSERT INTO grdb_migrations VALUES ('v99')");
  try {
    library->import(newer);
    ADD_FAILURE() << "imported a newer pond";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Newer);
  }
  try {
    library->import(outside("missing.narv"));
    ADD_FAILURE() << "imported a missing file";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Invalid path: No such file or directory (os error 2)");
  }
  expect_only_list_in_root();
  EXPECT_TRUE(PondLibrary::open(root())->ponds().empty());
}

// What is wrong with a file that is no pond is said as such, and nothing waits on a FIFO.
TEST_F(PondLibraryTest, ImportSaysWhyAFileIsNoPondAndLeavesNoCopy) {
  auto library = PondLibrary::open(root());
  library->save();
  write_text(outside("empty.narv"), "");
  SQLite::Database(outside("other.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x)");
  ASSERT_EQ(::mkfifo(outside("pipe.narv").c_str(), 0600), 0);
  fs::create_directory(outside("folder.narv"));
  const std::pair<const char*, const char*> cases[] = {
      {"empty.narv", "The file is empty, so it isn't a pond file and wasn't imported."},
      {"other.db", "The file isn't a pond file, so it wasn't imported."},
      {"pipe.narv", "Invalid path: Not a regular file"},
      {"folder.narv", "Invalid path: Is a directory (os error 21)"},
  };
  for (const auto& [name, sentence] : cases) {
    SCOPED_TRACE(name);
    try {
      library->import(outside(name));
      ADD_FAILURE() << "imported";
    } catch (const StoreError& e) {
      EXPECT_STREQ(e.what(), sentence);
    }
    expect_only_list_in_root();
  }
}

TEST_F(PondLibraryTest, RelocateRewritesPathsAndAddsTheFolderOnce) {
  auto library = PondLibrary::open(root());
  auto info = library->import(foreign_pond("moved.narv", {}, {"/old/docs/a.txt", "/old/docs/sub/b.txt", "/other/c.txt"}));
  EXPECT_EQ(library->relocate(info.id, "/old/docs/", "/new/place"), 2);
  EXPECT_EQ(library->pond(info.id)->folders, std::vector<fs::path>{"/new/place"});
  EXPECT_EQ(library->relocate(info.id, "/other", "/new//place/"), 1);
  EXPECT_EQ(library->pond(info.id)->folders, std::vector<fs::path>{"/new/place"});
  EXPECT_EQ(PondLibrary::open(root())->pond(info.id)->folders, std::vector<fs::path>{"/new/place"});

  auto paths = library->store(info)->documents();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].path, "/new/place/a.txt");

  auto before = file_bytes(root() / "ponds.json");
  EXPECT_EQ(library->relocate(platform::Uuid::random(), "/new/place", "/x"), 0);
  EXPECT_EQ(file_bytes(root() / "ponds.json"), before);
}

}  // namespace
}  // namespace narv::graph
