// A pass and the pond file outside it: killed at any moment, a pass leaves a sound pond that
// the next pass completes; while a pass writes, other processes (a reader of ours and the
// sqlite3 tool) read a whole pond; and a pass leaves the file alone holding the whole pond.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "narv/ingest/graph_extractor.hpp"
#include "narv/platform/process.hpp"
#include "pass_fakes.hpp"

extern char** environ;

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassVariable = "NARV_TEST_PASS";      // "pond:folder": run a pass, telling each step on fd 3
constexpr const char* kReaderVariable = "NARV_TEST_READER";  // "pond:documents": read the pond, check it whole
constexpr int kTellFd = 3;
constexpr int kFiles = 24;

std::string passage(int file, int n) {
  return fmt::format(
      "Report {} part {}: Dana Reyes met Alice Martin of Acme Limited in London about the harbour "
      "survey and the budget of project {}.",
      file, n, file * 7 + n);
}

void write_corpus(const fs::path& folder) {
  fs::create_directories(folder);
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    // Passages long enough that the chunker makes several of each file.
    for (int n = 0; n < 3 + f % 4; ++n) text += passage(f, n) + std::string(1500, ' ') + "\n\n";
    std::ofstream(folder / fmt::format("n{:02}.txt", f)) << text;
  }
}

std::shared_ptr<PondIngestor> ingestor_for(std::shared_ptr<graph::PondStore> store) {
  IngestorParts parts;
  parts.store = std::move(store);
  parts.first = std::make_shared<testing::TextParser>();
  parts.embedder = std::make_shared<testing::FakeEmbedder>();
  parts.extractor = std::make_shared<RulesExtractor>();
  parts.read_ahead = 2;
  return std::make_shared<PondIngestor>(std::move(parts));
}

std::pair<std::string, std::string> split(const char* given) {
  std::string text = given;
  auto colon = text.rfind(':');
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Run only as a child of the tests below.
TEST(PassChild, RunsAPassTellingEachStep) {
  const char* given = std::getenv(kPassVariable);
  if (!given) GTEST_SKIP() << "only run as a child";
  auto [pond, folder] = split(given);
  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  auto ingestor = ingestor_for(store);
  // A byte for every file saved and every document put in the graph.
  ingestor->set_listener([last = std::pair<std::size_t, std::size_t>{}](const IngestProgress& p) mutable {
    std::pair now{p.done, p.graph_done};
    if (now != last && (now.first || now.second)) (void)!::write(kTellFd, "x", 1);
    last = now;
  });
  ingestor->sync({folder});
}

TEST(PassReaderChild, FindsAWholePond) {
  const char* given = std::getenv(kReaderVariable);
  if (!given) GTEST_SKIP() << "only run as a child";
  auto [pond, documents] = split(given);
  auto store = graph::PondStore::open_read_only(pond);
  auto counts = store->with_connection([](SQLite::Database& db) {
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    // Every document read is there with its passages and its full-text rows.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM documents d WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE "
                            "c.document_id = d.id)")
                  .getInt64(),
              0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM chunks").getInt64(),
              db.execAndGet("SELECT count(*) FROM chunks_fts_docsize").getInt64());
    return db.execAndGet("SELECT count(*) FROM documents").getInt64();
  });
  EXPECT_GE(counts, std::stoll(documents));
  if (counts > 0) {
    EXPECT_FALSE(store->keyword_search("harbour survey").empty());
  }
}

