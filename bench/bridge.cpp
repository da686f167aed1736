// The page bridge in a real window: call round trips from the page, events per second to two
// windows, and the time from start to the first painted page. Needs an X server and a session
// bus: xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/bench_bridge
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "narv/app/config/config.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/pages.hpp"
#include "narv/platform/runtime.hpp"

using nlohmann::json;
namespace desk = narv::desktop;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;
constexpr int kEvents = 5000;
// Set during static initialization, before main runs, so the first-paint figure also covers
// building the configuration and creating the windows.
const Clock::time_point kStart = Clock::now();

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Polls every 5 ms until the bridge exists and the page has left its loading screen. The second
// nested animation frame runs only after the first one's frame was due, so 'painted' is not sent
// ahead of the drawing.
const char* const kWhenPainted = R"(
(function poll() {
  const s = document.querySelector('[data-screen]');
  if (!window.__narvBridge || !s || s.dataset.screen === 'loading') return setTimeout(poll, 5);
  requestAnimationFrame(() => requestAnimationFrame(() => __narvBridge.invoke('painted', {})));
})();)";

// Each call is awaited before the next is sent, so one call at a time is in flight and the handler
// can read round trips from arrival times. The text is a printf format: a literal percent sign in
// it must be doubled.
const char* const kRoundTrips = R"(
(async () => {
  const times = [];
  const t0 = performance.now();
  for (let i = 0; i < %d; i++) {
    const t = performance.now();
    await __narvBridge.invoke('echo', {i, text: 'a short reply'});
    times.push(performance.now() - t);
  }
  await __narvBridge.invoke('round_trips', {times, total: performance.now() - t0});
})();)";

// 'listening' is sent only once the subscription has resolved, so no counted event can be emitted
// too early. The strict equality reports the target count once, even if more events follow.
const char* const kCountEvents = R"(
window.__seen = 0;
__narvBridge.listen('bench', () => { if (++window.__seen === %d) __narvBridge.invoke('events_seen', {}); })
  .then(() => __narvBridge.invoke('listening', {}));)";

// Runs the benchmark as a chain in which each page command starts the next step: 'painted' from
// the main window starts the echo calls, 'round_trips' prints them and installs the event
// counters, 'listening' from both windows starts the events, and 'events_seen' from both prints
// the rate and quits.
class Bench : public desk::CommandHandler {
 public:
  desk::Desktop* desktop = nullptr;
  // Window labels that have reported each step; being sets, they count a window once however often
  // it reports.
  std::set<std::string> painted, listening, seen;
  double first_paint_ms = 0;
  Clock::time_point events_start;
  std::vector<Clock::time_point> arrivals;

  bool handle(desk::Call& call) override {
    const auto& c = call.command;
    // A fixed signed-out state with empty lists answers the pages, since no application core is
    // built here.
    if (c == "app_state") {
      call.reply.ok(
          R"({"session":{"state":"signedOut","error":null},"account":null,"batch":{"items":[],"selected":["extract"],"options":{},"combinedSummary":null,"running":false,"startedAt":null},"history":[],"jobs":[],"baseUrl":"","settings":null,"activity":null,"lastQuickResult":null,"ponds":[],"model":{"ready":false,"downloading":false,"done":0,"total":0,"error":null}})");
    } else if (c == "echo") {
      // The page sends each call when the last reply arrived: the gaps between arrivals here are
      // whole round trips, on a finer clock than the page's.
      arrivals.push_back(Clock::now());
      call.reply.ok(call.args);
    } else if (c == "painted") {
      call.reply.ok("null");
      if (painted.empty()) first_paint_ms = ms_since(kStart);
      painted.insert(call.window);
      if (call.window == "main") {
        std::printf("start to first painted page: %.0f ms\n", first_paint_ms);
        char script[1024];
        std::snprintf(script, sizeof script, kRoundTrips, kCalls);
        desktop->evaluate("main", script);
      }
    } else if (c == "round_trips") {
      call.reply.ok("null");
      json a = json::parse(call.args);
      std::vector<double> gaps;
      for (std::size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
      // 2,000 arrivals leave 1,999 gaps, so p50 is index 999 and p95 is index 1999 * 95 / 100 =
      // 1899. Indexing needs at least one gap, hence at least two calls.
      std::sort(gaps.begin(), gaps.end());
      std::printf("call round trip over %d calls: p50 %.3f ms, p95 %.3f ms, mean %.3f ms (page's clock)\n", kCalls,
                  gaps[gaps.size() / 2], gaps[gaps.size() * 95 / 100], a["total"].get<double>() / kCalls);
      char script[1024];
      std::snprintf(script, sizeof script, kCountEvents, kEvents);
      for (const auto& label : desktop->labels()) desktop->evaluate(label, script);
    } else if (c == "listening") {
      call.reply.ok("null");
      listening.insert(call.window);
      if (listening.size() == 2) {
        events_start = Clock::now();
        narv::runtime::Runtime::shared().tasks().post([this] {
          for (int i = 0; i < kEvents; ++i) desktop->emit("bench", json{{"n", i}, {"text", "a pond changed"}}.dump());
        });
      }
    } else if (c == "events_seen") {
      call.reply.ok("null");
      seen.insert(call.window);
      if (seen.size() == 2) {
        // The clock stops when the slower window reports: 5,000 events in 250 ms would print
        // 20,000 events/s per window.
        double ms = ms_since(events_start);
        std::printf("events to two windows: %d events each in %.0f ms, %.0f events/s per window\n", kEvents, ms,
                    kEvents / (ms / 1000.0));
        desktop->quit();
      }
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_bridge needs an X server: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 2;
  }
  auto context = narv::app::config::build_context_at_start(narv::pages::embedded());
  Bench bench;
  desk::DesktopOptions o = narv::app::config::desktop_options(context);
  o.application_id = "com.quintaro.filenarv.bench";
  o.handler = &bench;
  o.unique = false;
  auto main_window = narv::app::config::window_options(context.config.windows.at(0));
  main_window.visible = true;
  desk::WindowOptions drop;
  drop.label = "drop";
  drop.url = "/drop";
  drop.width = 300;
  drop.height = 380;
  // The handler waits for exactly two windows, so a change to this list needs the same change in
  // its size checks.
  o.windows = {main_window, drop};
  // Every loaded page gets the paint probe; the main window's gives the figure.
  desk::Desktop* target = nullptr;
  // Captured by reference because the options are moved into the Desktop before its address is
  // known; the pointer must be set before run.
  o.on_page_loaded = [&target](const std::string& label) { target->evaluate(label, kWhenPainted); };
  desk::Desktop desktop(std::move(o));
  bench.desktop = &desktop;
  target = &desktop;
  return desktop.run(1, argv);
}
