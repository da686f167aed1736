#include "term_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <SQLiteCpp/Database.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/store_error.hpp"

namespace narv::graph::fts {
namespace {

using Prepared = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

[[noreturn]] void fail(sqlite3* db) { throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

[[noreturn]] void damaged() { throw StoreError::engine("database disk image is malformed", SQLITE_CORRUPT_VTAB); }

Prepared prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db, text, -1, &raw, nullptr);
  Prepared statement(raw, sqlite3_finalize);
  if (code != SQLITE_OK) fail(db);
  return statement;
}

// SQLite's variable-length integer, as FTS5 writes its records; none past the end.
std::optional<std::uint64_t> varint(const unsigned char*& at, const unsigned char* end) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == end) return std::nullopt;
    unsigned char byte = *at++;
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return value;
  }
  return value;
}

constexpr const char* kMatchesPointer = "narv-matches";

// narv_collect(chunks_fts, matches): adds the row and its instances of the query's phrases to
// the matches bound to the statement, and gives 0, so that the rows go by inside FTS5 and the
// statement's one answer is a count: the walk costs no step of the statement per row.
void collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int values,
                 sqlite3_value** args) {
  auto* matches = values == 1 ? static_cast<Matches*>(sqlite3_value_pointer(args[0], kMatchesPointer)) : nullptr;
  if (!matches) return sqlite3_result_error(context, "narv_collect needs its matches", -1);
  if (static_cast<std::int64_t>(matches->rows.size()) == matches->most) {
    matches->more = true;
  } else {
    int n = 0;
    int code = api->xInstCount(fts, &n);
    if (code != SQLITE_OK) return sqlite3_result_error_code(context, code);
    matches->rows.push_back(api->xRowid(fts));
    matches->instances.push_back(n);
  }
  sqlite3_result_int(context, 0);
}

}  // namespace

KeptStatement::Loan KeptStatement::lend(sqlite3* db) {
  if (!statement_) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v3(db, text_, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement_.reset(raw);
    if (code != SQLITE_OK) fail(db);
  }
  return Loan(statement_.get());
}

namespace {

// The record `id` of `chunks_fts_data` by `query` (kDataRecordQuery on `db`), empty when missing.
std::string data_record_by(sqlite3* db, sqlite3_stmt* query, std::int64_t id) {
  sqlite3_bind_int64(query, 1, id);
  int step = sqlite3_step(query);
  if (step == SQLITE_DONE) return {};
  if (step != SQLITE_ROW) fail(db);
  auto* bytes = static_cast<const char*>(sqlite3_column_blob(query, 0));
  std::string out(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(query, 0)));
  sqlite3_reset(query);
  return out;
}

// The records that say which state of the index the figures were read in (see refresh).
constexpr std::int64_t kStructureRecord = 10, kAveragesRecord = 1;

}  // namespace

std::string TermIndex::data_record(std::int64_t id) {
  auto query = record_.lend(db_);
  return data_record_by(db_, query.get(), id);
}

