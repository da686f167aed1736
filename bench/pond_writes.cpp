// Where the bytes a first pass writes go: a words-only local pass over FOLDER (the pond's own
// reader, extractor and write batches, as narv-dev ingest runs it) into a fresh pond, with what
// SQLite wrote to the pond file, to its log and to temporary files, its syncs, and the kernel's
// write_bytes of this process, against the final size of the pond file.
//
// usage: bench_pond_writes FOLDER [POND]   (a temporary pond by default; one named is kept)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  bench::SqliteWrites::install();
  const fs::path folder = fs::absolute(argv[1]);
  testing::TempDir dir;
  const fs::path pond = argc > 2 ? fs::absolute(argv[2]) : dir.path() / "pond.narv";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(pond.string() + suffix);

  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  auto ingestor = ingest::make_ingestor(graph::PondInfo::make("bench", {folder}, graph::PondMode::Local, "general"),
                                        store, nullptr, nullptr);
  const auto written = io_figure("write_bytes:");
  const auto cancelled = io_figure("cancelled_write_bytes:");
  const auto sqlite = bench::SqliteWrites::now();
  ingestor->sync({folder});
  const auto wrote = bench::SqliteWrites::since(sqlite);
  const auto kernel = io_figure("write_bytes:") - written;
  const auto spared = io_figure("cancelled_write_bytes:") - cancelled;
  const auto size = static_cast<long long>(fs::file_size(pond));

  using W = bench::SqliteWrites;
  const auto mb = [](long long bytes) { return bytes / 1e6; };
  fmt::print("{} files read, {} failed; pond file {:.1f} MB\n", ingestor->progress().total, ingestor->progress().failed.size(),
             mb(size));
  fmt::print("SQLite wrote {:.1f} MB to the file ({:.2f} x its size, {} syncs), {:.1f} MB to the log ({:.2f} x, {} syncs), "
             "{:.1f} MB to journals and temporary files\n",
             mb(wrote.bytes[W::Database]), double(wrote.bytes[W::Database]) / size, wrote.syncs[W::Database],
             mb(wrote.bytes[W::Log]), double(wrote.bytes[W::Log]) / size, wrote.syncs[W::Log],
             mb(wrote.bytes[W::Journal] + wrote.bytes[W::Other]));
  fmt::print("the kernel counted {:.1f} MB written by this process and its children ({:.2f} x), {:.1f} MB of it "
             "truncated before reaching the disk\n",
             mb(kernel), double(kernel) / size, mb(spared));
  return 0;
}