pid_t spawn_self(const std::string& variable, const std::string& value, int tell) {
  std::vector<std::string> strings;
  for (char** e = environ; *e; ++e) strings.emplace_back(*e);
  strings.push_back(variable + "=" + value);
  std::vector<char*> env;
  for (auto& s : strings) env.push_back(s.data());
  env.push_back(nullptr);
  // Only the child that the variable asks for runs: another child's skip in the shared output
  // would make ctest report this whole test as skipped, whatever it found.
  std::string program = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") +
                       (variable == kPassVariable ? "PassChild.*" : "PassReaderChild.*");
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (tell >= 0) posix_spawn_file_actions_adddup2(&actions, tell, kTellFd);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// The pond's soundness and what it holds: each path with its passages, in order.
std::map<std::string, std::vector<std::string>> check_and_read(const fs::path& pond) {
  SQLite::Database db(pond.string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  db.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM (SELECT 1 FROM chunks GROUP BY document_id, ord HAVING count(*) > 1)")
                .getInt64(),
            0);
  std::map<std::string, std::vector<std::string>> out;
  SQLite::Statement rows(db,
                         "SELECT d.path, c.text FROM documents d JOIN chunks c ON c.document_id = d.id ORDER BY "
                         "d.path, c.ord");
  while (rows.executeStep()) out[rows.getColumn(0).getString()].push_back(rows.getColumn(1).getString());
  return out;
}

TEST(PassCrash, KilledAtAnyMomentLeavesASoundPondThatTheNextPassCompletes) {
  narv::testing::TempDir dir;
  const auto folder = dir.path() / "docs";
  write_corpus(folder);
  const auto pond = dir.path() / "pond.narv";
  // What one pass that nothing stops makes of the folder.
  std::map<std::string, std::vector<std::string>> whole;
  {
    auto store = graph::PondStore::prepare(graph::open_connection(dir.path() / "whole.narv", graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    ingestor_for(store)->sync({folder});
    whole = check_and_read(dir.path() / "whole.narv");
  }
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(kFiles));

  std::mt19937 random(3);
  // Kills until a dozen landed mid-pass: how far a pass gets before its kill depends on how
  // busy the machine is, and a pond completed early would leave the rounds after it nothing to
  // interrupt, so a pass that ended has the next round start again from no pond.
  int killed = 0;
  for (int round = 0; killed < 12 && round < 200; ++round) {
    int tell[2];
    ASSERT_EQ(::pipe2(tell, O_CLOEXEC), 0);
    auto pid = spawn_self(kPassVariable, pond.string() + ":" + folder.string(), tell[1]);
    ::close(tell[1]);
    ASSERT_GT(pid, 0);
    // Some steps in, then at once or a moment later, in the middle of whatever it is doing.
    bool ended = false;
    for (int steps = 1 + static_cast<int>(random() % 4); steps > 0 && !ended; --steps) {
      char byte;
      ended = ::read(tell[0], &byte, 1) != 1;
    }
    for (volatile unsigned spin = random() % 200000; spin > 0;) spin = spin - 1;
    if (!ended) killed += ::kill(pid, SIGKILL) == 0;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(tell[0]);
    auto now = check_and_read(pond);
    for (const auto& [path, passages] : now) EXPECT_EQ(passages, whole.at(path)) << path;
    if (ended)
      for (const char* end : {"", "-wal", "-shm", "-journal"}) fs::remove(pond.string() + end);
  }
  EXPECT_GE(killed, 12);

  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  ingestor_for(store)->sync({folder});
  EXPECT_EQ(check_and_read(pond), whole);
  EXPECT_EQ(store->documents_needing_graph().size(), 0u);
}

TEST(PassReaders, OtherProcessesReadAWholePondWhileAPassWritesAndTheFileAloneAfterIt) {
  narv::testing::TempDir dir;
  const auto folder = dir.path() / "docs";
  write_corpus(folder);
  const auto pond = dir.path() / "pond.narv";
  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  auto ingestor = ingestor_for(store);
  auto sqlite3 = process::find_program("sqlite3");
  auto documents_by_tool = [&](const fs::path& file) {
    auto out = process::run(*sqlite3, {"-readonly", file.string(), "SELECT count(*) FROM documents"});
    EXPECT_EQ(out.exit_status, 0) << out.err;
    return std::stoll(out.out);
  };
  std::vector<std::size_t> read_at;
  // The listener runs on the pass's own task: the pass waits while the readers read.
  ingestor->set_listener([&](const IngestProgress& p) {
    if (p.done == 0 || p.done % 8 != 0 || (!read_at.empty() && read_at.back() == p.done)) return;
    read_at.push_back(p.done);
    // What the pass committed so far (a batch of rows at a time), whole.
    auto pid = spawn_self(kReaderVariable, fmt::format("{}:{}", pond.string(), 0), -1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (sqlite3) {
      EXPECT_LE(documents_by_tool(pond), static_cast<long long>(p.done));
    }
  });
  ingestor->sync({folder});
  EXPECT_EQ(read_at, (std::vector<std::size_t>{8, 16, 24}));

  // The store stays open, yet the file alone (as a copy of it would be) holds every document.
  fs::copy_file(pond, dir.path() / "copy.narv");
  EXPECT_EQ(check_and_read(dir.path() / "copy.narv").size(), static_cast<std::size_t>(kFiles));
  if (sqlite3) {
    EXPECT_EQ(documents_by_tool(dir.path() / "copy.narv"), kFiles);
  }
}

}  // namespace
}  // namespace narv::ingest
