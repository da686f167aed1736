// Pond manager figures over 10 ponds of 10,000 passages each (one passage per file, so 100,000
// files in all): the search over every pond and that of one pond, for search-box queries and
// questions, each including one query embedding with a model of the real model's shape; the
// views of every pond as "ponds_list" and the snapshot build them; and the start of every pond
// when nothing changed on disk (until every first pass has ended).
//
// usage: bench_ponds [PONDS] [FILES_PER_POND]   (default: 10 10000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/app/ponds.hpp"
#include "narv/embed/embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/testing/temp_dir.hpp"
#include "pond_fill.hpp"
#include "silent_handle.hpp"
#include "text_maker.hpp"

namespace {
namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;
using narv::bench::unit_vector;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  double p50, p95;
};

template <class F>
Latency measure(int runs, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    run(i);
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 95 / 100)]};
}

// Counts the "ponds" events, so the start-up can wait for every first pass to end.
class CountingHandle : public narv::bench::SilentHandle {
 public:
  void emit(std::string_view event, std::string) override {
    if (event != "ponds") return;
    std::lock_guard lock(mutex_);
    ++ponds_;
    changed_.notify_all();
  }
  void wait_for(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ponds_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ponds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int pond_count = argc > 1 ? std::atoi(argv[1]) : 10;
  const int files_per_pond = argc > 2 ? std::atoi(argv[2]) : 10000;
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  {
    embed::ModelFolder folder(models);
    fs::create_directories(folder.path());
    for (const auto& file : embed::model::files)
      fs::create_symlink(fs::path(NARV_BENCH_MODEL_DIR) / std::string(file.name),
                         folder.path() / std::string(file.name));
  }
  fmt::print("{} ponds of {} files, one passage each ({} files in all)\n", pond_count, files_per_pond,
             pond_count * files_per_pond);

  // The ponds, their files and their stored documents, as a finished pass leaves them.
  auto setup_start = Clock::now();
  std::vector<graph::PondInfo> entries;
  {
    auto ponds = app::Ponds::create({.ponds_dir = dir.path() / "ponds", .models_dir = models});
    narv::bench::TextMaker text(7);
    for (int p = 0; p < pond_count; ++p) {
      const fs::path docs = dir.path() / "docs" / fmt::format("pond{}", p);
      fs::create_directories(docs);
      auto entry = ponds->library().create(
          graph::PondInfo::make(fmt::format("Pond {}", p), {docs}, graph::PondMode::Local, "general"));
      auto store = ponds->library().store(entry);
      store->set_meta("embedder", ponds->embedder()->identifier());
      store->set_meta("extractor", ingest::RulesExtractor().identifier());
      for (int f = 0; f < files_per_pond; ++f) {
        const std::string passage = text.passage();
        const fs::path path = docs / fmt::format("{:05}.txt", f);
        std::ofstream(path) << passage;
        struct stat st {};
        ::stat(path.c_str(), &st);
        auto doc = narv::bench::stored_document(path.string(), docs.string(), fmt::format("{:05}", f));
        doc.size = st.st_size;
        doc.modified_at = *graph::DbDate::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        doc.graph_at = graph::DbDate::now();
        store->save(doc, {{0, std::nullopt, passage, 130, std::nullopt}});
      }
      for (;;) {
        auto missing = store->chunks_missing_embeddings(512);
        if (missing.empty()) break;
        std::vector<graph::ChunkEmbedding> vectors;
        for (const auto& c : missing) vectors.push_back({c.id, unit_vector(text.random())});
        store->set_embeddings(vectors);
      }
      entries.push_back(entry);
    }
  }
  fmt::print("set-up: {:.1f} s\n", ms_since(setup_start) / 1000);

  // A fresh manager, as after a restart: nothing opened yet.
  auto ponds = app::Ponds::create({.ponds_dir = dir.path() / "ponds", .models_dir = models});
  auto handle = std::make_shared<CountingHandle>();
  ponds->set_handle(handle);

  auto start = Clock::now();
  ponds->start_all();
  handle->wait_for(2 * pond_count);  // every first pass: "ponds" before and after
  fmt::print("start_all, nothing changed (every first pass ended): {:.0f} ms  (goal <= 2000 ms)\n", ms_since(start));

  narv::bench::TextMaker queries(11);
  std::vector<std::string> typed, asked;
  for (int i = 0; i < 60; ++i) {
    typed.push_back(queries.keywords());
    asked.push_back(queries.question());
  }
  ponds->search_all("warm up");
  for (const auto* set : {&typed, &asked}) {
    const char* kind = set == &typed ? "search-box queries" : "questions";
    auto all = measure(60, [&](int i) { ponds->search_all((*set)[static_cast<std::size_t>(i)]); });
    fmt::print("ponds_search_all, {} (one query embedding, {} ponds): p50 {:.1f} ms, p95 {:.1f} ms  (goal <= 100 ms)\n",
               kind, pond_count, all.p50, all.p95);
    // The pages' search of one pond: its own query embedding and up to 30 hits.
    auto one = measure(60, [&](int i) { ponds->search(entries.front().id, (*set)[static_cast<std::size_t>(i)]); });
    fmt::print("pond_search, {} (one pond of {} passages): p50 {:.1f} ms, p95 {:.1f} ms  (goal <= 100 ms)\n", kind,
               files_per_pond, one.p50, one.p95);
  }
  auto views = measure(200, [&](int) { ponds->views(); });
  fmt::print("ponds_list / app_state views, every pond counted: p50 {:.2f} ms, p95 {:.2f} ms  (goal <= 20 ms)\n",
             views.p50, views.p95);
  ponds->stop_all();
  return 0;
}
