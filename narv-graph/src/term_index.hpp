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

namespace narv::graph::fts {

// The rows holding a term, ascending, with its instances in each.
struct Postings {
  std::vector<std::int64_t> rows;
  std::vector<std::uint32_t> counts;
};

struct TermRows {
  bool common = false;  // in half the rows or more: bm25's floor, whatever the exact count
  std::int64_t hits = 0;  // the rows holding it, when not common
  std::shared_ptr<const Postings> postings;  // when not common
};

// Each row's size in tokens, as the index records it.
class RowSizes {
 public:
  // Rows are numbered 0 .. slots() - 1 for arrays kept alongside.
  std::size_t slots() const { return dense_ ? sizes_.size() : rows_.size(); }
  // The row's number, or none when the index records no size for it.
  std::optional<std::size_t> slot(std::int64_t row) const;
  // The size at a slot; throws StoreError when its record is damaged.
  int size(std::size_t slot) const;
  // Reads them all.
  void load(sqlite3* db);

 private:
  static constexpr int kAbsent = -1, kDamaged = -2;
  bool dense_ = true;
  std::int64_t first_ = 0;
  std::vector<std::int64_t> rows_;  // when sparse
  std::vector<int> sizes_;
};

class TermIndex {
 public:
  explicit TermIndex(sqlite3* db);  // throws StoreError
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;

  // Forgets what it holds when the index changed since it was read (a commit of any connection
  // rewrites its structure record). Call at the start of each query's transaction.
  void refresh();

  std::int64_t rows() const { return rows_; }
  std::int64_t tokens() const { return tokens_; }
  const RowSizes& sizes();
  // The rows holding a one-token query term: `token` as the tokenizer gave it, `term` the
  // letters and digits it came from.
  TermRows term(const std::string& token, std::string_view term);
  Tokenizer& tokenizer() { return tokenizer_; }

  // The postings kept between queries at most.
  static constexpr std::size_t kMostPostings = 1'000'000;

 private:
  struct Kept {
    TermRows rows;
    std::uint64_t used = 0;
  };
  void keep(const std::string& token, const TermRows& rows);

  sqlite3* db_;
  Tokenizer tokenizer_;
  std::string structure_, averages_;  // the records the figures below were read with
  std::int64_t rows_ = 0, tokens_ = 0;
  std::optional<RowSizes> sizes_;
  std::map<std::string, Kept, std::less<>> terms_;
  std::size_t kept_postings_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace narv::graph::fts
