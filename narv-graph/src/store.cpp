#include "narv/graph/store.hpp"

#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "entity_name_cache.hpp"
#include "held_connection.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/passage_spool.hpp"
#include "narv/graph/schema.hpp"
#include "narv/graph/tidy.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/runtime.hpp"
#include "sql.hpp"
#include "stored_vectors.hpp"
#include "term_index.hpp"
#include "vector_blocks.hpp"

namespace narv::graph {
namespace {
// The full-text index merges its segments later and in larger groups than FTS5's defaults (4
// and 16): a first pass then rewrites each posting fewer times. The setting lives in the
// index's own configuration table; a search reads the same rows either way. A pond that cannot
// be written to just now keeps the setting it has.
constexpr int kAutomerge = 16;
constexpr int kCrisismerge = 64;

void tune_full_text_merges(SQLite::Database& db) {
  platform::best_effort("a pond that can't be written to now keeps its merge settings", [&] {
    for (auto [key, value] : {std::pair{"automerge", kAutomerge}, std::pair{"crisismerge", kCrisismerge}}) {
      SQLite::Statement now(db, "SELECT v FROM chunks_fts_config WHERE k = ?1");
      now.bind(1, key);
      if (now.executeStep() && !now.getColumn(0).isNull() && now.getColumn(0).getInt() == value) continue;
      SQLite::Statement set(db, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES (?1, ?2)");
      set.bind(1, key);
      set.bind(2, value);
      set.exec();
    }
  });
}

std::string select_documents(std::string_view rest) {
  return fmt::format("SELECT {} FROM documents {}", kDocumentColumns, rest);
}

void bind_vector(SQLite::Statement& statement, int index, std::span<const float> vector) {
  if constexpr (std::endian::native == std::endian::little) {
    sql::bind_blob(statement, index, vector.data(), vector.size() * sizeof(float));
  } else {
    auto blob = vectors::to_blob(vector);
    sql::bind_blob(statement, index, blob.data(), blob.size());
  }
}

// Binds ?1..?12 with the document's fields in column order (its id excluded).
void bind_document(SQLite::Statement& statement, const PondDocument& d) {
  sql::bind_text(statement, 1, d.path);
  sql::bind_text(statement, 2, d.folder);
  sql::bind_text(statement, 3, d.title);
  sql::bind_text(statement, 4, d.content_hash);
  statement.bind(5, static_cast<int64_t>(d.size));
  bind_date(statement, 6, d.modified_at);
  sql::bind_optional_i64(statement, 7, d.pages);
  bind_date(statement, 8, d.ingested_at);
  sql::bind_optional_text(statement, 9, d.summary);
  sql::bind_text(statement, 10, d.status);
  sql::bind_optional_text(statement, 11, d.error);
  bind_date(statement, 12, d.graph_at);
}

std::vector<ChunkText> read_chunk_texts(SQLite::Statement& query) {
  std::vector<ChunkText> out;
  while (query.executeStep()) out.push_back({sql::read_i64(query, 0), sql::read_text(query, 1)});
  return out;
}

// The ids of the passages a statement lists (one column).
void collect_ids(SQLite::Statement& query, std::vector<std::pair<std::int64_t, std::vector<float>>>& rows) {
  while (query.executeStep()) rows.emplace_back(sql::read_i64(query, 0), std::vector<float>{});
}

struct WrittenDocument {
  std::int64_t id = 0;
  // The entities its old passages mentioned: the ones to recount once the new ones are in.
  std::vector<std::int64_t> entities;
};

// Inside a transaction: the document's row written over the one with its path, whose passages
// go (their ids added to `removed`, at most `slice` per statement when given), or else added.
WrittenDocument write_document(SQLite::Database& db, const PondDocument& document,
                               std::vector<std::pair<std::int64_t, std::vector<float>>>& removed,
                               std::optional<std::size_t> slice = std::nullopt) {
  SQLite::Statement find(db, "SELECT id FROM documents WHERE path = ?1");
  sql::bind_text(find, 1, document.path);
  if (!find.executeStep()) {
    SQLite::Statement insert(db,
                             "INSERT INTO documents (path, folder, title, content_hash, size, modified_at, "
                             "pages, ingested_at, summary, status, error, graph_at) VALUES (?1, ?2, ?3, ?4, "
                             "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    bind_document(insert, document);
    insert.exec();
    return {db.getLastInsertRowid(), {}};
  }
  const std::int64_t existing = sql::read_i64(find, 0);
  auto entities = entities_of_document(db, existing);
  SQLite::Statement old(db, "SELECT id FROM chunks WHERE document_id = ?1");
  old.bind(1, static_cast<int64_t>(existing));
  collect_ids(old, removed);
  if (slice) {
    SQLite::Statement drop(db,
                           "DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE document_id = ?1 LIMIT ?2)");
    do {
      drop.reset();
      drop.bind(1, static_cast<int64_t>(existing));
      drop.bind(2, static_cast<int64_t>(*slice));
    } while (drop.exec() > 0);
  } else {
    SQLite::Statement drop(db, "DELETE FROM chunks WHERE document_id = ?1");
    drop.bind(1, static_cast<int64_t>(existing));
    drop.exec();
  }
  SQLite::Statement update(db,
                           "UPDATE documents SET path = ?1, folder = ?2, title = ?3, content_hash = ?4, "
                           "size = ?5, modified_at = ?6, pages = ?7, ingested_at = ?8, summary = ?9, "
                           "status = ?10, error = ?11, graph_at = ?12 WHERE id = ?13");
  bind_document(update, document);
  update.bind(13, static_cast<int64_t>(existing));
  update.exec();
  return {existing, std::move(entities)};
}

constexpr const char* kAddChunk =
    "INSERT INTO chunks(document_id, ord, page, text, token_count, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// One passage of a document through the statement of kAddChunk, with `page` as its page
// number; gives its row id.
std::int64_t add_chunk(SQLite::Database& db, SQLite::Statement& add, std::int64_t document_id, const PondChunk& chunk,
                       std::optional<std::int64_t> page) {
  add.reset();
  add.bind(1, static_cast<int64_t>(document_id));
  add.bind(2, static_cast<int64_t>(chunk.ord));
  sql::bind_optional_i64(add, 3, page);
  sql::bind_text(add, 4, chunk.text);
  add.bind(5, static_cast<int64_t>(chunk.token_count));
  if (chunk.embedding) bind_vector(add, 6, *chunk.embedding);
  else add.bind(6);
  add.exec();
  return db.getLastInsertRowid();
}

std::string without_trailing_slashes(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

// Write-ahead logging: a commit writes its pages once and does not wait for the disk (the
// rollback journal wrote each page twice and synced every commit), and readers in other
// processes read on while a pass writes. A crash loses no commit, and the file stays whole.
// A file that another process holds open in the rollback mode keeps that mode.
//
// Turning a file to the log reads its header and then writes it; a program that finds another
// writing in between is refused at once rather than made to wait (SQLite's guard against two
// readers each waiting to write), as when two programs open a pond one of them has just made.
// The refusal only means "not now": it is asked again within the busy timeout.
void use_write_ahead_log(SQLite::Database& db) {
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      db.exec("PRAGMA journal_mode = WAL");
      return;
    } catch (const SQLite::Exception& refused) {
      if ((refused.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= given_up) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

PondDocument PondDocument::from_row(const SQLite::Statement& row) {
  PondDocument d;
  d.id = sql::read_i64(row, 0);
  d.path = sql::read_text(row, 1);
  d.folder = sql::read_text(row, 2);
  d.title = sql::read_text(row, 3);
  d.content_hash = sql::read_text(row, 4);
  d.size = sql::read_i64(row, 5);
  d.modified_at = read_date(row, 6);
  d.pages = sql::read_optional_i64(row, 7);
  d.ingested_at = read_date(row, 8);
  d.summary = sql::read_optional_text(row, 9);
  d.status = sql::read_text(row, 10);
  d.error = sql::read_optional_text(row, 11);
  d.graph_at = read_optional_date(row, 12);
  return d;
}

PondStore::PondStore(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)), batching_(data_version_), names_(std::make_unique<EntityNameCache>()) {
  const char* file = sqlite3_db_filename(db_->getHandle(), "main");
  if (file && *file) {
    spool_folder_ = std::filesystem::path(file).parent_path();
    stored_vectors_ = std::make_shared<StoredVectors>(file, reading_access(*db_));
  }
  sqlite3_update_hook(db_->getHandle(), &PondStore::on_row_change, this);
  sqlite3_rollback_hook(db_->getHandle(), &PondStore::on_rollback, this);
  sqlite3_wal_hook(db_->getHandle(), &PondStore::on_log_commit, this);
}

PondStore::~PondStore() {
  sqlite3_update_hook(db_->getHandle(), nullptr, nullptr);
  sqlite3_rollback_hook(db_->getHandle(), nullptr, nullptr);
  sqlite3_wal_hook(db_->getHandle(), nullptr, nullptr);
}

HeldConnection PondStore::lock_connection() const { return HeldConnection(connection_lock_, *db_); }

void PondStore::load_indexes() {
  // A large pond's sizes take as long to read as a question takes to answer many times over:
  // read on a connection of their own while the vectors load, neither the opening nor the first
  // question waits for them alone.
  const char* name = sqlite3_db_filename(db_->getHandle(), "main");
  const std::string file = own_index_ && name ? name : "";
  const Access access = reading_access(*db_);
  std::optional<fts::ReadSizes> sizes;
  runtime::run_parts(runtime::Runtime::shared().blocking(), file.empty() ? 1 : 2, [&](std::size_t part) {
    if (part == 0) load_vectors();
    else sizes = fts::read_sizes(file, access);
  });
  if (sizes) read_sizes_ = std::make_unique<fts::ReadSizes>(std::move(*sizes));
}

fts::TermIndex& PondStore::term_index(sqlite3* handle) {
  if (!terms_) {
    std::optional<fts::ReadSizes> read;
    if (read_sizes_) read = std::move(*read_sizes_);
    read_sizes_.reset();
    terms_ = std::make_unique<fts::TermIndex>(handle, std::move(read));
  }
  return *terms_;
}

// The hooks are called by SQLite on this connection, so under the connection lock.

int PondStore::on_log_commit(void* self, sqlite3* db, const char* name, int pages) {
  static_cast<PondStore*>(self)->batching_.log_committed(db, name, pages);
  return SQLITE_OK;
}

// For every row written (the full-text index's own included).
void PondStore::on_row_change(void* self, int op, const char*, const char* table, long long) {
  auto* store = static_cast<PondStore*>(self);
  store->batching_.row_written();
  store->names_->row_changed(op, table);
}

void PondStore::on_rollback(void* self) { static_cast<PondStore*>(self)->names_->rolled_back(); }

std::shared_ptr<PondStore> PondStore::prepare(SQLite::Database connection) {
  auto db = std::make_unique<SQLite::Database>(std::move(connection));
  sql::translated([&] {
    harden(*db);
    db->exec("PRAGMA foreign_keys = ON");
    db->setBusyTimeout(kBusyTimeoutMs);
    use_write_ahead_log(*db);
    db->exec("PRAGMA synchronous = NORMAL");
  });
  schema::migrate(*db);
  bool own_triggers = schema::only_own_triggers(*db);
  bool own_index = schema::own_full_text_index(*db);
  if (own_index) tune_full_text_merges(*db);
  std::shared_ptr<PondStore> store(new PondStore(std::move(db)));
  store->own_triggers_ = own_triggers;
  store->own_index_ = own_index;
  store->load_indexes();
  return store;
}

PondStore::WriteBatch::WriteBatch(PondStore& store) : store_(store) {
  auto connection = store_.lock_connection();
  store_.batching_.hold(connection);
}

PondStore::WriteBatch::~WriteBatch() {
  auto connection = store_.lock_connection();
  store_.after_batch_commit(connection, store_.batching_.release(connection));
}

void PondStore::commit_if_due() {
  auto connection = lock_connection();
  after_batch_commit(connection, batching_.commit_if_due(connection));
}

void PondStore::commit_pending() {
  auto connection = lock_connection();
  auto failed = commit_batch(connection);
  batching_.begin(connection);
  if (failed) throw *failed;
}

PondStore::BatchCommits PondStore::batch_commits() const {
  auto connection = lock_connection();
  return batching_.commits(connection);
}

std::optional<StoreError> PondStore::commit_batch(const HeldConnection& connection) {
  return after_batch_commit(connection, batching_.commit(connection));
}

std::optional<StoreError> PondStore::after_batch_commit(const HeldConnection&, std::optional<StoreError> failure) {
  if (failure) {
    shape_.foreign = true;
    missing_from_ = kNoChunkId;
  }
  return failure;
}

void PondStore::checkpoint() {
  auto connection = lock_connection();
  commit_batch(connection);
  sql::translated([&] {
    // Readers in other processes may hold the log for a while: the pond's own work waits for
    // them only briefly, and the next checkpoint finishes the job.
    db_->setBusyTimeout(kCheckpointWaitMs);
    try {
      db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      batching_.log_emptied(connection);
    } catch (...) {
      db_->setBusyTimeout(kBusyTimeoutMs);
      throw;
    }
    db_->setBusyTimeout(kBusyTimeoutMs);
  });
}

std::shared_ptr<PondStore> PondStore::open_read_only(const std::filesystem::path& path) {
  const Access access = reading_access(path);
  auto db = std::make_unique<SQLite::Database>(open_connection(path, access));
  sql::translated([&] {
    db->exec("PRAGMA foreign_keys = ON");
    db->setBusyTimeout(kBusyTimeoutMs);
  });
  bool own_index = schema::own_full_text_index(*db);
  std::shared_ptr<PondStore> store(new PondStore(std::move(db)));
  // An immutable file has no log to tidy, and no writer to tidy it for.
  if (access != Access::Immutable) store->tidy_.path = store->db_->getFilename();
  store->own_index_ = own_index;
  store->load_indexes();
  return store;
}

PondStore::LogTidy::~LogTidy() {
  if (path.empty()) return;
  std::error_code missing;
  if (!std::filesystem::exists(path + "-wal", missing)) return;
  sqlite3* db = nullptr;
  // Never creates the file; a file that cannot be written is opened read-only and left as it is.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kCheckpointWaitMs);
    sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

template <class F>
auto PondStore::guarded(const HeldConnection& connection, F&& work) -> decltype(work()) {
  try {
    return sql::translated(std::forward<F>(work));
  } catch (const StoreError& failure) {
    after_batch_commit(connection, batching_.after_failure(connection, failure));
    throw;
  }
}

void PondStore::run_locked(const std::function<void(SQLite::Database&)>& work, bool transaction) {
  run_locked(
      std::function<void(const HeldConnection&)>([&](const HeldConnection& connection) { work(connection.db()); }),
      transaction);
}

void PondStore::run_locked(const std::function<void(const HeldConnection&)>& work, bool transaction) {
  auto connection = lock_connection();
  guarded(connection, [&] {
    if (!transaction) return work(connection);
    sql::Transaction t(connection.db());
    try {
      work(connection);
      t.commit();
    } catch (...) {
      // Inside a write batch the transaction is a savepoint, whose undoing SQLite's rollback
      // hook never reports: the entity names the graph made in it would outlive their rows.
      names_->rolled_back();
      throw;
    }
  });
}

// ---- documents ----

PondDocument PondStore::save(const PondDocument& document, std::vector<PondChunk> chunks) {
  IndexChange change;
  std::exception_ptr failure;
  PondDocument saved = document;
  {
    auto connection = lock_connection();
    std::vector<std::size_t> lengths;
    guarded(connection, [&] {
      sql::TrustedSchema trusted(*db_, own_triggers_);
      sql::Transaction transaction(*db_);
      auto written = write_document(*db_, document, change.rows);
      const auto id = written.id;
      saved.id = id;
      SQLite::Statement add(*db_, kAddChunk);
      vector_blocks::Appender codes;
      for (auto& chunk : chunks) {
        const auto row = add_chunk(*db_, add, id, chunk, chunk.page);
        if (!chunk.embedding) missing_from_ = std::min(missing_from_, row);
        if (chunk.embedding) codes.add(row, *chunk.embedding);
        if (chunk.embedding && !chunk.embedding->empty()) {
          lengths.push_back(chunk.embedding->size());
          change.rows.emplace_back(row, std::move(*chunk.embedding));
        }
      }
      codes.write(*db_);
      {
        EntityNameCache::OwnWrites recount(*names_, connection);  // new counts, not new names; deletions still count
        tidy_entities(*db_, std::move(written.entities));
      }
      transaction.commit();
    });
    failure = seal(connection, change, admit(connection, lengths));
  }
  publish(std::move(change));
  if (failure) std::rethrow_exception(failure);
  return saved;
}

PassageSpool PondStore::spool() const { return PassageSpool(spool_folder_); }

namespace {
// Passages removed, written and handed to the index per statement or step of a spooled save.
constexpr std::size_t kSpoolSlice = 4096;
}  // namespace

PondDocument PondStore::save_spooled(const PondDocument& document, PassageSpool spool) {
  IndexChange change;
  std::exception_ptr failure;
  PondDocument saved = document;
  std::int64_t first_new = 0, last_new = 0;
  bool vectors_to_load = false;
  std::size_t vectors = 0;
  {
    auto connection = lock_connection();
    std::vector<std::size_t> lengths;
    // Its own transaction: inside the batch's, every page the document's writes touched would
    // wait in memory to be undone until the batch ended. Nor are its pages kept in memory until
    // its commit, as a batch's are: they would be the document's whole size in the file.
    commit_batch(connection);
    batching_.pause(connection);
    try {
      guarded(connection, [&] {
        sql::TrustedSchema trusted(*db_, own_triggers_);
        sql::Transaction transaction(*db_);
        auto written = write_document(*db_, document, change.rows, kSpoolSlice);
        saved.id = written.id;
        SQLite::Statement add(*db_, kAddChunk);
        const bool paged = document.pages.has_value();
        std::vector<std::size_t> seen;
        vector_blocks::Appender codes;
        std::size_t coded = 0;
        spool.read([&](const PondChunk& chunk) {
          const auto row = add_chunk(*db_, add, *saved.id, chunk, paged ? chunk.page : std::nullopt);
          if (first_new == 0) first_new = row;
          last_new = row;
          if (!chunk.embedding) missing_from_ = std::min(missing_from_, row);
          if (chunk.embedding) {
            codes.add(row, *chunk.embedding);
            if (++coded % kSpoolSlice == 0) codes.write(*db_);
          }
          if (chunk.embedding && !chunk.embedding->empty()) {
            vectors_to_load = true;
            ++vectors;
            if (std::find(seen.begin(), seen.end(), chunk.embedding->size()) == seen.end())
              seen.push_back(chunk.embedding->size());
          }
        });
        codes.write(*db_);
        lengths = std::move(seen);
        {
          EntityNameCache::OwnWrites recount(*names_, connection);
          tidy_entities(*db_, std::move(written.entities));
        }
        transaction.commit();
      });
    } catch (...) {
      batching_.resume(connection);
      batching_.begin(connection);
      throw;
    }
    batching_.resume(connection);
    // Sealed before the batch goes on: were the whole index to be read again, it is read from the
    // stored codes, its floats left in the file, which only what is committed allows.
    const bool row_by_row = admit(connection, lengths);
    failure = seal(connection, change, row_by_row);
    batching_.begin(connection);
    // A whole index read from the file holds the new vectors already.
    if (change.replacement) vectors_to_load = false;
    if (vectors_to_load) change.room = vectors;
    // The new rows' floats are committed: the index holds their codes and reads them from there.
    change.source = stored_vectors_;
  }
  publish(std::move(change));
  if (failure) std::rethrow_exception(failure);

  // The new vectors, a slice at a time, as the file holds them when each slice is read: a write
  // in between (vectors cleared, a reload) is seen as it is.
  for (std::int64_t after = first_new - 1; vectors_to_load && after < last_new;) {
    IndexChange slice;
    slice.source = stored_vectors_;
    {
      auto connection = lock_connection();
      sql::translated([&] {
        SQLite::Statement rows(*db_,
                               "SELECT id, embedding FROM chunks WHERE id > ?1 AND id <= ?2 AND "
                               "document_id = ?3 AND embedding IS NOT NULL ORDER BY id LIMIT ?4");
        rows.bind(1, static_cast<int64_t>(after));
        rows.bind(2, static_cast<int64_t>(last_new));
        rows.bind(3, static_cast<int64_t>(*saved.id));
        rows.bind(4, static_cast<int64_t>(kSpoolSlice));
        std::vector<std::size_t> lengths;
        std::size_t got = 0;
        while (rows.executeStep()) {
          ++got;
          after = sql::read_i64(rows, 0);
          auto blob = rows.getColumn(1);
          auto vector = vectors::from_blob(blob.getBlob(), static_cast<std::size_t>(blob.getBytes()));
          lengths.push_back(vector.size());
          if (!vector.empty()) slice.rows.emplace_back(after, std::move(vector));
        }
        if (got < kSpoolSlice) after = last_new;
        failure = seal(connection, slice, admit(connection, lengths));
      });
      if (slice.replacement) vectors_to_load = false;
    }
    publish(std::move(slice));
    if (failure) std::rethrow_exception(failure);
  }
  return saved;
}

void PondStore::touch(std::string_view path, const DbDate& modified_at, std::int64_t size) {
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE documents SET modified_at = ?1, size = ?2 WHERE path = ?3");
    bind_date(update, 1, modified_at);
    update.bind(2, static_cast<int64_t>(size));
    sql::bind_text(update, 3, path);
    update.exec();
  });
}

void PondStore::remove(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  IndexChange change;
  std::exception_ptr failure;
  {
    auto connection = lock_connection();
    guarded(connection, [&] {
      sql::TrustedSchema trusted(*db_, own_triggers_);
      sql::Transaction transaction(*db_);
      SQLite::Statement old(*db_,
                            "SELECT c.id FROM chunks c JOIN documents d ON d.id = c.document_id WHERE d.path = ?1");
      SQLite::Statement drop(*db_, "DELETE FROM documents WHERE path = ?1");
      std::vector<std::int64_t> entities;
      for (const auto& path : paths) {
        old.reset();
        sql::bind_text(old, 1, path);
        collect_ids(old, change.rows);
        auto mentioned = entities_of_path(*db_, path);
        entities.insert(entities.end(), mentioned.begin(), mentioned.end());
        drop.reset();
        sql::bind_text(drop, 1, path);
        drop.exec();
      }
      {
        EntityNameCache::OwnWrites recount(*names_, connection);  // new counts, not new names; deletions still count
        tidy_entities(*db_, std::move(entities));
      }
      transaction.commit();
    });
    failure = seal(connection, change, admit(connection, {}));
  }
  publish(std::move(change));
  if (failure) std::rethrow_exception(failure);
}

std::vector<PondDocument> PondStore::documents() {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, select_documents("ORDER BY title COLLATE NOCASE, path"));
    std::vector<PondDocument> out;
    while (query.executeStep()) out.push_back(PondDocument::from_row(query));
    return out;
  });
}

std::int64_t PondStore::document_count() noexcept {
  try {
    return with_connection([&](SQLite::Database& db) {
      SQLite::Statement query(db, "SELECT COUNT(*) FROM documents");
      query.executeStep();
      return sql::read_i64(query, 0);
    });
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> PondStore::folders() {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT DISTINCT folder FROM documents ORDER BY folder");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(sql::read_text(query, 0));
    return out;
  });
}

std::int64_t PondStore::rewrite_paths(std::string_view old_folder, std::string_view new_folder) {
  auto from = without_trailing_slashes(old_folder);
  auto to = without_trailing_slashes(new_folder);
  // "/" (or nothing) would be the prefix of every stored path.
  if (from.empty()) throw StoreError::invalid_path("the root folder can't be relocated");
  return in_transaction([&](SQLite::Database& db) {
    std::int64_t changed = 0;
    for (std::string_view column : {"path", "folder"}) {
      SQLite::Statement update(db, fmt::format("UPDATE documents SET {0} = ?2 || substr({0}, length(?1) + 1) "
                                               "WHERE {0} = ?1 OR substr({0}, 1, length(?1) + 1) = ?1 || '/'",
                                               column));
      update.bind(1, from);
      update.bind(2, to);
      int rows = update.exec();
      if (column == "path") changed = rows;
    }
    return changed;
  });
}

std::vector<ChunkText> PondStore::chunk_texts(std::int64_t document_id) {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT id, text FROM chunks WHERE document_id = ?1 ORDER BY ord");
    query.bind(1, static_cast<int64_t>(document_id));
    return read_chunk_texts(query);
  });
}

