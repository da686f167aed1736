#include "vector_blocks.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "sql.hpp"

namespace narv::graph::vector_blocks {
namespace {

using vectors::Codes;

// Entries per block when the blocks are written anew: about 1.6 MB of codes for vectors of 384
// floats, few enough rows that a load's cost is that of copying their bytes.
constexpr std::size_t kRewriteRows = 4096;
// Blocks of fewer entries than this are small: a pass saving a document at a time writes them.
constexpr std::size_t kSmallBlock = 64;

void put_id(std::int64_t id, std::vector<std::uint8_t>& out) {
  auto bits = static_cast<std::uint64_t>(id);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::int64_t get_id(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return static_cast<std::int64_t>(bits);
}

void insert_block(SQLite::Database& db, const std::vector<std::uint8_t>& chunks,
                  const std::vector<std::uint8_t>& entries) {
  SQLite::Statement insert(db, "INSERT INTO vector_blocks (chunks, codes) VALUES (?1, ?2)");
  sql::bind_blob(insert, 1, chunks.data(), chunks.size());
  sql::bind_blob(insert, 2, entries.data(), entries.size());
  insert.exec();
}

bool has_blocks_table(SQLite::Database& db) {
  return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vector_blocks'")
             .getInt64() != 0;
}

}  // namespace

std::optional<Stored> read(SQLite::Database& db, std::shared_ptr<const VectorSource> source) {
  if (!has_blocks_table(db)) return std::nullopt;
  const auto stored = static_cast<std::size_t>(
      db.execAndGet("SELECT count(*) FROM chunks WHERE embedding IS NOT NULL").getInt64());

  // A chunk's entries in the blocks up to the latest void's are void.
  std::unordered_map<std::int64_t, std::int64_t> voided_up_to;
  std::size_t voids = 0;
  {
    SQLite::Statement rows(db, "SELECT chunk_id, block FROM vector_voids");
    while (rows.executeStep()) {
      ++voids;
      const auto block = rows.getColumn(1).isNull() ? std::int64_t{0} : rows.getColumn(1).getInt64();
      auto [at, added] = voided_up_to.emplace(rows.getColumn(0).getInt64(), block);
      if (!added) at->second = std::max(at->second, block);
    }
  }
  // Calls live(id, length, entry) for each entry that holds, in the order of the blocks, and
  // counts the small blocks.
  std::size_t small_blocks = 0;
  auto each_block = [&](const auto& live) -> bool {
    small_blocks = 0;
    SQLite::Statement rows(db, "SELECT id, chunks, codes FROM vector_blocks ORDER BY id");
    while (rows.executeStep()) {
      const std::int64_t block = rows.getColumn(0).getInt64();
      auto chunks = rows.getColumn(1);
      auto codes = rows.getColumn(2);
      if (chunks.getType() != SQLite::BLOB || codes.getType() != SQLite::BLOB) return false;
      const auto chunk_bytes = static_cast<std::size_t>(chunks.getBytes());
      const auto code_bytes = static_cast<std::size_t>(codes.getBytes());
      const std::size_t n = chunk_bytes / 8;
      if (n == 0 || chunk_bytes % 8 != 0 || code_bytes % n != 0 || code_bytes / n < Codes::kEntryHeader) return false;
      if (n < kSmallBlock) ++small_blocks;
      const std::size_t entry_size = code_bytes / n;
      const auto* ids = static_cast<const std::uint8_t*>(chunks.getBlob());
      const auto* entries = static_cast<const std::uint8_t*>(codes.getBlob());
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = get_id(ids + 8 * i);
        if (auto found = voided_up_to.find(id); found != voided_up_to.end() && found->second >= block) continue;
        live(id, entry_size - Codes::kEntryHeader, entries + i * entry_size);
      }
    }
    return true;
  };

