// A question asked while a backfill embeds: a pond of 100,000 passages of which the last 4,000
// have no vector yet, searched through the pond's own engine (the query embedded by a model of
// the real model's shape, then words and vectors) while the same engine gives those passages
// their vectors inside a pass's write batch, as a pass does; and the same questions with the
// pond quiet, in stretches that take turns with the backfill's, for comparison (the ratio of the
// two 95th percentiles last).
//
// usage: bench_backfill_search [PASSAGES] [MISSING]   (default: 100000 4000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"
#include "pond_fill.hpp"
#include "text_maker.hpp"

namespace {
namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;
using narv::bench::unit_vector;

// Enough questions that a 95th percentile is not a matter of the three slowest: with 60, one
// hiccup of a shared machine moved it by several milliseconds.
constexpr std::size_t kQuestions = 300;
// Questions come at this pace, on the quiet pond as during the backfill: a question after a
// pause finds the processors and caches as a user's does, so only the backfill tells the two
// apart.
constexpr auto kQueryEvery = std::chrono::milliseconds(50);
// Quiet questions asked (whole or in steps) between two stretches of backfill, and how long a
// stretch lasts.
constexpr std::size_t kQuietTurns = 100;
constexpr auto kBackfillStretch = std::chrono::seconds(15);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's time on a processor and waiting in a run queue for one, in ms (the kernel's
// scheduler figures): a step's time less these two is time spent blocked (locks, disk).
std::pair<double, double> thread_schedule_ms() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double on = 0, waiting = 0;
  stat >> on >> waiting;
  return {on / 1e6, waiting / 1e6};
}

// Of sorted times.
double p95_of_sorted(const std::vector<double>& times) {
  return times[std::min(times.size() - 1, times.size() * 95 / 100)];
}

std::string percentiles(std::vector<double> times) {
  if (times.empty()) return "no queries";
  std::sort(times.begin(), times.end());
  return fmt::format("p50 {:.1f} ms, p95 {:.1f} ms, most {:.1f} ms over {} queries", times[times.size() / 2],
                     p95_of_sorted(times), times.back(), times.size());
}

double p95(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : p95_of_sorted(times);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t passages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t missing = std::min(passages, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  embed::ModelFolder folder(models);
  fs::create_directories(folder.path());
  for (const auto& f : embed::model::files)
    fs::create_symlink(fs::path(NARV_BENCH_MODEL_DIR) / std::string(f.name), folder.path() / std::string(f.name));
  auto embedder = std::make_shared<embed::LocalEmbedder>(models);
  embedder->embed_query("warm up");

  auto start = Clock::now();
  auto store = graph::PondStore::prepare(graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadWrite));
  store->set_meta("embedder", embedder->identifier());
  bench::TextMaker text(7);
  bench::fill_pond(*store, passages, passages - missing, text);
  store->checkpoint();
  fmt::print("a pond of {} passages, {} without a vector ({:.0f} s to fill)\n", passages, missing,
             ms_since(start) / 1000);

  ingest::IngestorParts parts;
  parts.store = store;
  parts.embedder = embedder;
  ingest::PondIngestor engine(std::move(parts));
  bench::TextMaker queries(11);
  std::vector<std::string> questions;
  for (std::size_t i = 0; i < kQuestions; ++i) questions.push_back(queries.question());
  // Each question is asked whole, then in its two steps, to show where the time goes: the
  // query's embedding (its turn at the model included) and the search of the store with that
  // vector.
  struct Steps {
    std::vector<double> whole, embedding, searching, on_cpu, for_cpu, blocked;
  };
  auto ask = [&](Steps& steps, std::size_t turn) {
    const auto& q = questions[(turn / 2) % questions.size()];
    const bool whole = turn % 2 == 0;
    auto t = Clock::now();
    if (whole) {
      engine.search(q, 30);
      steps.whole.push_back(ms_since(t));
      return;
    }
    auto vector = embedder->embed_query(q);
    steps.embedding.push_back(ms_since(t));
    auto s = Clock::now();
    auto before = thread_schedule_ms();
    store->search(q, vector, embedder->min_similarity(), 30);
    auto after = thread_schedule_ms();
    steps.searching.push_back(ms_since(s));
    steps.on_cpu.push_back(after.first - before.first);
    steps.for_cpu.push_back(after.second - before.second);
    steps.blocked.push_back(steps.searching.back() - steps.on_cpu.back() - steps.for_cpu.back());
  };
  auto show = [](const char* what, const Steps& steps, const char* goal) {
    fmt::print("{}: {}{}\n", what, percentiles(steps.whole), goal);
    fmt::print("  its embedding alone: {}\n  its search with that vector: {}\n", percentiles(steps.embedding),
               percentiles(steps.searching));
    fmt::print("    of which on a processor: {}\n    waiting for a processor: {}\n    blocked (locks, disk): {}\n",
               percentiles(steps.on_cpu), percentiles(steps.for_cpu), percentiles(steps.blocked));
  };
  // The same questions on the quiet pond and during the backfill, each asked once before so that
  // neither finds what the other left in the caches. Quiet stretches and stretches of backfill
  // take turns, so that what else the machine does moves both figures alike.
  Steps unmeasured, quiet, during;
  for (std::size_t turn = 0; turn < 2 * questions.size(); ++turn) ask(unmeasured, turn);
  std::size_t quiet_turn = 0, during_turn = 0;
  double backfill_ms = 0;
  bool done = false;
  while (!done) {
    for (std::size_t i = 0; i < kQuietTurns; ++i) {
      ask(quiet, quiet_turn++);
      std::this_thread::sleep_for(kQueryEvery);
    }
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::thread backfill([&] {
      auto s = Clock::now();
      {
        graph::PondStore::WriteBatch batch(*store);  // as a pass embeds: inside its write batch
        engine.embed_missing(stop.get_token());
      }
      backfill_ms += ms_since(s);
      ended = true;
    });
    const auto stretch_end = Clock::now() + kBackfillStretch;
    while (!ended && Clock::now() < stretch_end) {
      ask(during, during_turn++);
      std::this_thread::sleep_for(kQueryEvery);
    }
    done = !stop.stop_requested() && ended;
    stop.request_stop();
    backfill.join();
  }
  show("a question, the pond quiet", quiet, "");
  fmt::print("backfill of {} passages: {:.0f} passages/s\n", missing, missing / (backfill_ms / 1000));
  show("a question while the backfill embeds", during, "  (goal p95 <= 25 ms)");
  fmt::print("p95 of a question during the backfill against the quiet pond's: {:.2f} (goal <= 1.1)\n",
             p95(during.whole) / p95(quiet.whole));
  return 0;
}
