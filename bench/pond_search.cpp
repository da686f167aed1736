// Pond store figures: filling a pond (passages saved, then embedded in batches of 64 as pond
// ingestion does), loading its vector index, and word, vector and hybrid search latencies
// (the query's embedding is given, not computed).
//
// usage: bench_pond_search [--keep DIR] [PASSAGES...] [FILE.narv...]   (default: 10000 100000)
// A FILE.narv is a pond filled by an earlier run, measured as it is; --keep fills the ponds in
// DIR and leaves them there, to measure a large pond again without filling it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"
#include "pond_fill.hpp"
#include "text_maker.hpp"

namespace {

using namespace narv::graph;
using narv::bench::TextMaker;
using Clock = std::chrono::steady_clock;
using narv::bench::kPassagesPerDocument;
using narv::bench::unit_vector;

constexpr std::size_t kDim = 384;
constexpr std::size_t kBatch = 64;
constexpr int kQueries = 300;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident and peak memory of this process, in MiB.
std::pair<double, double> memory_mib() {
  std::ifstream status("/proc/self/status");
  double rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  return {rss, peak};
}

struct Latency {
  double p50, p95;
};

template <class F>
Latency measure(F&& run, int queries = kQueries) {
  std::vector<double> times;
  for (int i = 0; i < queries; ++i) {
    auto start = Clock::now();
    run(i);
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 95 / 100]};
}

void measure_pond(const std::filesystem::path& file, TextMaker& text);

void run(std::size_t passages, const std::filesystem::path& folder) {
  fmt::print("\n== {} passages ({} documents of {}, {}-dimension vectors) ==\n", passages,
             passages / kPassagesPerDocument, kPassagesPerDocument, kDim);
  auto file = folder / fmt::format("bench-{}.narv", passages);
  TextMaker text(42);

  {
    auto store = PondStore::prepare(open_connection(file, Access::ReadWrite));
    double save_ms = 0;
    for (std::size_t d = 0; d * kPassagesPerDocument < passages; ++d) {
      auto doc = narv::bench::bench_document(d);
      auto chunks = narv::bench::bench_passages(d, passages, 0, text);
      auto start = Clock::now();
      store->save(doc, chunks);
      save_ms += ms_since(start);
    }
    fmt::print("save (no embeddings):       {:8.0f} passages/s  ({:.1f} s)\n", passages / (save_ms / 1000),
               save_ms / 1000);

    // Embedding in batches of 64, as pond ingestion does; the batch time must stay flat.
    std::vector<double> batch_ms;
    std::size_t embedded = 0;
    auto start = Clock::now();
    for (;;) {
      auto batch_start = Clock::now();
      auto missing = store->chunks_missing_embeddings(kBatch);
      if (missing.empty()) break;
      std::vector<ChunkEmbedding> vectors;
      for (const auto& c : missing) vectors.push_back({c.id, unit_vector(text.random())});
      store->set_embeddings(vectors);
      batch_ms.push_back(ms_since(batch_start));
      embedded += missing.size();
    }
    double embed_ms = ms_since(start);
    // Medians of the batches of the first and the last 1,000 passages.
    std::size_t edge = std::max<std::size_t>(1, std::min(batch_ms.size() / 2, 1000 / kBatch));
    auto median = [](std::vector<double> part) {
      std::nth_element(part.begin(), part.begin() + static_cast<long>(part.size() / 2), part.end());
      return part[part.size() / 2];
    };
    double first = median({batch_ms.begin(), batch_ms.begin() + static_cast<long>(edge)});
    double last = median({batch_ms.end() - static_cast<long>(edge), batch_ms.end()});
    fmt::print("embed (batches of {}):      {:8.0f} passages/s  ({:.1f} s, {} passages)\n", kBatch,
               embedded / (embed_ms / 1000), embed_ms / 1000, embedded);
    fmt::print("  ms per batch (median), first {} passages: {:.2f}; last {}: {:.2f} (ratio {:.2f})\n", edge * kBatch,
               first, edge * kBatch, last, last / first);
  }

  measure_pond(file, text);
}

