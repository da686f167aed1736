#include <sys/stat.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <latch>
#include <set>
#include <thread>

#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/schema.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/testing/wait_limit.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
namespace fs = std::filesystem;
using testing::file_bytes;
using testing::mode_of;
using testing::TempFolder;
using testing::write_text;

// The refusal of a file whose schema holds what `found` says.
std::string refused_for(const std::string& found) { return "The pond file " + found + ", so it wasn't imported."; }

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

  // A pond file written by the sqlite3 shell: this program's first `count` migrations, with
  // `from` replaced by `to` in their text, and their identifiers recorded; then `extra`.
  fs::path shell_pond(const std::string& file, std::size_t count, const std::string& from = {},
                      const std::string& to = {}, const std::string& extra = {}) {
    std::string script = "CREATE TABLE grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY);\n";
    auto migrations = schema::migrations();
    for (std::size_t i = 0; i < count; ++i)
      script += migrations[i].script + "INSERT INTO grdb_migrations VALUES ('" + migrations[i].identifier + "');\n";
    if (!from.empty()) {
      auto at = script.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) script.replace(at, from.size(), to);
    }
    script += extra + "\n";
    auto path = outside(file);
    auto out = process::run("/usr/bin/sqlite3", {"-bail", path.string()},
                            {.time_limit = narv::testing::kWaitLimit, .input = script});
    EXPECT_EQ(out.exit_status, 0) << file << ": " << out.err;
    return path;
  }

  // The import of `source` fails with `sentence`, and leaves nothing in the ponds folder but the list.
  void expect_refused(PondLibrary& library, const fs::path& source, const std::string& sentence) {
    try {
      library.import(source);
      ADD_FAILURE() << "imported";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
    expect_only_list_in_root();
  }

  void expect_only_list_in_root() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename() != platform::stored_file::kLockName) names.push_back(entry.path().filename());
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

// A pond on read-only media (a file the user may not write, in a folder they may not write) is
// only read: it imports, and nothing appears beside it, whichever journal its file names.
TEST_F(PondLibraryTest, ImportReadsTheSourceAndWritesNothingBesideIt) {
  auto library = PondLibrary::open(root());
  for (const char* journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    const auto media = outside(std::string("media-") + journal);
    fs::create_directory(media);
    const auto source = media / "Backup.narv";
    {
      auto made = PondStore::prepare(open_connection(source, Access::ReadWrite));
      made->set_meta("name", std::string("Kept ") + journal);
    }
    SQLite::Database(source, SQLite::OPEN_READWRITE).exec(std::string("PRAGMA journal_mode = ") + journal);
    ASSERT_EQ(::chmod(source.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(media.c_str(), 0555), 0);
    const auto before = file_bytes(source);

    auto info = library->import(source);
    EXPECT_EQ(info.name, std::string("Kept ") + journal);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(media)) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Backup.narv"});
    EXPECT_EQ(file_bytes(source), before);
    ASSERT_EQ(::chmod(media.c_str(), 0755), 0);
  }
  // Only the ponds' own files: the list, and each pond's database (open, with its companions).
  std::set<std::string> databases;
  for (const auto& pond : library->ponds()) databases.insert(library->database_path(pond.id).filename());
  for (const auto& entry : fs::directory_iterator(root())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "ponds.json" || name == platform::stored_file::kLockName ||
                databases.count(name.substr(0, name.find('-', 36))))
        << name;
  }
  EXPECT_EQ(databases.size(), 2u);
}

