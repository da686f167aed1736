#pragma once
// One open pond file: its connection, behind the connection lock, and its vectors' copy in
// memory (`VectorCopy`), behind a lock of its own, which is never taken with the connection lock
// held: a write seals its change under the connection lock and hands it over after. What runs
// on the connection (the store's own steps, its write batching, `WriteBatching`, and the
// bookkeeping of the graph's entity names, `EntityNameCache`) takes a `HeldConnection`, which
// only the store makes, by taking the lock.
//
// The store is about documents, passages, meta keys, embeddings and search. Other modules of
// this library (the entity graph, the ontology, exports) work on the same file through
// with_connection() and in_transaction(), which serialise every use of the connection and turn
// database failures into StoreError. Their callbacks, and those of read_vectors(), must not call
// the store (its locks are not recursive) nor wait on anything.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "narv/graph/db_date.hpp"
#include "narv/graph/graph.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/search.hpp"
#include "narv/graph/store_error.hpp"
#include "narv/graph/vector_copy.hpp"
#include "narv/graph/vectors.hpp"
#include "narv/graph/write_batching.hpp"
#include "narv/platform/json.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

struct sqlite3;

namespace narv::graph {

struct DocumentLink;    // graph_queries.hpp
class PassageSpool;     // passage_spool.hpp
class HeldConnection;   // held_connection.hpp
class EntityNameCache;  // entity_name_cache.hpp
class StoredVectors;    // stored_vectors.hpp
namespace fts {
class TermIndex;
struct ReadSizes;
}  // namespace fts
namespace sql {
class Statements;
}

// The columns of `documents` in the order PondDocument::from_row reads them.
inline constexpr std::string_view kDocumentColumns =
    "id, path, folder, title, content_hash, size, modified_at, pages, ingested_at, summary, status, error, graph_at";

// One row of `documents`.
struct PondDocument {
  std::optional<std::int64_t> id;  // none before the document is saved
  std::string path;
  std::string folder;
  std::string title;
  std::string content_hash;  // SHA-256 of the content, lower-case hexadecimal
  std::int64_t size = 0;
  DbDate modified_at;
  std::optional<std::int64_t> pages;
  DbDate ingested_at;
  std::optional<std::string> summary;
  std::string status = "ready";  // "ready" or "failed"
  std::optional<std::string> error;
  std::optional<DbDate> graph_at;

  // Reads a row whose columns are kDocumentColumns, in order. Throws StoreError.
  static PondDocument from_row(const SQLite::Statement& row);
  friend bool operator==(const PondDocument&, const PondDocument&) = default;
};

// {"id", "path", "folder", "title", "contentHash", "size", "modifiedAt", "pages", "ingestedAt",
//  "summary", "status", "error", "graphAt"}, in this order; absent values are null.
void to_json(json::Json& out, const PondDocument& document);

// One passage handed to PondStore::save.
struct PondChunk {
  std::int64_t ord = 0;
  std::optional<std::int64_t> page;
  std::string text;
  std::int64_t token_count = 0;
  std::optional<std::vector<float>> embedding;
};

struct ChunkText {
  std::int64_t id = 0;
  std::string text;
  friend bool operator==(const ChunkText&, const ChunkText&) = default;
};

struct ChunkEmbedding {
  std::int64_t chunk_id = 0;
  std::vector<float> vector;
};

class PondStore {
 public:
  // Makes a store of a read-write connection (see open_connection): hardens it, switches
  // foreign keys on, sets a 5 s busy timeout, puts the file in write-ahead logging, migrates,
  // loads the vector index. A file made by a newer version fails with StoreError::Kind::Newer,
  // untouched.
  static std::shared_ptr<PondStore> prepare(SQLite::Database connection);
  // Opens a pond file read-only; never creates, migrates or writes it. A file that no writer can
  // have open is read immutable (reading_access), as nothing can be made beside it.
  static std::shared_ptr<PondStore> open_read_only(const std::filesystem::path& path);

  ~PondStore();
  PondStore(const PondStore&) = delete;
  PondStore& operator=(const PondStore&) = delete;