// The figures of a filled pond: opening it, then the latencies.
void measure_pond(const std::filesystem::path& file, TextMaker& text) {
  auto before = memory_mib();
  auto start = Clock::now();
  auto store = PondStore::open_read_only(file);
  double load_ms = ms_since(start);
  auto after = memory_mib();
  std::size_t index_bytes = 0, rows = 0, in_memory = 0;
  store->read_vectors([&](const VectorIndex& index) {
    index_bytes = index.memory_bytes();
    rows = index.size();
    in_memory = index.rows_in_memory();
  });
  fmt::print(
      "open + load vector index:   {:8.1f} ms  ({} rows, {} with their floats in memory, index {:.1f} MiB, "
      "resident +{:.1f} MiB, peak {:.1f} MiB)\n",
      load_ms, rows, in_memory, index_bytes / 1048576.0, after.first - before.first, after.second);

  std::vector<std::string> keywords, questions;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < kQueries; ++i) {
    keywords.push_back(text.keywords());
    questions.push_back(text.question());
    vectors.push_back(unit_vector(text.random()));
  }
  std::size_t found = 0;
  // min_similarity -1: every vector candidate takes part, the most rows to fetch.
  auto search = [&](const std::string& query, const std::vector<float>* vector) {
    found += store->search(query, vector ? std::optional(*vector) : std::nullopt, -1.0f, 10).size();
  };
  // The first questions of a store just opened read their common words' rows afresh (questions
  // of their own, so that the latencies below are those of questions not asked before).
  std::vector<double> first;
  for (int i = 0; i < 5; ++i) {
    auto question = text.question();
    auto vector = unit_vector(text.random());
    auto asked = Clock::now();
    search(question, &vector);
    first.push_back(ms_since(asked));
  }
  fmt::print("first 5 hybrid questions (ms): {:.1f} {:.1f} {:.1f} {:.1f} {:.1f}\n", first[0], first[1], first[2],
             first[3], first[4]);
  fmt::print("open and first hybrid question: {:.1f} ms\n", load_ms + first[0]);
  fmt::print("latency (ms; {} queries, questions {}):  p50     p95\n", kQueries, kQueries / 5);
  auto show = [](const char* what, Latency l) { fmt::print("  {:30} {:7.2f} {:7.2f}\n", what, l.p50, l.p95); };
  show("word-only search (keywords)", measure([&](int i) { search(keywords[i], nullptr); }));
  // Questions hold common words that match nearly every passage: slow, so fewer of them.
  show("word-only search (questions)", measure([&](int i) { search(questions[i], nullptr); }, kQueries / 5));
  show("vector scan (nearest 50)", measure([&](int i) { found += store->nearest(vectors[i], 50).size(); }));
  // The same answers with every row scored from its floats: what the 8-bit codes spare (when the
  // floats are in memory; an index loaded from its stored codes reads them from the file).
  if (in_memory == rows) {
    show("  the same, every row scored", measure([&](int i) {
           store->read_vectors(
               [&](const VectorIndex& index) { found += index.nearest_by_full_scan(vectors[i], 50).size(); });
         }));
  }
  show("vector-only search", measure([&](int i) { search("", &vectors[i]); }));
  show("hybrid search (keywords)", measure([&](int i) { search(keywords[i], &vectors[i]); }));
  show("hybrid search (questions)", measure([&](int i) { search(questions[i], &vectors[i]); }, kQueries / 5));
  fmt::print("  ({} hits in all)\n", found);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
  std::vector<std::size_t> sizes;
  std::vector<std::string> files;
  std::optional<std::filesystem::path> kept;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) kept = argv[++i];
    else if (arg.ends_with(".narv")) files.push_back(arg);
    else sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  }
  if (sizes.empty() && files.empty()) sizes = {10000, 100000};
  std::string pattern = (std::filesystem::temp_directory_path() / "narv-bench-XXXXXX").string();
  if (kept) std::filesystem::create_directories(*kept);
  else if (!mkdtemp(pattern.data())) return 1;
  std::filesystem::path folder = kept ? *kept : std::filesystem::path(pattern);
  // Other work on the machine moves these figures: say how busy it was.
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  fmt::print("load average at start: {} (1 min), {} (5 min); one thread\n", one, five);
  for (auto n : sizes) run(n, folder);
  for (const auto& file : files) {
    // A pond filled by an earlier run (of this or another version): brought to the newest layout
    // once, as the program's first read-write opening does, then measured as a filled one.
    fmt::print("\n== {} ==\n", file);
    auto start = Clock::now();
    PondStore::prepare(open_connection(file, Access::ReadWrite));
    fmt::print("first read-write opening (migrates an older file): {:.1f} s\n", ms_since(start) / 1000);
    TextMaker text(42);
    measure_pond(file, text);
  }
  if (!kept) std::filesystem::remove_all(folder);
  return 0;
}
