// What a page call costs: `app_state` with a full batch and a long history (answered on the
// window layer's thread, so it must stay well under a frame), and a task command's round trip
// through the router and the runtime to the document service and back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/testing/app_harness.hpp"

using namespace narv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first two counts set how much state the snapshot has to carry; the last two are the samples
// behind each set of percentiles.
constexpr std::size_t kItems = 200;
constexpr std::size_t kHistory = 1000;
constexpr int kRounds = 1000;
constexpr int kTaskRounds = 300;

// Builds the history as one JSON array. The index is padded to twelve digits, so each id is
// distinct and keeps the shape of a UUID: entry 7 ends in 000000000007.
std::string history_file() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kHistory; ++i) {
    list.push_back({{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                    {"date", "2024-05-01T10:00:00Z"},
                    {"filename", fmt::format("report {}.pdf", i)},
                    {"source", fmt::format("/home/ada/Documents/report {}.pdf", i)},
                    {"operations", {"extract", "summarise", "share"}},
                    {"failed", nlohmann::ordered_json::array()},
                    {"outputs", {fmt::format("/home/ada/Downloads/report {}.md", i)}},
                    {"piiFound", 3},
                    {"summary", std::string(300, 's')},
                    {"link",
                     {{"url", "https://narv.example/s/abc"},
                      {"documentId", "d"},
                      {"shareId", "s"},
                      {"expiresAt", "2024-05-02T10:00:00Z"},
                      {"revoked", false}}}});
  }
  return list.dump();
}

struct Figures {
  double p50, p95, max;
};

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured.
// Needs at least one sample: on an empty vector the size minus one wraps round and there is no
// last element.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks a measured sample rather than interpolating: of 300 samples p95 is index 285, the 286th
  // smallest. The bound keeps a q of 1 on the last element.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.95), ms.back()};
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string history = history_file();
  testing::AppHarness app({.device_key = "k",
                           .configure =
                               [&](app::AppConfig& c) {
                                 // The directory has to come first: an ofstream creates no folders
                                 // and fails without throwing, which would leave the history
                                 // empty.
                                 fs::create_directories(c.paths.history().parent_path());
                                 // The temporary stream closes at the end of this statement, so
                                 // the whole file is on disk before the callback returns.
                                 std::ofstream(c.paths.history()) << history;
                               },
                           .check_records = false});
  app.service.on("GET", "/api/v1/jobs", testing::Reply::json("[]"));
  app.service.on("POST", "/api/v1/worker/wake", testing::Reply::json("{}"));

  nlohmann::json paths = nlohmann::json::array();
  for (std::size_t i = 0; i < kItems; ++i) paths.push_back(app.file(fmt::format("file {:03}.pdf", i), "%PDF").string());
  app.call("batch_add", nlohmann::json({{"paths", paths}}).dump());

  std::size_t bytes = 0;
  std::vector<double> in_call;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    // Nothing waits here: the sample ends when the call returns, so it covers the answer only
    // because that is given within the call.
    app.router->call("main", "app_state", "{}", nullptr, [&](app::Outcome o) { bytes = o.value.size(); });
    in_call.push_back(since(start));
  }
  auto snapshot = figures(in_call);

  std::vector<double> task;
  for (int i = 0; i < kTaskRounds; ++i) {
    // A promise can be fulfilled only once, so each round needs a new one.
    std::promise<void> done;
    auto start = Clock::now();
    app.router->call("main", "jobs_refresh", "{}", nullptr, [&](app::Outcome) { done.set_value(); });
    // Blocks until the reply arrives, so rounds never overlap and the promise the callback refers
    // to outlives the request.
    done.get_future().wait();
    task.push_back(since(start));
  }
  auto round_trip = figures(task);

  std::printf(
      "app_state (%zu batch items, %zu history entries, %zu bytes): p50 %.2f ms, p95 %.2f ms, max %.2f ms "
      "(goal: p95 <= 5 ms)\n",
      kItems, kHistory, bytes, snapshot.p50, snapshot.p95, snapshot.max);
  std::printf("task command round trip (jobs_refresh over HTTP on 127.0.0.1): p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
              round_trip.p50, round_trip.p95, round_trip.max);
  // The goal is only printed: the exit code is 0 whatever the figures.
  return 0;
}