  // Documents. Every operation throws StoreError unless said otherwise.

  // Stores a read document with its passages (replacing those of an earlier save of the same
  // path, whose id it keeps); gives the document with its id.
  // The passages are taken by value: their vectors move on to the search index rather than
  // being copied, so a large document holds them once.
  PondDocument save(const PondDocument& document, std::vector<PondChunk> chunks);
  // A spool for the passages of a document too large to hold, beside the pond's file. Any
  // thread may make one at any time; it takes no lock. Throws std::system_error.
  PassageSpool spool() const;
  // The same as save, with the passages from a spool: a document without a page count (one
  // page) stores them without page numbers. The document goes in a transaction of its own (what
  // a write batch holds is committed first), its old passages removed and the new ones written
  // a slice at a time, so no statement keeps more than a slice to undo. Their vectors reach the
  // search index a slice at a time after the commit, read back from the file: meanwhile a
  // search finds the document by its words.
  PondDocument save_spooled(const PondDocument& document, PassageSpool spool);
  // New modification time and size of a stored path; an unknown path is no error.
  void touch(std::string_view path, const DbDate& modified_at, std::int64_t size);
  // Deletes the documents with these paths, their passages and what the graph found in them.
  void remove(const std::vector<std::string>& paths);
  // By title without ASCII case, then by path.
  std::vector<PondDocument> documents();
  // 0 when the count cannot be read.
  std::int64_t document_count() noexcept;
  std::vector<std::string> folders();
  // A pond folder moved: rewrites the paths and folders under it, in one transaction. Gives the
  // number of documents whose path changed. An old folder of "/" (or empty) is refused.
  std::int64_t rewrite_paths(std::string_view old_folder, std::string_view new_folder);
  std::vector<ChunkText> chunk_texts(std::int64_t document_id);
  // Up to `limit` of a document's passages in order from the one numbered `next_ord`, which is
  // moved past the last one given: a large document read a page at a time.
  std::vector<ChunkText> chunk_texts(std::int64_t document_id, std::int64_t& next_ord, std::size_t limit);

  // Meta keys ("name", "mode", "template", "embedder", "extractor").
  std::optional<std::string> meta(std::string_view key);
  void set_meta(std::string_view key, std::string_view value);

  // Embeddings.

  // How many passages the pond holds, and how many of them have an embedding.
  struct PassageCounts {
    std::int64_t all = 0;
    std::int64_t embedded = 0;
  };
  // Both 0 when the counts cannot be read. A walk of the indexes of the passages with and without
  // a vector: for the start of a backfill, not for every change.
  PassageCounts passage_counts() noexcept;
  // Up to n passages without an embedding (no order promised). Empty only when none is left.
  std::vector<ChunkText> chunks_missing_embeddings(std::size_t n);
  void set_embeddings(const std::vector<ChunkEmbedding>& embeddings);
  void clear_embeddings();
  // Rebuilds the vector index from the file.
  void load_vectors();
  // Rebuilds it only when another connection committed to the file since it was last read, so
  // a store kept open between calls answers as one opened afresh. Gives whether it did.
  bool refresh_vectors();

  // While one is held, the store's writes share one transaction, committed once it holds about
  // 1,000,000 rows or has been open a minute (at commit_if_due()) and when the last one ends, so that
  // a pass writes each page of the file about once instead of once per document and per graph
  // batch, however fast it runs. A search commits what is pending
  // before it reads. Other processes see the writes as they are committed; a crash loses only
  // what was not committed yet, which the next pass reads again. What the user asks for (a
  // merge, an answer to a proposal, the ontology and the graph it empties) is committed as it
  // is written, with what was pending: no pass makes the user's choices again.
  class WriteBatch {
   public:
    explicit WriteBatch(PondStore& store);
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    PondStore& store_;
  };

  // While a write batch is held: commits the pending writes when they are many enough or have
  // waited long enough.
  // Called between two pieces of work; does nothing without a batch.
  void commit_if_due();