std::vector<ChunkText> PondStore::chunk_texts(std::int64_t document_id, std::int64_t& next_ord, std::size_t limit) {
  return with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(
        db, "SELECT id, text, ord FROM chunks WHERE document_id = ?1 AND ord >= ?2 ORDER BY ord LIMIT ?3");
    query.bind(1, static_cast<int64_t>(document_id));
    query.bind(2, static_cast<int64_t>(next_ord));
    query.bind(3, static_cast<int64_t>(limit));
    std::vector<ChunkText> out;
    while (query.executeStep()) {
      out.push_back({sql::read_i64(query, 0), sql::read_text(query, 1)});
      next_ord = sql::read_i64(query, 2) + 1;
    }
    return out;
  });
}

// ---- meta ----

std::optional<std::string> PondStore::meta(std::string_view key) {
  return with_connection([&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement query(db, "SELECT value FROM meta WHERE key = ?1");
    sql::bind_text(query, 1, key);
    if (!query.executeStep()) return std::nullopt;
    return sql::read_text(query, 0);
  });
}

void PondStore::set_meta(std::string_view key, std::string_view value) {
  with_connection([&](SQLite::Database& db) {
    SQLite::Statement upsert(
        db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sql::bind_text(upsert, 1, key);
    sql::bind_text(upsert, 2, value);
    upsert.exec();
  });
}

// ---- embeddings ----

PondStore::PassageCounts PondStore::passage_counts() noexcept {
  try {
    return with_connection([&](SQLite::Database& db) {
      // Each count walks the index of the passages with or without a vector, not the passages:
      // counting a million of them took seconds, with every question waiting on the lock.
      SQLite::Statement query(db,
                              "SELECT (SELECT count(*) FROM chunks WHERE embedding IS NULL), "
                              "(SELECT count(*) FROM chunks WHERE embedding IS NOT NULL)");
      query.executeStep();
      const auto bare = sql::read_i64(query, 0), embedded = sql::read_i64(query, 1);
      return PassageCounts{bare + embedded, embedded};
    });
  } catch (...) {
    return {};
  }
}

std::vector<ChunkText> PondStore::chunks_missing_embeddings(std::size_t n) {
  if (n == 0) return {};
  return with_connection([&](SQLite::Database& db) {
    // Passages are embedded in id order, so the scan starts where the last one found work
    // instead of walking every embedded passage again (which made filling a pond quadratic).
    // Saves move that start back for the passages they add; the rest of the file is looked at
    // too before "none left" is answered, for changes made by another connection.
    SQLite::Statement above(db,
                            "SELECT id, text FROM chunks WHERE embedding IS NULL AND id >= ?1 ORDER BY id LIMIT ?2");
    above.bind(1, static_cast<int64_t>(missing_from_));
    above.bind(2, static_cast<int64_t>(std::min<std::size_t>(n, INT64_MAX)));
    auto out = read_chunk_texts(above);
    if (out.empty() && missing_from_ != kNoChunkId) {
      SQLite::Statement below(db,
                              "SELECT id, text FROM chunks WHERE embedding IS NULL AND id < ?1 ORDER BY id LIMIT ?2");
      below.bind(1, static_cast<int64_t>(missing_from_));
      below.bind(2, static_cast<int64_t>(std::min<std::size_t>(n, INT64_MAX)));
      out = read_chunk_texts(below);
    }
    if (!out.empty()) missing_from_ = out.front().id;
    return out;
  });
}

void PondStore::set_embeddings(const std::vector<ChunkEmbedding>& embeddings) {
  IndexChange change;
  std::exception_ptr failure;
  {
    auto connection = lock_connection();
    std::vector<std::size_t> lengths;
    guarded(connection, [&] {
      sql::Transaction transaction(*db_);
      SQLite::Statement update(*db_, "UPDATE chunks SET embedding = ?1 WHERE id = ?2");
      vector_blocks::Appender codes;
      for (const auto& e : embeddings) {
        update.reset();
        bind_vector(update, 1, e.vector);
        update.bind(2, static_cast<int64_t>(e.chunk_id));
        if (update.exec() == 0) continue;
        codes.add(e.chunk_id, e.vector);
        change.rows.emplace_back(e.chunk_id, e.vector);
        lengths.push_back(e.vector.size());
      }
      codes.write(*db_);
      transaction.commit();
    });
    failure = seal(connection, change, admit(connection, lengths));
  }
  publish(std::move(change));
  if (failure) std::rethrow_exception(failure);
}

void PondStore::clear_embeddings() {
  IndexChange change;
  {
    auto connection = lock_connection();
    guarded(connection, [&] {
      sql::Transaction transaction(*db_);
      db_->exec("UPDATE chunks SET embedding = NULL");
      vector_blocks::clear(*db_);
      transaction.commit();
    });
    // Every embedding is gone: the index a load would give is the empty one.
    change.replacement = VectorIndex{};
    shape_ = {};
    missing_from_ = kNoChunkId;
    seal(connection, change, true);
  }
  publish(std::move(change));
}

}  // namespace narv::graph
