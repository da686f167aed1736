// Where the bytes a first pass writes go: a words-only local pass over FOLDER (the pond's own
// reader, extractor and write batches, as narv-dev ingest runs it) into a fresh pond, with what
// SQLite wrote to the pond file, to its log and to temporary files, its syncs, and the kernel's
// write_bytes of this process, against the final size of the pond file.
//
// usage: bench_pond_writes FOLDER [POND]   (a temporary pond by default; one named is kept)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"
#include "sqlite_writes.hpp"

namespace {
namespace fs = std::filesystem;
using namespace narv;

// Returns the number after `key` in this process's I/O counters. The key has to match from the
// start of a line, so "write_bytes:" does not pick up the "cancelled_write_bytes:" line; keep the
// colon, since the rest of the line goes straight to stoll. An unreadable file or an absent key
// gives 0, which then looks like no writes.
long long io_figure(const char* key) {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pond_writes FOLDER [POND]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Has to come before the pond is opened: a connection takes the default file layer at the moment
  // it opens, so an earlier one would go uncounted.
  bench::SqliteWrites::install();
  const fs::path folder = fs::absolute(argv[1]);
  testing::TempDir dir;
  const fs::path pond = argc > 2 ? fs::absolute(argv[2]) : dir.path() / "pond.narv";
  // The empty suffix removes the pond file itself, so a pond named on the command line is
  // replaced, not extended. Its log and shared-memory files go too, so that nothing of an old pond
  // is carried into the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(pond.string() + suffix);

  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  auto ingestor = ingest::make_ingestor(graph::PondInfo::make("bench", {folder}, graph::PondMode::Local, "general"),
                                        store, nullptr, nullptr);
  // The baselines are read after the pond and its ontology are set up, so the totals cover the
  // sync alone.
  const auto written = io_figure("write_bytes:");
  const auto cancelled = io_figure("cancelled_write_bytes:");
  const auto sqlite = bench::SqliteWrites::now();
  ingestor->sync({folder});
  const auto wrote = bench::SqliteWrites::since(sqlite);
  const auto kernel = io_figure("write_bytes:") - written;
  const auto spared = io_figure("cancelled_write_bytes:") - cancelled;
  // Taken while the store is still open, so content that is so far only in the log is not part of
  // this size, the divisor of every "x" ratio below.
  const auto size = static_cast<long long>(fs::file_size(pond));

  using W = bench::SqliteWrites;
  const auto mb = [](long long bytes) { return bytes / 1e6; };
  fmt::print("{} files read, {} failed; pond file {:.1f} MB\n", ingestor->progress().total,
             ingestor->progress().failed.size(), mb(size));
  fmt::print(
      "SQLite wrote {:.1f} MB to the file ({:.2f} x its size, {} syncs), {:.1f} MB to the log ({:.2f} x, {} syncs), "
      "{:.1f} MB to journals and temporary files\n",
      mb(wrote.bytes[W::Database]), double(wrote.bytes[W::Database]) / size, wrote.syncs[W::Database],
      mb(wrote.bytes[W::Log]), double(wrote.bytes[W::Log]) / size, wrote.syncs[W::Log],
      mb(wrote.bytes[W::Journal] + wrote.bytes[W::Other]));
  fmt::print(
      "the kernel counted {:.1f} MB written by this process and its children ({:.2f} x), {:.1f} MB of it "
      "truncated before reaching the disk\n",
      mb(kernel), double(kernel) / size, mb(spared));

  // Each page's writes, by the table or index that holds it at the end.
  const auto pages = bench::SqliteWrites::pages();
  struct Held {
    long long pages = 0, log = 0, file = 0;
  };
  std::map<std::string, Held> by_name;
  std::vector<bool> owned;
  SQLite::Database db(pond.string(), SQLite::OPEN_READONLY);
  const auto page_size = db.execAndGet("PRAGMA page_size").getInt64();
  // dbstat gives a row for each page in use by a table or index, with its number; free pages have
  // no row, which is why `owned` is kept.
  SQLite::Statement query(db, "SELECT name, pageno FROM dbstat");
  while (query.executeStep()) {
    const auto page = static_cast<std::size_t>(query.getColumn(1).getInt64());
    auto& held = by_name[query.getColumn(0).getString()];
    ++held.pages;
    // The count vectors reach only as far as the highest page written, so a page beyond their end
    // had no writes.
    if (page < pages.log.size()) held.log += pages.log[page];
    if (page < pages.file.size()) held.file += pages.file[page];
    if (owned.size() <= page) owned.resize(page + 1);
    owned[page] = true;
  }
  Held other;
  // SQLite numbers pages from 1, so slot 0 is skipped. With log counts of size 12 and file counts
  // of size 9, this visits pages 1 to 11 and reads file counts up to page 8.
  for (std::size_t page = 1; page < std::max(pages.log.size(), pages.file.size()); ++page) {
    if (page < owned.size() && owned[page]) continue;
    if (page < pages.log.size()) other.log += pages.log[page];
    if (page < pages.file.size()) other.file += pages.file[page];
  }
  std::vector<std::pair<std::string, Held>> rows(by_name.begin(), by_name.end());
  // `other` keeps pages at 0, so its final size prints as 0.0 MB and the ratios below need their
  // guard against dividing by zero.
  rows.emplace_back("(pages free or past the end at the end)", other);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.log + a.second.file > b.second.log + b.second.file; });
  fmt::print("by table or index: final MB, written to the log (MB, times its size), to the file (MB, times)\n");
  for (const auto& [name, held] : rows) {
    if (held.log + held.file == 0) continue;
    const double final_mb = mb(held.pages * page_size);
    // The ratios are average writes per final page: 40 log writes over 10 pages print as 4.00.
    fmt::print("  {:<32} {:7.1f} MB  log {:7.1f} MB ({:4.2f})  file {:7.1f} MB ({:4.2f})\n", name, final_mb,
               mb(held.log * page_size), held.pages ? double(held.log) / held.pages : 0.0, mb(held.file * page_size),
               held.pages ? double(held.file) / held.pages : 0.0);
  }
  return 0;
}