  // How the write batch's transactions ended so far, counted from the store's opening: a
  // transaction whose commit failed is rolled back, and every write it held is lost. `failure` is
  // the store's sentence for the latest lost one. The holder of a batch tells by these counts
  // which of its writes never reached the file.
  using BatchCommits = WriteBatching::Commits;
  BatchCommits batch_commits() const;

  // Copies the write-ahead log into the file and empties it, so the file alone holds the whole
  // pond (for whoever copies it outside the program). Waits only briefly for readers in other
  // processes; what they hold back goes at the next checkpoint.
  void checkpoint();

  // Search.

  // The passages that best answer a query, best first: full-text candidates and, with a vector,
  // its nearest neighbours above min_similarity, fused by reciprocal rank.
  std::vector<SearchHit> search(std::string_view query, const std::optional<std::vector<float>>& vector,
                                float min_similarity, std::size_t limit, Snippets snippets = Snippets::Made);
  // The same search with its full-text half already found (keyword_search of the query), so
  // the query's vector can be made while the words are looked up.
  std::vector<SearchHit> search(std::vector<KeywordMatch> keyword, const std::optional<std::vector<float>>& vector,
                                float min_similarity, std::size_t limit);
  // The full-text half: up to 50 matches in bm25 order with their snippets.
  std::vector<KeywordMatch> keyword_search(std::string_view query);
  // The vector half.
  std::vector<Similarity> nearest(std::span<const float> vector, std::size_t k) const;
  // Runs `read` on the vector index under its lock (shared with searches).
  void read_vectors(const std::function<void(const VectorIndex&)>& read) const;

  // The entity graph (graph.cpp): findings in, merges and proposals. Throw StoreError.

  // Stores what an extractor found in one passage; mention counts wait for finish_graph.
  void add(const Findings& findings, std::int64_t chunk_id);
  // The findings of several passages (passage id, findings) in one transaction.
  void add_all(const std::vector<std::pair<std::int64_t, Findings>>& found);
  // Marks a document's graph as built and recounts mentions.
  void finish_graph(std::int64_t document_id);
  // Ready documents whose graph was never built or is older than their content, by id.
  std::vector<PondDocument> documents_needing_graph();
  // Empties the graph and marks every document as needing it, in one transaction.
  void reset_graph();
  // `gone` becomes part of `keep`; an unknown id (or gone == keep) changes nothing.
  void merge(std::int64_t gone, std::int64_t keep);
  // Merges a proposal's pair into `keep`, which must be one of the two.
  void accept(std::int64_t proposal, std::int64_t keep);
  void reject(std::int64_t proposal);
  // The open proposals, oldest first (a proposal whose entity is gone is left out).
  std::vector<Proposal> proposals();
  // The same list as the compact JSON text of its array, each entity's object written once
  // however many proposals name it: a large pond holds 180,000 proposals over far fewer entities.
  std::string proposals_json();

  // Graph queries (graph_queries.cpp). Limits of 0 give empty lists. Throw StoreError.

  // Most mentioned first, then by name; `kind` exact, `query` a LIKE filter on names and aliases.
  std::vector<GraphEntity> entities(const std::optional<std::string>& kind, std::string_view query, std::size_t n);
  std::optional<GraphEntity> entity(std::int64_t id);
  // By document title, then passage order.
  std::vector<Mention> mentions(std::int64_t entity, std::size_t n);
  // Relations first (most passages first), then co-mentions without a relation.
  std::vector<Neighbour> neighbours(std::int64_t entity, std::size_t n);
  // One event per mention of a date entity that is an ISO day, by day then title: the first n of
  // the days from `from` to `to` (both included, compared as text; an empty bound is none), so a
  // period late in a long timeline still has its events.
  std::vector<TimelineEvent> timeline(std::size_t n, std::string_view from = {}, std::string_view to = {});
  // The n most mentioned entities (of `kind`), their relation edges and up to 3n co-mentions.
  std::pair<std::vector<GraphEntity>, std::vector<GraphEdge>> graph(std::size_t n,
                                                                    const std::optional<std::string>& kind);
  std::vector<DocumentLink> document_links(const std::vector<std::int64_t>& entity_ids);
  // Entities (of the 2000 most mentioned) whose name or alias occurs in the text.
  std::vector<GraphEntity> entities_mentioned_in(std::string_view text, std::size_t n);
  // 0 when the count cannot be read.
  std::int64_t entity_count() noexcept;