TEST_F(PondLibraryTest, ImportRefusesFilesWithCodeOfTheirOwnAndLeavesNoCopy) {
  auto library = PondLibrary::open(root());
  library->save();
  struct Case {
    const char* name;
    std::string sql;
    std::string found;
  };
  const Case cases[] = {
      {"extra trigger", "CREATE TRIGGER meta_spy AFTER INSERT ON meta BEGIN DELETE FROM documents; END",
       "holds a trigger named \"meta_spy\" that File Narvalet doesn't make"},
      {"changed trigger",
       "DROP TRIGGER chunks_ad; CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN DELETE FROM meta; END",
       "holds a trigger named \"chunks_ad\" that differs from File Narvalet's"},
      {"view", "CREATE VIEW everything AS SELECT * FROM documents",
       "holds a view named \"everything\" that File Narvalet doesn't make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = foreign_pond(std::string(c.name) + ".narv", {{"name", c.name}});
    SQLite::Database(source, SQLite::OPEN_READWRITE).exec(c.sql);
    expect_refused(*library, source, refused_for(c.found));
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

// Whatever a file's schema holds beyond this program's own layout runs at every write or shapes
// every search (an index over an expression, a constraint, a default, a tokenizer), so the
// import compares each object of the schema with the program's own, token by token.
TEST_F(PondLibraryTest, ImportRefusesEverySchemaThisProgramDoesNotMake) {
  auto library = PondLibrary::open(root());
  library->save();
  const std::size_t all = schema::migrations().size();
  struct Case {
    const char* name;
    std::string from, to, extra, found;
  };
  const std::string documents = "a table named \"documents\"", chunks = "a table named \"chunks\"",
                    full_text = "a table named \"chunks_fts\"", differs = " that differs from File Narvalet's",
                    extra = " that File Narvalet doesn't make";
  // clang-format off
  const Case cases[] = {
      {"check constraint", "path TEXT NOT NULL UNIQUE,", "path TEXT NOT NULL UNIQUE CHECK (path NOT LIKE '%tax%'),", "",
       "holds " + documents + differs},
      {"expression index", "", "", "CREATE INDEX documents_shouted ON documents (upper(path) || title);",
       "holds an index named \"documents_shouted\"" + extra},
      {"partial index", "", "", "CREATE INDEX chunks_late ON chunks (page) WHERE page > 100;",
       "holds an index named \"chunks_late\"" + extra},
      {"generated column", "", "", "ALTER TABLE chunks ADD COLUMN shouted TEXT GENERATED ALWAYS AS (upper(text)) VIRTUAL;",
       "holds " + chunks + differs},
      {"default expression", "DEFAULT 'ready'", "DEFAULT (hex(randomblob(8)))", "", "holds " + documents + differs},
      {"full text content elsewhere", "content='chunks'", "content='documents'", "", "holds " + full_text + differs},
      {"unknown tokenizer", "", "",
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = replace(sql, 'porter unicode61', 'narvless') WHERE name = 'chunks_fts';",
       "holds " + full_text + differs},
      {"trigger differing inside a literal", "", "",
       "DROP TRIGGER chunks_ad; CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN "
       "INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('del ete', old.id, old.text); END;",
       "holds a trigger named \"chunks_ad\"" + differs},
      {"full text ranking setting", "", "", "INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('rank', 'bm25(10.0)');",
       "holds full-text index settings that File Narvalet doesn't make"},
      {"statistics table of another shape", "", "",
       "CREATE TABLE stand_in (tbl, idx, stat, spare); PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET name = 'sqlite_stat1', tbl_name = 'sqlite_stat1', "
       "sql = 'CREATE TABLE sqlite_stat1(tbl,idx,stat,spare)' WHERE name = 'stand_in';",
       "holds a table named \"sqlite_stat1\"" + extra},
      {"table of its own", "", "", "CREATE TABLE notes (x);", "holds a table named \"notes\"" + extra},
      {"index dropped", "", "", "DROP INDEX relations_chunk;",
       "lacks an index named \"relations_chunk\" that File Narvalet makes"},
      {"first migration unrecorded", "", "", "DELETE FROM grdb_migrations WHERE identifier = 'v1';",
       "records versions that File Narvalet doesn't make"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(*library, shell_pond(std::string(c.name) + ".narv", all, c.from, c.to, c.extra),
                   refused_for(c.found));
  }
  EXPECT_TRUE(PondLibrary::open(root())->ponds().empty());
}

// The statistics that SQLite's ANALYZE keeps (its sqlite_stat1 table, and sqlite_stat4 where
// SQLite is built with it) are the database engine's own: such a pond imports.
TEST_F(PondLibraryTest, ImportTakesAPondWithSQLitesStatistics) {
  auto library = PondLibrary::open(root());
  const std::size_t all = schema::migrations().size();
  // This SQLite may make no sqlite_stat4 of its own: one is put in as another build makes it.
  const std::string stat4 =
      "CREATE TABLE stand_in (tbl, idx, neq, nlt, ndlt, sample); PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET name = 'sqlite_stat4', tbl_name = 'sqlite_stat4', "
      "sql = 'CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)' WHERE name = 'stand_in';";
  const std::pair<const char*, std::string> cases[] = {
      {"analyzed", "INSERT INTO meta VALUES ('name', 'analyzed'); ANALYZE;"},
      {"analyzed elsewhere", "INSERT INTO meta VALUES ('name', 'analyzed elsewhere'); ANALYZE;" + stat4},
  };
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    auto source = shell_pond(std::string(name) + ".narv", all, "", "", extra);
    EXPECT_TRUE(SQLite::Database(source).tableExists("sqlite_stat1"));
    EXPECT_EQ(library->import(source).name, name);
  }
}

// A file of every earlier version (and of this one) written by another program than this one is
// taken, and migrated to the newest layout.
TEST_F(PondLibraryTest, ImportTakesAFileOfEveryVersionAndMigratesIt) {
  auto library = PondLibrary::open(root());
  const auto migrations = schema::migrations();
  for (std::size_t count = 1; count <= migrations.size(); ++count) {
    SCOPED_TRACE(migrations[count - 1].identifier);
    auto source = shell_pond(migrations[count - 1].identifier + ".narv", count, "", "",
                             "INSERT INTO meta VALUES ('name', 'Shell " + migrations[count - 1].identifier + "');");
    auto info = library->import(source);
    EXPECT_EQ(info.name, "Shell " + migrations[count - 1].identifier);
    auto copy = open_connection(library->database_path(info.id), Access::ReadOnly);
    EXPECT_EQ(schema::applied(copy).size(), migrations.size());
    EXPECT_TRUE(schema::own_layout(copy));
  }
  EXPECT_EQ(PondLibrary::open(root())->ponds().size(), migrations.size());
}

// The vectors' stored codes of a file from elsewhere are not trusted: codes that lie about their
// vectors would leave the nearest passages out of searches. The import makes them anew.
TEST_F(PondLibraryTest, AnImportedPondsVectorCodesAreMadeAnewFromItsVectors) {
  auto source = outside("lying.narv");
  {
    auto store = PondStore::prepare(open_connection(source, Access::ReadWrite));
    store->save(testing::document("/a/x.txt"),
                {testing::chunk(0, "a", testing::axis(0)), testing::chunk(1, "b", testing::axis(1)),
                 testing::chunk(2, "c", testing::axis(2))});
  }
  // The first and last passages' codes traded: the counts still add up.
  SQLite::Database(source, SQLite::OPEN_READWRITE)
      .exec(
          "UPDATE vector_blocks SET chunks = CAST(substr(chunks, 17, 8) || substr(chunks, 9, 8) || substr(chunks, 1, 8) "
          "AS BLOB)");
  const auto along_first = testing::axis(0);
  const auto lied = PondStore::open_read_only(source)->nearest(along_first, 1);
  ASSERT_EQ(lied.size(), 1u);
  ASSERT_NE(lied[0].chunk_id, 1) << "the codes as written don't lie";

  auto library = PondLibrary::open(root());
  auto store = library->store(library->import(source));
  EXPECT_EQ(store->nearest(along_first, 1), (std::vector<Similarity>{{1, 1.0f}}));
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
    expect_refused(*library, outside(name), sentence);
  }
}

TEST_F(PondLibraryTest, RelocateRewritesPathsAndAddsTheFolderOnce) {
  auto library = PondLibrary::open(root());
  auto info = library->import(
      foreign_pond("moved.narv", {}, {"/old/docs/a.txt", "/old/docs/sub/b.txt", "/other/c.txt"}));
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
