// Memory of filling a pond with one large text file: the pass (read, cut, graph, store) over a
// folder holding one .txt file, as one line and as many lines, at doubling sizes; the peak
// resident memory above what the program held before is printed with its ratio to the file's
// size. A ratio that stays flat as the size doubles bounds memory by the file's size. Passages
// are embedded by a stand-in giving vectors of the real model's 384 dimensions, so the figures
// hold the vectors' memory but not the model's time.
//
//   bench_one_file [SMALLEST_MB] [LARGEST_MB] [--words]   (default 25 100)
// With --words the pond is words only (no embedder), so no vectors are held at all.
// Each case runs in a process of its own (the program runs itself with --one), so no case
// starts on memory that an earlier one left to the allocator.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"
#include "constant_embedder.hpp"
#include "memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kib;

const char* kWords[] = {"the", "pond", "report", "quarterly", "results", "Alice", "Martin", "signed", "contract",
                        "with", "Acme", "Limited", "on", "March", "invoice", "payment", "due", "meeting", "notes"};

// `bytes` of words, in sentences; a line feed after every twelfth sentence unless `one_line`.
void write_text(const fs::path& file, std::size_t bytes, bool one_line) {
  std::mt19937 random(5);
  std::ofstream out(file, std::ios::binary);
  std::string sentence;
  for (std::size_t written = 0, n = 0; written < bytes; written += sentence.size(), ++n) {
    sentence.clear();
    for (int w = 0; w < 12; ++w) sentence += std::string(kWords[random() % std::size(kWords)]) + " ";
    sentence.back() = '.';
    sentence += !one_line && n % 12 == 11 ? '\n' : ' ';
    out << sentence;
  }
}

}  // namespace

namespace {

void measure(bool one_line, std::size_t mb, bool words) {
  testing::TempDir dir;
  const auto folder = dir.path() / "files";
  fs::create_directories(folder);
  write_text(folder / "big.txt", mb * 1000000, one_line);
  auto store = graph::PondStore::prepare(graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  ingest::IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<const ingest::LocalParser>();
  parts.extractor = std::make_shared<ingest::RulesExtractor>();
  if (!words) parts.embedder = std::make_shared<bench::ConstantEmbedder>();
  parts.read_ahead = 2;
  ingest::PondIngestor ingestor(std::move(parts));
  reset_peak();
  const long before = status_kib("VmRSS:");
  const auto start = Clock::now();
  ingestor.sync({folder});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double peak = (status_kib("VmHWM:") - before) / 1024.0;
  // What was stored: the whole text, or a note of what was left out.
  const auto documents = store->documents();
  const std::string stored = !ingestor.progress().failed.empty() || documents.empty() ? "failed"
                             : documents.front().error ? *documents.front().error
                                                       : "stored whole";
  fmt::print("{:<10} {:>4} MB: {:>6.1f} s, peak {:>6.0f} MiB above the {:.0f} MiB before = {:.1f} x the file; {}\n",
             one_line ? "one line" : "lines", mb, seconds, peak, before / 1024.0, peak * 1048576 / (mb * 1e6), stored);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool words = argc > 1 && std::string(argv[argc - 1]) == "--words";
  if (words) --argc;
  if (argc == 4 && std::string(argv[1]) == "--one") {
    measure(std::string(argv[2]) == "one-line", std::stoul(argv[3]), words);
    return 0;
  }
  const std::size_t smallest = argc > 1 ? std::stoul(argv[1]) : 25;
  const std::size_t largest = argc > 2 ? std::stoul(argv[2]) : 100;
  fmt::print("{}\n", words ? "words only" : "with vectors of 384 dimensions");
  for (const char* shape : {"one-line", "lines"})
    for (std::size_t mb = smallest; mb <= largest; mb *= 2)
      if (std::system(fmt::format("/proc/{}/exe --one {} {}{}", ::getpid(), shape, mb, words ? " --words" : "").c_str()) != 0)
        return 1;
  return 0;
}