  // The pond's ontology (ontology_store.cpp). Throw StoreError.
  Ontology ontology();
  // Replaces the ontology as a whole, in one transaction.
  void set_ontology(const Ontology& ontology);

  // Connection access for the other modules of this library.

  // Runs work(SQLite::Database&) under the connection lock; database failures become StoreError.
  template <class F>
  auto with_connection(F&& work) {
    return locked<SQLite::Database&>(std::forward<F>(work), false);
  }
  // As with_connection, inside "BEGIN IMMEDIATE" ... "COMMIT", rolled back when `work` throws.
  template <class F>
  auto in_transaction(F&& work) {
    return locked<SQLite::Database&>(std::forward<F>(work), true);
  }

 private:
  // What one write did to the vector index, applied in the order writes committed.
  using IndexChange = VectorCopy::Change;
  struct Shape {
    std::size_t dim = 0;   // the length every indexed vector has (may outlive the last row)
    bool foreign = false;  // the file may hold vectors of another length
  };

  explicit PondStore(std::unique_ptr<SQLite::Database> db);

  // At opening: the vector index, and beside it the rows' sizes that word searches rank by.
  void load_indexes();
  // What searches read of the full-text index, made at the first search (called under the
  // connection lock).
  fts::TermIndex& term_index(sqlite3* handle);

  // Takes the connection lock.
  HeldConnection lock_connection() const;

  // Runs work(Connection) under the connection lock, inside a transaction or not: the public
  // forms give it the database, this library's own steps the held connection.
  template <class Connection, class F>
  auto locked(F&& work, bool transaction) {
    using Result = std::invoke_result_t<F&, Connection>;
    using Work = std::function<void(Connection)>;
    if constexpr (std::is_void_v<Result>) {
      run_locked(Work([&](Connection connection) { work(connection); }), transaction);
    } else {
      std::optional<Result> out;
      run_locked(Work([&](Connection connection) { out.emplace(work(connection)); }), transaction);
      return std::move(*out);
    }
  }
  template <class F>
  auto with_held_connection(F&& work) {
    return locked<const HeldConnection&>(std::forward<F>(work), false);
  }
  template <class F>
  auto in_held_transaction(F&& work) {
    return locked<const HeldConnection&>(std::forward<F>(work), true);
  }
  void run_locked(const std::function<void(SQLite::Database&)>& work, bool transaction);
  void run_locked(const std::function<void(const HeldConnection&)>& work, bool transaction);
  // Runs `work` with database failures turned into StoreError; a failure that had SQLite end
  // the write batch's transaction on its own ends it here too (WriteBatching::after_failure).
  template <class F>
  auto guarded(const HeldConnection& connection, F&& work) -> decltype(work());

  // The vectors' copy in memory (vector_copy.cpp) and their reading from the file (vector_load.cpp).
  // Whether vectors of these lengths can be applied row by row, and if so the shape they leave.
  bool admit(const HeldConnection& connection, const std::vector<std::size_t>& lengths);
  // A whole index from the file: from the stored codes, its floats left in the file, when they
  // hold every stored vector and no write batch is open; else from the vectors themselves.
  VectorIndex read_index(const HeldConnection& connection);
  // The index of the vectors themselves, their floats in memory, read in parts when allowed
  // (what the connection sees is what is committed), with the stored vectors it left out: those
  // of another length than its own, and those of no float.
  struct FloatRead {
    VectorIndex index;
    std::vector<std::pair<std::int64_t, std::vector<float>>> other_lengths;
    std::vector<std::int64_t> without_floats;
  };
  FloatRead read_floats(bool may_read_in_parts);
  // Writes the stored codes anew, from the blocks when they hold every stored vector (a tidy
  // copy of them) or else from the vectors, under the write lock; gives the index read, or none
  // when the file can't be written now.
  std::optional<VectorIndex> rewrite_vector_blocks();
  // Whether another connection (another process) committed to the file since the last look;
  // their writes are only seen by reading the whole index.
  bool changed_elsewhere(const HeldConnection& connection);
  // After a committed write: numbers the change, reading the whole index instead when it cannot
  // be applied row by row. Gives a read failure to rethrow once the change is published.
  std::exception_ptr seal(const HeldConnection& connection, IndexChange& change, bool row_by_row);
  // Without the connection lock: applies changes in the order they were sealed and returns once
  // this one is applied.
  void publish(IndexChange change);

