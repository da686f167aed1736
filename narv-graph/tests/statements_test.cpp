// Statements kept prepared for the graph's writes: each loan hands over a statement as new,
// and leaves nothing open behind it.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "narv/testing/temp_dir.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

// A loan ended after one row of three, its value still bound: the next loan of the same text
// is the same statement, run from its start with nothing bound, and no read of the first stays
// open (a reader's open read would keep another connection from emptying the log).
TEST(Statements, ALoanEndsWithItsStatementResetAndItsValuesCleared) {
  narv::testing::TempDir folder;
  const auto file = (folder.path() / "kept.db").string();
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  sql::Statements statements(db);
  constexpr const char* kFrom = "SELECT x FROM t WHERE ?1 IS NULL OR x >= ?1 ORDER BY x";

  const SQLite::Statement* first = nullptr;
  {
    auto from = statements.lend(kFrom);
    from->bind(1, 2);
    ASSERT_TRUE(from->executeStep());
    EXPECT_EQ(from->getColumn(0).getInt(), 2);
    first = &*from;
  }

  SQLite::Database other(file, SQLite::OPEN_READWRITE);
  other.exec("INSERT INTO t VALUES (4)");
  SQLite::Statement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.executeStep());
  EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0);  // not held back by a reader

  auto again = statements.lend(kFrom);
  EXPECT_EQ(&*again, first);
  std::vector<int> seen;
  while (again->executeStep()) seen.push_back(again->getColumn(0).getInt());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace narv::graph
