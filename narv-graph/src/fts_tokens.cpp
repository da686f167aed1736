/*
 * Reaches the FTS5 of an open connection and has its tokenizer split text through a C callback.
 * The constructor finds and creates the tokenizer; document and prefix_query differ only in the
 * flags they give to run, which passes the caller's Tokens to collect for filling.
 */
#include "fts_tokens.hpp"

#include <algorithm>
#include <memory>

#include "narv/graph/store_error.hpp"

namespace narv::graph::fts {

fts5_api* interface_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK)
    throw StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  // FTS5 writes its interface through this pointer while the statement steps, so the check of
  // `api` below stands in for the step's own result.
  sqlite3_bind_pointer(raw, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(raw);
  if (!api) throw StoreError::engine("full-text search is not available", SQLITE_ERROR);
  return api;
}

Tokenizer::Tokenizer(sqlite3* db) {
  auto* api = interface_of(db);
  void* context = nullptr;  // the tokenizer's own, valid while the connection lives
  if (api->xFindTokenizer(api, "porter", &context, &methods_) != SQLITE_OK)
    throw StoreError::engine("the full-text tokenizer is not available", SQLITE_ERROR);
  const char* arguments[] = {"unicode61"};
  int made = methods_.xCreate(context, arguments, 1, &tokenizer_);
  if (made != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(made), made);
}

Tokenizer::~Tokenizer() {
  if (tokenizer_) methods_.xDelete(tokenizer_);
}

namespace {

struct Collecting {
  Tokens* out;
  bool colocated = false;
};

int collect(void* context, int flags, const char* token, int size, int start, int end) {
  auto* c = static_cast<Collecting*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) {
    c->colocated = true;
    // The pass goes on after a synonym; run reports it as false at the end.
    return SQLITE_OK;
  }
  auto kept = std::min<std::size_t>(static_cast<std::size_t>(size), kMaxTokenBytes);
  // The place is the size of `bytes` before the append below, so this must come first: after
  // "pond", the next token is recorded at 4. A cut token still keeps its whole range in the text.
  c->out->list.push_back(
      {static_cast<std::uint32_t>(c->out->bytes.size()), static_cast<std::uint32_t>(kept), start, end});
  c->out->bytes.append(token, kept);
  return SQLITE_OK;
}

}  // namespace

bool Tokenizer::run(int flags, std::string_view text, Tokens& out) {
  out.clear();
  Collecting context{&out};
  int code = methods_.xTokenize(tokenizer_, &context, flags, text.data(), static_cast<int>(text.size()), collect);
  // On false, `out` can still hold the tokens collected so far.
  return code == SQLITE_OK && !context.colocated;
}

bool Tokenizer::document(std::string_view text, Tokens& out) { return run(FTS5_TOKENIZE_AUX, text, out); }

bool Tokenizer::prefix_query(std::string_view term, Tokens& out) {
  return run(FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, term, out);
}

}  // namespace narv::graph::fts