  // The best `wanted` full-text matches of an expression made by fts_pattern, with their
  // snippets or (where the index's tokens can be read here) without.
  std::vector<KeywordMatch> keyword_matches(const std::string& pattern, std::size_t wanted, bool snippets);
  // The snippets of the hits that came from the full-text list (their snippet is there, empty).
  void add_snippets(std::vector<SearchHit>& hits, const std::string& pattern);
  // Commits what the write batch holds, if anything (see after_batch_commit).
  std::optional<StoreError> commit_batch(const HeldConnection& connection);
  // After the write batch may have committed: a commit that was lost leaves the vector index
  // holding rows the file does not, so the next write reads it whole again. Gives the failure on.
  std::optional<StoreError> after_batch_commit(const HeldConnection& connection, std::optional<StoreError> failure);
  // Without the connection lock: commits what a write batch holds now and begins the next. Throws
  // StoreError when that commit failed (what it held is lost).
  void commit_pending();
  // The connection's hooks, handed on to the write batching and the entity names.
  static int on_log_commit(void* self, sqlite3* db, const char* name, int pages);
  static void on_row_change(void* self, int op, const char* database, const char* table, long long row);
  static void on_rollback(void* self);
  // Inside a transaction: the findings of passages (chunk id, findings), in order.
  void add_findings(const HeldConnection& connection,
                    const std::vector<std::pair<std::int64_t, const Findings*>>& found);

  // A read-only connection cannot copy the write-ahead log into the file as the last connection
  // out does: it leaves the log and its index beside the file. Once it is closed (this is
  // declared before it), a read-write look at the file lets SQLite tidy them away, unless
  // another connection still has the file open.
  struct LogTidy {
    std::string path;  // none: nothing to tidy
    ~LogTidy();
  } tidy_;

  // Where spools are made: the pond file's folder (the temporary folder for a pond in memory).
  std::filesystem::path spool_folder_;

  // Guarded by connection_lock_.
  mutable std::mutex connection_lock_;
  std::unique_ptr<SQLite::Database> db_;
  // Where an index loaded from the stored codes reads its floats: none for a pond in memory.
  // Declared after db_, so that its connection closes first and the store's own, the last one
  // out, leaves the file whole.
  std::shared_ptr<StoredVectors> stored_vectors_;
  // The graph's statements run for every found name, kept prepared (closed before db_).
  std::unique_ptr<sql::Statements> graph_statements_;
  bool own_triggers_ = false;  // the file's triggers are the layout's: writes may run them trusted
  bool own_index_ = false;     // the full-text index is the layout's: its tokens can be read here
  WriteBatching batching_;
  std::unique_ptr<fts::TermIndex> terms_;       // what searches read of the index, while it stays as it was
  std::unique_ptr<fts::ReadSizes> read_sizes_;  // read at opening, for the first search's index
  Shape shape_;
  std::uint64_t sealed_ = 0;
  std::int64_t data_version_ = -1;  // the file's data_version when the index last matched it
  static constexpr std::int64_t kNoChunkId = INT64_MIN;
  std::int64_t missing_from_ = kNoChunkId;  // every chunk below this id had an embedding when last looked
  std::unique_ptr<EntityNameCache> names_;

  // Behind a lock of its own, never taken with the connection lock held.
  VectorCopy vectors_;
};

}  // namespace narv::graph
