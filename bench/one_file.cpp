// Memory of filling a pond with one large file: the pass (read, cut, graph, store) over a
// folder holding one .txt file, as one line and as many lines, at doubling sizes; the peak
// resident memory above what the program held before is printed with its ratio to the file's
// size. A ratio that stays flat as the size doubles bounds memory by the file's size. Passages
// are embedded by a stand-in giving vectors of the real model's 384 dimensions, so the figures
// hold the vectors' memory but not the model's time.
//
//   bench_one_file [SMALLEST_MB] [LARGEST_MB] [--words] [--shape=SHAPE]...   (default 25 100)
// With --words the pond is words only (no embedder), so no vectors are held at all. A shape is
// one-line or lines (a .txt, the default: both), pdf (pages of text that pdftotext reads) or docx
// (paragraphs in its XML); the size is the text's.
// Each case runs in a process of its own (the program runs itself with --one), so no case
// starts on memory that an earlier one left to the allocator.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "constant_embedder.hpp"
#include "document_files.hpp"
#include "memory.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kib;

const char* kWords[] = {"the",     "pond",     "report", "quarterly", "results", "Alice", "Martin",
                        "signed",  "contract", "with",   "Acme",      "Limited", "on",    "March",
                        "invoice", "payment",  "due",    "meeting",   "notes"};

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

// `bytes` of words as a PDF or a docx: paragraphs of a few sentences.
void write_document(const fs::path& file, std::size_t bytes, const std::string& kind) {
  std::mt19937 random(5);
  std::vector<std::string> paragraphs;
  for (std::size_t written = 0; written < bytes; written += paragraphs.back().size()) {
    std::string paragraph;
    for (int s = 0; s < 6; ++s) {
      for (int w = 0; w < 12; ++w) paragraph += std::string(kWords[random() % std::size(kWords)]) + " ";
      paragraph.back() = '.';
      paragraph += ' ';
    }
    paragraph.pop_back();
    paragraphs.push_back(std::move(paragraph));
  }
  bench::write_document(file, kind, paragraphs);
  // What writing it took goes back to the system before the pass is measured.
  malloc_trim(0);
}

}  // namespace

namespace {

void measure(const std::string& shape, std::size_t mb, bool words) {
  testing::TempDir dir;
  const auto folder = dir.path() / "files";
  fs::create_directories(folder);
  if (shape == "pdf" || shape == "docx") write_document(folder / ("big." + shape), mb * 1000000, shape);
  else write_text(folder / "big.txt", mb * 1000000, shape == "one-line");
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
                             : documents.front().error                                ? *documents.front().error
                                                                                      : "stored whole";
  fmt::print("{:<10} {:>4} MB: {:>6.1f} s, peak {:>6.0f} MiB above the {:.0f} MiB before = {:.1f} x the text; {}\n",
             shape == "one-line" ? "one line" : shape, mb, seconds, peak, before / 1024.0, peak * 1048576 / (mb * 1e6),
             stored);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool words = false;
  std::vector<std::string> shapes, args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--words") words = true;
    else if (arg.starts_with("--shape=")) shapes.push_back(arg.substr(8));
    else args.push_back(arg);
  }
  if (args.size() == 3 && args[0] == "--one") {
    measure(args[1], std::stoul(args[2]), words);
    return 0;
  }
  if (shapes.empty()) shapes = {"one-line", "lines"};
  const std::size_t smallest = args.size() > 0 ? std::stoul(args[0]) : 25;
  const std::size_t largest = args.size() > 1 ? std::stoul(args[1]) : 100;
  fmt::print("{}\n", words ? "words only" : "with vectors of 384 dimensions");
  for (const auto& shape : shapes)
    for (std::size_t mb = smallest; mb <= largest; mb *= 2)
      if (std::system(
              fmt::format("/proc/{}/exe --one {} {}{}", ::getpid(), shape, mb, words ? " --words" : "").c_str()) != 0)
        return 1;
  return 0;
}