std::int64_t TermIndex::matching_count(const std::string& expression, std::int64_t most) {
  auto query = count_.lend(db_);
  sqlite3_bind_text(query.get(), 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
  sqlite3_bind_int64(query.get(), 2, most);
  if (sqlite3_step(query.get()) != SQLITE_ROW) fail(db_);
  return sqlite3_column_int64(query.get(), 0);
}

std::optional<Matches> TermIndex::matching_rows(const std::string& expression, std::int64_t most) {
  auto query = collect_.lend(db_);
  Matches out;
  out.most = most;
  sqlite3_bind_text(query.get(), 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
  sqlite3_bind_pointer(query.get(), 2, &out, kMatchesPointer, nullptr);
  if (sqlite3_step(query.get()) != SQLITE_ROW) fail(db_);
  if (out.more) return std::nullopt;
  return out;
}

// As FTS5 computes them, operation for operation, so every score is the same double.
double bm25_weight(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                        (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? kFloorWeight : idf;
}

double bm25_share(double weight, double instances, double length, double average_length) {
  return weight * ((instances * (kK1 + 1.0)) / (instances + kK1 * (1 - kB + kB * length / average_length)));
}

std::optional<std::size_t> RowSizes::slot(std::int64_t row) const {
  if (dense_) {
    if (row < first_ || row - first_ >= static_cast<std::int64_t>(sizes_.size())) return std::nullopt;
    auto at = static_cast<std::size_t>(row - first_);
    if (sizes_[at] == kAbsent) return std::nullopt;
    return at;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row);
  if (it == rows_.end() || *it != row) return std::nullopt;
  return static_cast<std::size_t>(it - rows_.begin());
}

int RowSizes::size(std::size_t slot) const {
  if (sizes_[slot] == kDamaged) damaged();
  return sizes_[slot];
}

void RowSizes::load(sqlite3* db) {
  auto query = prepare(db, "SELECT id, sz FROM chunks_fts_docsize ORDER BY id");
  std::vector<std::int64_t> rows;
  std::vector<int> sizes;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    rows.push_back(sqlite3_column_int64(query.get(), 0));
    // One size per column, and nothing after it; the table has one column.
    auto* at = static_cast<const unsigned char*>(sqlite3_column_blob(query.get(), 1));
    auto* end = at + sqlite3_column_bytes(query.get(), 1);
    auto size = at ? varint(at, end) : std::nullopt;
    sizes.push_back(size && at == end ? static_cast<int>(static_cast<std::uint32_t>(*size)) : kDamaged);
  }
  if (step != SQLITE_DONE) fail(db);
  // Passages are numbered in the order they were saved, with gaps where some were removed: an
  // array over the whole range, unless the gaps outweigh the rows.
  dense_ = rows.empty() || static_cast<std::uint64_t>(rows.back() - rows.front()) < 2 * rows.size() + 4096;
  if (!dense_) {
    rows_ = std::move(rows);
    sizes_ = std::move(sizes);
    return;
  }
  first_ = rows.empty() ? 0 : rows.front();
  sizes_.assign(rows.empty() ? 0 : static_cast<std::size_t>(rows.back() - first_ + 1), kAbsent);
  for (std::size_t i = 0; i < rows.size(); ++i) sizes_[static_cast<std::size_t>(rows[i] - first_)] = sizes[i];
}

std::optional<ReadSizes> read_sizes(const std::string& file, Access access) {
  if (file.empty()) return std::nullopt;
  try {
    auto connection = open_connection(file, access);
    connection.setBusyTimeout(kBusyTimeoutMs);
    sqlite3* db = connection.getHandle();
    // One snapshot for the records and the sizes.
    connection.exec("BEGIN");
    ReadSizes out;
    auto record = prepare(db, kDataRecordQuery);
    out.structure = data_record_by(db, record.get(), kStructureRecord);
    out.averages = data_record_by(db, record.get(), kAveragesRecord);
    out.sizes.load(db);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TermIndex::TermIndex(sqlite3* db, std::optional<ReadSizes> read) : db_(db), tokenizer_(db), read_(std::move(read)) {
  auto* api = interface_of(db);
  int created = api->xCreateFunction(api, "narv_collect", nullptr, collect_row, nullptr);
  if (created != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(created), created);
}

void TermIndex::refresh() {
  // The structure record (the index's segments, with a count of its writes) changes with
  // every commit that changes the index; the averages record with every row added or taken.
  auto structure = data_record(kStructureRecord);
  auto averages = data_record(kAveragesRecord);
  if (structure == structure_ && averages == averages_ && !structure.empty()) return;
  structure_ = std::move(structure);
  averages_ = std::move(averages);
  sizes_.reset();
  if (read_ && read_->structure == structure_ && read_->averages == averages_) sizes_ = std::move(read_->sizes);
  read_.reset();
  terms_.clear();
  kept_postings_ = 0;
  // The row count, then the tokens of each column; absent, both 0.
  auto* at = reinterpret_cast<const unsigned char*>(averages_.data());
  auto* end = at + averages_.size();
  auto rows = varint(at, end);
  auto tokens = rows ? varint(at, end) : std::nullopt;
  rows_ = static_cast<std::int64_t>(rows.value_or(0));
  tokens_ = static_cast<std::int64_t>(tokens.value_or(0));
}

const RowSizes& TermIndex::sizes() {
  if (!sizes_) {
    RowSizes loaded;
    loaded.load(db_);
    sizes_ = std::move(loaded);
  }
  return *sizes_;
}

TermIndex::Scratch& TermIndex::scratch() {
  auto slots = sizes().slots();
  if (scratch_.sums.size() != slots) {
    scratch_.sums.assign(slots, 0.0);
    scratch_.touched.clear();
    scratch_.touched.reserve(slots);
    scratch_.values.reserve(slots);
  }
  return scratch_;
}

TermRows TermIndex::term(const std::string& token, std::string_view term) {
  if (auto kept = terms_.find(token); kept != terms_.end()) {
    kept->second.used = ++clock_;
    return kept->second.rows;
  }
  // In half the rows or more once that many are seen; the word as written first, which spares
  // the merge of every longer word it begins (the common words of a question begin many).
  const std::int64_t half = (rows_ + 1) / 2;
  TermRows found;
  std::string quoted = "\"" + std::string(term) + "\"";
  if (matching_count(quoted, half) < half) {
    if (auto matches = matching_rows(quoted + "*", half - 1)) {
      found.weight = bm25_weight(rows_, static_cast<std::int64_t>(matches->rows.size()));
      if (found.weight != kFloorWeight) found.postings = postings_of(*matches, found.weight);
    }
  }
  keep(token, found);
  return found;
}

TermRows TermIndex::all_rows(const std::string& token, std::string_view word) {
  auto found = term(token, word);
  if (found.postings) return found;
  auto matches = matching_rows("\"" + std::string(word) + "\"*", std::numeric_limits<std::int64_t>::max());
  found.weight = bm25_weight(rows_, static_cast<std::int64_t>(matches->rows.size()));
  found.postings = postings_of(*matches, found.weight);
  keep(token, found);
  return found;
}

std::shared_ptr<const Postings> TermIndex::postings_of(const Matches& matches, double weight) {
  const auto& by_row = sizes();
  const double average = static_cast<double>(tokens_) / static_cast<double>(rows_);
  auto postings = std::make_shared<Postings>();
  postings->slots.reserve(matches.rows.size());
  postings->shares.reserve(matches.rows.size());
  for (std::size_t i = 0; i < matches.rows.size(); ++i) {
    auto slot = by_row.slot(matches.rows[i]);
    if (!slot) damaged();
    postings->slots.push_back(static_cast<std::uint32_t>(*slot));
    postings->shares.push_back(bm25_share(weight, matches.instances[i], by_row.size(*slot), average));
  }
  return postings;
}

void TermIndex::keep(const std::string& token, const TermRows& rows) {
  std::size_t size = rows.postings ? rows.postings->slots.size() : 0;
  if (size > most_postings()) return;
  while (kept_postings_ + size > most_postings()) {
    auto oldest = std::min_element(terms_.begin(), terms_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept_postings_ -= oldest->second.rows.postings ? oldest->second.rows.postings->slots.size() : 0;
    terms_.erase(oldest);
  }
  if (auto kept = terms_.find(token); kept != terms_.end()) {
    kept_postings_ -= kept->second.rows.postings ? kept->second.rows.postings->slots.size() : 0;
    terms_.erase(kept);
  }
  terms_[token] = {rows, ++clock_};
  kept_postings_ += size;
}

}  // namespace narv::graph::fts
