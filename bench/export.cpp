// Exports of a large pond in each format (time and peak memory), and one passphrase hash.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/export.hpp"
#include "narv/graph/passphrase.hpp"
#include "narv/graph/store.hpp"

namespace fs = std::filesystem;
using namespace narv::graph;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a synthetic pond in a temporary folder, exports it once in each of four formats, then
// times one passphrase hash and its check. The rows go straight in through SQLite, with ids worked
// out from these constants instead of read back. The pond is then opened read-only, and the memory
// peak is reset before each export so that a figure belongs to one format. On a finished run the
// exit status tells whether the passphrase matched its own hash.
constexpr int kDocuments = 5000;
constexpr int kChunksPerDocument = 2;
constexpr int kEntities = 20000;
constexpr int kMentionsPerEntity = 3;

// The peak resident memory in MiB since the last reset.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The kernel writes this line as a label, blanks and a number in kB: substr drops the label,
  // stod skips the blanks and stops before the unit, so 204800 kB gives 200. Without such a line
  // the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Writing 5 here makes Linux set the peak back to what is resident now, not to zero. The temporary
// stream is flushed and closed at the end of the statement, so the next peak_mib() sees the reset.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void fill(const fs::path& file) {
  PondStore::prepare(open_connection(file, Access::ReadWrite));  // lays the file out
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  // One transaction around all inserts spares a commit per row. It has to reach commit(), because
  // the destructor of an open transaction rolls everything back.
  SQLite::Transaction transaction(db);
  SQLite::Statement document(db,
                             "INSERT INTO documents (id, path, folder, title, content_hash, size, modified_at, "
                             "ingested_at, summary) VALUES (?1, ?2, '/docs', ?3, '00', 100, '2024-01-01 00:00:00.000', "
                             "'2024-01-01 00:00:00.000', ?4)");
  SQLite::Statement chunk(db,
                          "INSERT INTO chunks (id, document_id, ord, text, token_count) VALUES (?1, ?2, ?3, ?4, 8)");
  for (int d = 1; d <= kDocuments; ++d) {
    document.bind(1, d);
    document.bind(2, fmt::format("/docs/folder {}/document {}.pdf", d % 50, d));
    document.bind(3, fmt::format("Document {} about quarterly results", d));
    // Every third document has a NULL summary. It must be bound explicitly: reset() keeps bound
    // values, so document 3 would otherwise repeat the summary of document 2.
    if (d % 3) document.bind(4, fmt::format("A summary of document {}, two sentences long. It names people.", d));
    else document.bind(4);
    document.exec();
    document.reset();
    for (int c = 0; c < kChunksPerDocument; ++c) {
      // Ids run without gaps from 1 to 10,000: document 1 owns chunks 1 and 2, document 2 owns 3
      // and 4. Mentions and relations rely on this when they compute a chunk id.
      chunk.bind(1, (d - 1) * kChunksPerDocument + c + 1);
      chunk.bind(2, d);
      chunk.bind(3, c);
      chunk.bind(4, fmt::format("Passage {} of document {} with some words in it.", c, d));
      chunk.exec();
      chunk.reset();
    }
  }
  const char* kinds[] = {"Person", "Organization", "Place", "Date", "Topic"};
  SQLite::Statement entity(db,
                           "INSERT INTO entities (id, type, name, normalized, aliases, mention_count) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  SQLite::Statement mention(db, "INSERT OR IGNORE INTO mentions (entity_id, chunk_id) VALUES (?1, ?2)");
  SQLite::Statement relation(db,
                             "INSERT INTO relations (source_id, target_id, type, chunk_id) VALUES (?1, ?2, ?3, ?4)");
  const int chunks = kDocuments * kChunksPerDocument;
  for (int e = 1; e <= kEntities; ++e) {
    auto name = fmt::format("Entity number {}", e);
    entity.bind(1, e);
    entity.bind(2, kinds[e % 5]);
    entity.bind(3, name);
    entity.bind(4, name);
    entity.bind(5, e % 4 ? "[]" : "[\"Alias one\",\"Alias two\"]");
    entity.bind(6, kMentionsPerEntity);
    entity.exec();
    entity.reset();
    for (int m = 0; m < kMentionsPerEntity; ++m) {
      mention.bind(1, e);
      // The three offsets 0, 131 and 262 stay distinct modulo 10,000, so OR IGNORE drops nothing
      // and the stored mention_count of 3 holds. Entity 1 gets chunks 8, 139 and 270.
      mention.bind(2, (e * 7 + m * 131) % chunks + 1);
      mention.exec();
      mention.reset();
    }
    relation.bind(1, e);
    // The relations form a ring: entity 1 points to 2, and entity 20,000 back to 1.
    relation.bind(2, e % kEntities + 1);
    relation.bind(3, e % 2 ? "works_for" : "related_to");
    relation.bind(4, e % chunks + 1);
    relation.exec();
    relation.reset();
  }
  transaction.commit();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "narv-bench-export-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  const fs::path folder = ::mkdtemp(pattern.data());
  const auto file = folder / "pond.narv";
  auto started = Clock::now();
  fill(file);
  fmt::print("pond: {} documents, {} passages, {} entities, {} mentions, {} relations (built in {:.1f} s)\n",
             kDocuments, kDocuments * kChunksPerDocument, kEntities, kEntities * kMentionsPerEntity, kEntities,
             std::chrono::duration<double>(Clock::now() - started).count());

  auto store = PondStore::open_read_only(file);
  const std::pair<PondExport, const char*> formats[] = {{PondExport::Obsidian, "obsidian"},
                                                        {PondExport::Csv, "csv"},
                                                        {PondExport::Json, "json"},
                                                        {PondExport::Graphml, "graphml"}};
  for (const auto& [format, name] : formats) {
    reset_peak();
    // Read right after the reset, this is about the memory already held, so the later peak minus
    // this is what the export added.
    const double before = peak_mib();
    auto start = Clock::now();
    auto paths = export_pond(*store, format, "Bench pond", folder / name);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("export {:<8} {:>6} files in {:6.3f} s, peak resident memory {:6.1f} MiB (at start {:.1f} MiB)\n", name,
               paths.size(), seconds, peak_mib(), before);
  }

  auto start = Clock::now();
  auto phc = hash_passphrase("a passphrase of moderate length");
  double hash_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  start = Clock::now();
  bool ok = passphrase_matches(phc, "a passphrase of moderate length");
  double verify_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("passphrase: hash {:.1f} ms, verify {:.1f} ms ({})\n", hash_ms, verify_ms, ok ? "matches" : "MISMATCH");
  fs::remove_all(folder);
  return ok ? 0 : 1;
}
