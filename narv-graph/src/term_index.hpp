#pragma once
// What the full-text search reads from `chunks_fts` term by term, kept between queries while
// the index stays as it was: the row count and token total, every row's size, and for each
// query term the rows holding it. FTS5 keeps no count of the rows a term is in, so without
// these a question's common words would cost a walk of their whole lists every time.
//
// Used under the store's connection lock, inside a read transaction.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fts_tokens.hpp"
#include "narv/graph/connection.hpp"

namespace narv::graph::fts {

// FTS5's bm25 with its default parameters: a term's weight, and its share of a row's score
// (the score is minus the sum of the shares of the query's terms, taken in query order).
inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;
inline constexpr double kFloorWeight = 1e-6;  // a term in half the rows or more
double bm25_weight(std::int64_t rows, std::int64_t hits);
double bm25_share(double weight, double instances, double length, double average_length);

// The rows holding a term (by their slot in RowSizes, ascending) with the term's share of each
// row's score.
struct Postings {
  std::vector<std::uint32_t> slots;
  std::vector<double> shares;
};

struct TermRows {
  double weight = kFloorWeight;
  std::shared_ptr<const Postings> postings;  // none for a term in half the rows or more
};

inline constexpr const char* kDataRecordQuery = "SELECT block FROM chunks_fts_data WHERE id = ?1";

// Each row's size in tokens, as the index records it.
class RowSizes {
 public:
  // Rows are numbered 0 .. slots() - 1 for arrays kept alongside.
  std::size_t slots() const { return dense_ ? sizes_.size() : rows_.size(); }
  // The row's number, or none when the index records no size for it.
  std::optional<std::size_t> slot(std::int64_t row) const;
  // The size at a slot; throws StoreError when its record is damaged.
  int size(std::size_t slot) const;
  std::int64_t row(std::size_t slot) const { return dense_ ? first_ + static_cast<std::int64_t>(slot) : rows_[slot]; }
  // Reads them all.
  void load(sqlite3* db);

 private:
  static constexpr int kAbsent = -1, kDamaged = -2;
  bool dense_ = true;
  std::int64_t first_ = 0;
  std::vector<std::int64_t> rows_;  // when sparse
  std::vector<int> sizes_;
};

// A statement run for every query, prepared once and lent reset: the loan resets it again as it
// ends, so that none holds a read open past its use.
class KeptStatement {
 public:
  explicit KeptStatement(const char* text) : text_(text) {}
  class Loan {
   public:
    explicit Loan(sqlite3_stmt* statement) : statement_(statement) {}
    ~Loan() {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    sqlite3_stmt* get() const { return statement_; }

   private:
    sqlite3_stmt* statement_;
  };
  // Throws StoreError when the statement cannot be prepared.
  Loan lend(sqlite3* db);

 private:
  const char* text_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement_{nullptr, sqlite3_finalize};
};

// The rows matching a full-text expression with the instances in each, up to `most`.
struct Matches {
  std::int64_t most = 0;
  bool more = false;  // more rows than `most` match
  std::vector<std::int64_t> rows;
  std::vector<int> instances;
};

// The sizes of a file's rows as a connection of its own read them, with the records they were
// read with, so that a store opening the file reads them beside its vectors and its first
// question finds them read.
struct ReadSizes {
  std::string structure, averages;
  RowSizes sizes;
};
// None when the file can't be read so (the first question then reads the sizes itself).
std::optional<ReadSizes> read_sizes(const std::string& file, Access access);

class TermIndex {
 public:
  // `read`, when given, serves as the sizes while the index is still as they were read.
  explicit TermIndex(sqlite3* db, std::optional<ReadSizes> read = std::nullopt);  // throws StoreError
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;

  // Forgets what it holds when the index changed since it was read (a commit of any connection
  // rewrites its structure record). Call at the start of each query's transaction.
  void refresh();

  std::int64_t rows() const { return rows_; }
  std::int64_t tokens() const { return tokens_; }
  const RowSizes& sizes();
  // The rows holding a one-token query term and its weight: `token` as the tokenizer gave it,
  // `term` the letters and digits it came from. Throws StoreError when a row it is in has no
  // size recorded (FTS5 fails such a query too).
  TermRows term(const std::string& token, std::string_view term);
  // The same with the rows of a term in half the rows or more too, whose walk a query of such
  // terms alone cannot spare; kept as the others are.
  TermRows all_rows(const std::string& token, std::string_view term);
  Tokenizer& tokenizer() { return tokenizer_; }
  // "SELECT text FROM chunks WHERE id = ?1", kept for the rankings and snippets made here.
  KeptStatement::Loan text_of() { return text_of_.lend(db_); }

  // Room for one query's sums, one per slot of sizes(), kept between queries so that a query
  // allocates nothing in proportion to the pond. Every sum is 0 between queries.
  struct Scratch {
    std::vector<double> sums;
    std::vector<std::size_t> touched;  // the slots whose sum is not 0
    std::vector<double> values;
  };
  Scratch& scratch();

  // The postings kept between queries at most (12 bytes each): a few times the rows, enough
  // for the common words of many questions.
  std::size_t most_postings() const { return 4 * static_cast<std::size_t>(rows_) + 100'000; }

 private:
  struct Kept {
    TermRows rows;
    std::uint64_t used = 0;
  };
  void keep(const std::string& token, const TermRows& rows);
  // One record of `chunks_fts_data`, empty when missing.
  std::string data_record(std::int64_t id);
  // How many rows match a full-text expression, counting no further than `most`.
  std::int64_t matching_count(const std::string& expression, std::int64_t most);
  // The rows matching a full-text expression with their instances, up to `most`: none when
  // there are more.
  std::optional<Matches> matching_rows(const std::string& expression, std::int64_t most);
  std::shared_ptr<const Postings> postings_of(const Matches& matches, double weight);

  sqlite3* db_;
  Tokenizer tokenizer_;
  KeptStatement record_{kDataRecordQuery};
  KeptStatement count_{"SELECT count(*) FROM (SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 LIMIT ?2)"};
  KeptStatement collect_{"SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1 AND narv_collect(chunks_fts, ?2)"};
  KeptStatement text_of_{"SELECT text FROM chunks WHERE id = ?1"};
  std::string structure_, averages_;  // the records the figures below were read with
  std::int64_t rows_ = 0, tokens_ = 0;
  std::optional<RowSizes> sizes_;
  std::optional<ReadSizes> read_;  // until the first refresh
  Scratch scratch_;
  std::map<std::string, Kept, std::less<>> terms_;
  std::size_t kept_postings_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace narv::graph::fts