  // The index takes the length of the stored vector with the lowest chunk id that has a float,
  // and leaves the others out. That is nearly always the length of every entry, so the entries
  // are loaded as they are read, by the first length met, and read again only when the lowest id
  // turns out to be of another.
  Stored out;
  std::size_t live = 0;
  std::map<std::size_t, std::pair<std::size_t, std::int64_t>> lengths;  // entries that hold and lowest id, by length
  std::size_t loading = 0;
  const auto load_entries = [&](std::size_t dim) {
    out.index.begin_stored_load(dim, stored, source);
    loading = dim;
  };
  bool readable = each_block([&](std::int64_t id, std::size_t length, const std::uint8_t* entry) {
    ++live;
    if (length == 0) {
      out.without_floats.push_back(id);
      return;
    }
    auto [at, added] = lengths.try_emplace(length, 0, id);
    ++at->second.first;
    at->second.second = std::min(at->second.second, id);
    if (loading == 0) load_entries(length);
    if (length == loading) out.index.load_stored_row(id, entry);
  });
  if (!readable || live != stored) return std::nullopt;
  out.foreign = lengths.size() > 1;
  if (!lengths.empty()) {
    const auto lowest = std::min_element(lengths.begin(), lengths.end(), [](const auto& a, const auto& b) {
                          return a.second.second < b.second.second;
                        })->first;
    if (lowest != loading) {
      load_entries(lowest);
      each_block([&](std::int64_t id, std::size_t length, const std::uint8_t* entry) {
        if (length == lowest) out.index.load_stored_row(id, entry);
      });
    }
    if (out.index.size() != lengths[lowest].first || !out.index.end_stored_load()) return std::nullopt;
  }
  const auto few = [&](std::size_t count, std::size_t share) { return count <= 1024 || count * share <= live; };
  out.tidy = few(voids, 4) && few(small_blocks, 16);
  return out;
}

void Appender::add(std::int64_t chunk_id, std::span<const float> vector) {
  auto& block = blocks_[vector.size()];
  put_id(chunk_id, block.chunks);
  const auto at = block.entries.size();
  block.entries.resize(at + Codes::entry_size(vector.size()));
  Codes::encode_entry(vector, block.entries.data() + at);
}

void Appender::add_entry(std::int64_t chunk_id, std::size_t dim, const std::uint8_t* entry) {
  auto& block = blocks_[dim];
  put_id(chunk_id, block.chunks);
  block.entries.insert(block.entries.end(), entry, entry + Codes::entry_size(dim));
}

void Appender::write(SQLite::Database& db) {
  for (const auto& [dim, block] : blocks_) insert_block(db, block.chunks, block.entries);
  blocks_.clear();
}

std::optional<Stored> load(SQLite::Database& db, std::shared_ptr<const VectorSource> source) {
  // One snapshot for the counts, the voids and the blocks.
  return sql::translated([&] { return sql::in_one_snapshot(db, [&] { return read(db, std::move(source)); }); });
}

void rewrite(SQLite::Database& db, const VectorIndex& index,
             const std::vector<std::pair<std::int64_t, std::vector<float>>>& other_lengths,
             const std::vector<std::int64_t>& without_floats) {
  sql::translated([&] {
    clear(db);
    Appender appender;
    std::size_t held = 0;
    auto written = [&] {
      if (++held < kRewriteRows) return;
      appender.write(db);
      held = 0;
    };
    index.for_each_entry([&](std::int64_t id, const std::uint8_t* entry) {
      appender.add_entry(id, index.dim(), entry);
      written();
    });
    for (const auto& [id, vector] : other_lengths) {
      appender.add(id, vector);
      written();
    }
    for (auto id : without_floats) {
      appender.add(id, {});
      written();
    }
    appender.write(db);
  });
}

void clear(SQLite::Database& db) {
  db.exec("DELETE FROM vector_blocks");
  db.exec("DELETE FROM vector_voids");
}

}  // namespace narv::graph::vector_blocks
