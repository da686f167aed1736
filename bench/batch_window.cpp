// A big batch in the real window: files whose extraction answers long texts, run with extract,
// chunk, chat and find-personal-data at the fake document service, with the application state,
// its router and the real pages. Prints the peak memory of the web process and of the core, how
// long after the run's end the page showed the final state, the page's longest task while the
// events came, and how many "batch" events the page got; with BENCH_VERBOSE, where each event's
// time went in the page (times are the wall clock's milliseconds, modulo 1,000,000) and each
// process's processor time by thread, and with BENCH_TRACE too what ran in the page's long gaps; with
// BENCH_MEMORY, the web process's memory over the run. Needs an X server and a session bus:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/bench_batch_window [files KB]
// Without arguments it runs 200 files of 100 KB, then 1,000 files of 20 KB, each in a process of
// its own. A watchdog stops a run whose web process or core grows past --limit-mb (2,500 MB).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_window.hpp"
#include "narv/app/config/config.hpp"
#include "narv/app/router.hpp"
#include "narv/app/session.hpp"
#include "narv/app/shell/router_handler.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/pages.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/testing/app_harness.hpp"
#include "text_maker.hpp"

using nlohmann::json;
namespace app = narv::app;
namespace desk = narv::desktop;
namespace fs = std::filesystem;
using narv::testing::Reply;
using Clock = std::chrono::steady_clock;

namespace {

struct Plan {
  std::size_t files = 200;
  std::size_t kb = 100;
  long limit_mb = 2500;
};

constexpr std::size_t kChunks = 10;   // chunks of each file's text
constexpr double kFinalLimitS = 120;  // the page must show the final state by then

// Resident memory of a process in MiB, from a /proc status line ("VmRSS:", "VmHWM:").
double status_mib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return -1;
}

void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// The web process that draws our pages: our child named WebKitWebProcess.
pid_t web_process() {
  pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line, name;
    pid_t parent = 0;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) parent = std::atoi(line.c_str() + 5);
    }
    if (parent == self && name.find("WebKitWebProces") != std::string::npos) found = pid;
  }
  ::closedir(proc);
  return found;
}

// Samples both processes' memory; stops the whole program when one passes the limit.
class Watch {
 public:
  Watch(pid_t web, long limit_mb) : web_(web), limit_(static_cast<double>(limit_mb)) {
    thread_ = std::thread([this] {
      while (!done_) {
        double web = status_mib(web_, "VmRSS:"), core = status_mib(::getpid(), "VmRSS:");
        {
          std::lock_guard lock(mutex_);
          if (web > web_peak_) web_peak_at_ = Clock::now();
          web_peak_ = std::max(web_peak_, web);
          core_peak_ = std::max(core_peak_, core);
          if (std::getenv("BENCH_MEMORY")) trail_.push_back(web);
        }
        if (web > limit_ || core > limit_) {
          std::printf("  stopped by the watchdog: web process %.0f MiB, core %.0f MiB (limit %.0f MiB)\n", web, core,
                      limit_);
          std::fflush(stdout);
          std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Watch() {
    done_ = true;
    thread_.join();
  }
  std::pair<double, double> peaks() {
    std::lock_guard lock(mutex_);
    return {web_peak_, core_peak_};
  }
  Clock::time_point web_peak_at() {
    std::lock_guard lock(mutex_);
    return web_peak_at_;
  }
  std::vector<double> trail() {
    std::lock_guard lock(mutex_);
    return trail_;
  }

 private:
  pid_t web_;
  double limit_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  double web_peak_ = 0, core_peak_ = 0;
  Clock::time_point web_peak_at_;
  std::vector<double> trail_;
  std::thread thread_;
};

// Each thread's name and processor time (user and system, in clock ticks) of a process.
std::map<std::string, std::pair<std::string, long>> thread_times(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    out[e->d_name] = {stat.substr(open + 1, close - open - 1), utime + stime};
  }
  ::closedir(tasks);
  return out;
}

// What each thread of a process spent on a processor between two readings, the busiest first.
void print_thread_times(const char* what, pid_t pid, const std::map<std::string, std::pair<std::string, long>>& before,
                        const std::map<std::string, std::pair<std::string, long>>& after) {
  std::map<std::string, long> by_name;
  long total = 0;
  for (const auto& [tid, t] : after) {
    auto was = before.find(tid);
    long spent = t.second - (was == before.end() ? 0 : was->second.second);
    by_name[tid == std::to_string(pid) ? std::string("main-thread") : t.first] += spent;
    total += spent;
  }
  std::vector<std::pair<long, std::string>> list;
  for (const auto& [name, spent] : by_name) list.push_back({spent, name});
  std::sort(list.rbegin(), list.rend());
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string line = fmt::format("  {} on a processor: {:.0f} ms;", what, static_cast<double>(total) * tick);
  for (std::size_t i = 0; i < list.size() && i < 6; ++i)
    line += fmt::format(" {} {:.0f}", list[i].second, static_cast<double>(list[i].first) * tick);
  std::printf("%s\n", line.c_str());
}

// Files in the request: one multipart part each.
std::size_t parts(const std::string& body) {
  std::size_t n = 0;
  for (auto at = body.find("filename=\""); at != std::string::npos; at = body.find("filename=\"", at + 1)) ++n;
  return n;
}

// Each file's text: chunks of English-like text with the typographic marks of a real document.
std::vector<std::string> texts(const Plan& plan) {
  narv::bench::TextMaker maker(31);
  std::vector<std::string> pool;
  for (int i = 0; i < 64; ++i) {
    std::string passage = maker.passage(plan.kb * 1000 / kChunks);
    for (std::size_t at = 0; (at = passage.find(". ", at + 400)) != std::string::npos;)
      passage.replace(at, 2, "\u2019s. ");
    pool.push_back(passage.substr(0, plan.kb * 1000 / kChunks));
  }
  return pool;
}

const char* const kWhenReady = R"(
(function poll() {
  const s = document.querySelector('[data-screen]');
  if (!window.__narvBridge || !s || s.dataset.screen !== 'workbench') return setTimeout(poll, 20);
  __narvBridge.invoke('bench_painted', {});
})();)";

// The page's side: the gaps of a 10 ms timer (a gap is the longest task plus the timer's step),
// the "batch" events it got, and the moment every row shows its four operations done.
const char* const kProbe = R"(
(() => {
  const w = window.__benchProbe = { longest: 0, events: 0, rows: 0, log: [] };
  let last = performance.now();
  const at = (t) => ((performance.timeOrigin + t) %% 1000000).toFixed(0);
  setInterval(() => {
    const t = performance.now(), gap = t - last - 10;
    if (gap > 50) w.log.push(`gap ${gap.toFixed(0)} ms ending at ${at(t)}`);
    w.longest = Math.max(w.longest, gap);
    last = t;
  }, 10);
  const deliver = __narvBridge.event, stage = __narvBridge.stage;
  __narvBridge.event = (name, payload, pieces) => {
    const t = performance.now();
    if (name === 'batch') w.events++;
    const r = deliver(name, payload, pieces);
    if (name !== 'batch') return r;
    // With BENCH_VERBOSE, where an event's time goes: its handler, the page's effects of it (run
    // in the microtasks queued while it was handled, before this one), the wait for the next
    // frame (the tasks that ran meanwhile), that frame's style and layout, and its painting.
    const handled = performance.now();
    queueMicrotask(() => {
      const settled = performance.now();
      requestAnimationFrame(() => {
        const frame = performance.now();
        void document.body.offsetHeight;
        const laid = performance.now();
        setTimeout(() => w.log.push(`event ${(handled - t).toFixed(0)} ms, its effects ` +
          `${(settled - handled).toFixed(0)} ms, the next frame ${(frame - settled).toFixed(0)} ms later, styled and laid out ` +
          `in ${(laid - frame).toFixed(0)} ms, drawn ${(performance.now() - laid).toFixed(0)} ms later, at ${at(t)}`));
      });
    });
    return r;
  };
  __narvBridge.stage = (name, values, pieced, bytes) => {
    const t = performance.now();
    const r = stage(name, values, pieced, bytes);
    w.log.push(`stage ${Object.keys(values).length}+${Object.keys(pieced ?? {}).length}+${Object.keys(bytes ?? {}).length} at ${at(t)} took ${(performance.now() - t).toFixed(0)} ms`);
    return r;
  };
  const want = %zu;
  let told = false;
  (function poll() {
    const rows = document.querySelectorAll('[data-item]').length;
    if (!told && rows === want) {
      told = true;
      // The run starts once the rows are drawn, as a user's would: it starts on a press.
      requestAnimationFrame(() => requestAnimationFrame(() => __narvBridge.invoke('bench_rows', {})));
    }
    const done = document.querySelectorAll('[data-item] [data-status="done"]').length;
    if (rows === want && done === want * 4 && !document.querySelector('[data-clock]'))
      return __narvBridge.invoke('bench_final', w);
    setTimeout(poll, 20);
  })();
})();)";

// With BENCH_TRACE (printed with BENCH_VERBOSE), what ran in each gap of 120 ms or more: the page's timers and their
// microtasks (a Svelte update runs in those), its animation frame callbacks, the core's deliveries
// (a staging script's pieces are staged when its "stage" shows; its reading came before) and each
// frame from its start to the first task after it. What no entry covers ran in the webview
// itself: reading scripts, style, layout, painting, finding fonts.
const char* const kTrace = R"(
(() => {
  const spans = [];
  const now = () => performance.now();
  const at = (t) => ((performance.timeOrigin + t) % 1000000).toFixed(0);
  const log = (s) => window.__benchProbe.log.push(s);
  const st = window.setTimeout, si = window.setInterval, raf = window.requestAnimationFrame;
  const mc = new MessageChannel();
  let frameStart = 0, frameWanted = false;
  mc.port1.onmessage = () => spans.push([frameStart, now(), 'FRAME']);
  const wantFrame = () => {
    if (frameWanted) return;
    frameWanted = true;
    raf(() => { frameWanted = false; frameStart = now(); mc.port2.postMessage(0); });
  };
  const after = (label, e) => {
    queueMicrotask(() => { const m = now(); if (m - e > 1) spans.push([e, m, label + ' microtasks']); });
    wantFrame();
  };
  const wrapCb = (label, cb) => function (...a) {
    const s = now();
    try { return cb.apply(this, a); } finally { const e = now(); spans.push([s, e, label]); after(label, e); }
  };
  window.setTimeout = (cb, ms, ...a) => st(typeof cb === 'function' ? wrapCb('timeout' + (ms | 0), cb) : cb, ms, ...a);
  window.requestAnimationFrame = (cb) => raf((t) => { const s = now(); try { cb(t); } finally { spans.push([s, now(), 'raf']); } });
  const ga = document.getAnimations;
  document.getAnimations = function (...a) { const s = now(); try { return ga.apply(this, a); } finally { spans.push([s, now(), 'getAnimations']); } };
  const b = window.__narvBridge;
  for (const k of ['event', 'stage', 'channel', 'reply']) {
    const f = b[k];
    b[k] = function (...a) {
      const s = now();
      const r = f.apply(this, a);
      const e = now();
      const label = k + (typeof a[0] === 'string' ? ':' + a[0] : '');
      spans.push([s, e, label]);
      after(label, e);
      return r;
    };
  }
  let last = now();
  si(() => {
    const t = now(), gap = t - last;
    if (gap > 120) {
      const inside = spans.filter(([s, e]) => e > last && s < t);
      const agg = new Map();
      for (const [s, e, l] of inside) { const a = agg.get(l) || [0, 0, s - last]; a[0]++; a[1] += e - s; agg.set(l, a); }
      log(`GAP ${gap.toFixed(0)} ms ${at(last)}-${at(t)}: ` + [...agg].map(([l, [n, d, first]]) => `${l} x${n} ${d.toFixed(0)}ms@+${first.toFixed(0)}`).join(', '));
    }
    last = t;
    while (spans.length && spans[0][1] < t - 5000) spans.shift();
  }, 10);
})();)";

class Bench : public desk::CommandHandler {
 public:
  Bench(Plan plan, narv::testing::AppHarness& core, desk::CommandHandler& router)
      : plan_(plan), core_(core), router_(router) {}
  desk::Desktop* desktop = nullptr;
  std::vector<fs::path> files;
  std::atomic<std::size_t> published{0};
  int status = 1;

  bool handle(desk::Call& call) override {
    const auto& c = call.command;
    if (!c.starts_with("bench_")) return router_.handle(call);
    call.reply.ok("null");
    if (c == "bench_painted") {
      char probe[8192];
      std::snprintf(probe, sizeof probe, kProbe, plan_.files);
      desktop->evaluate("main", probe);
      if (std::getenv("BENCH_TRACE")) desktop->evaluate("main", kTrace);
      narv::runtime::Runtime::shared().tasks().post([this] {
        core_.state->batch().set_selected({narv::core::Operation::Extract, narv::core::Operation::Chunk,
                                           narv::core::Operation::Chat, narv::core::Operation::PiiDetect});
        core_.state->batch().add(files);
      });
    } else if (c == "bench_rows") {
      narv::runtime::Runtime::shared().tasks().post([this] { run(); });
    } else if (c == "bench_final") {
      final_at_ = Clock::now();
      page_ = json::parse(call.args);
      final_seen_ = true;
    }
    return true;
  }

  void run() {
    pid_t web = web_process();
    if (!web) {
      std::printf("  no web process found\n");
      desktop->quit();
      return;
    }
    double web_start = status_mib(web, "VmRSS:"), core_start = status_mib(::getpid(), "VmRSS:");
    reset_peak(web);
    reset_peak(::getpid());
    std::size_t before = published.load();
    {
      Watch watch(web, plan_.limit_mb);
      desktop->post(
          [this] { desktop->evaluate("main", "window.__benchProbe.longest = 0; window.__benchProbe.log = [];"); });
      if (std::getenv("BENCH_VERBOSE"))
        std::fprintf(stderr, "the run starts; web process %d\n", web), std::fflush(stderr);
      auto core_before = thread_times(::getpid()), web_before = thread_times(web);
      auto started = Clock::now();
      core_.state->batch().run(false);
      auto ended = Clock::now();
      while (!final_seen_ && std::chrono::duration<double>(Clock::now() - ended).count() < kFinalLimitS)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto core_after = thread_times(::getpid()), web_after = thread_times(web);
      auto [web_sampled, core_sampled] = watch.peaks();
      double web_peak = std::max(web_sampled, status_mib(web, "VmHWM:"));
      double core_peak = std::max(core_sampled, status_mib(::getpid(), "VmHWM:"));
      std::printf("  the run: %.2f s, %zu batch publishes\n", std::chrono::duration<double>(ended - started).count(),
                  published.load() - before);
      if (final_seen_) {
        double late = std::chrono::duration<double>(final_at_ - ended).count();
        std::printf("  the page showed the final state %.2f s after the run ended (goal <= 1 s: %s)\n", late,
                    late <= 1 ? "met" : "missed");
        double longest = page_["longest"].get<double>();
        std::printf(
            "  the page's longest task while the events came: %.0f ms (goal <= 200 ms: %s); it got %d "
            "\"batch\" events\n",
            longest, longest <= 200 ? "met" : "missed", page_["events"].get<int>());
        if (std::getenv("BENCH_VERBOSE"))
          for (const auto& line : page_["log"]) std::printf("    %s\n", line.get<std::string>().c_str());
      } else {
        std::printf("  the page did not show the final state within %.0f s of the run's end\n", kFinalLimitS);
      }
      if (std::getenv("BENCH_MEMORY")) {
        auto peak_at = watch.web_peak_at();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        std::string line = "  web process every 100 ms from the run's start to 4 s after the final state (MiB):";
        auto trail = watch.trail();
        for (std::size_t i = 0; i < trail.size(); i += 5) line += fmt::format(" {:.0f}", trail[i]);
        std::printf("%s\n  its peak came %.2f s after the run's start, which ended at %.2f s\n", line.c_str(),
                    std::chrono::duration<double>(peak_at - started).count(),
                    std::chrono::duration<double>(ended - started).count());
      }
      if (std::getenv("BENCH_VERBOSE")) {
        print_thread_times("the core", ::getpid(), core_before, core_after);
        print_thread_times("the web process", web, web_before, web_after);
      }
      std::printf("  web process: %.0f MiB at the start, peak %.0f MiB (goal <= 600 MB: %s)\n", web_start, web_peak,
                  web_peak * 1.048576 <= 600 ? "met" : "missed");
      std::printf("  core: %.0f MiB at the start, peak %.0f MiB, %.0f MiB above the start (goal <= 400 MB: %s)\n",
                  core_start, core_peak, core_peak - core_start,
                  (core_peak - core_start) * 1.048576 <= 400 ? "met" : "missed");
      std::fflush(stdout);
      status = final_seen_ ? 0 : 1;
    }
    desktop->quit();
  }

 private:
  Plan plan_;
  narv::testing::AppHarness& core_;
  desk::CommandHandler& router_;
  std::atomic<bool> final_seen_{false};
  Clock::time_point final_at_;
  json page_;
};

int run_plan(const Plan& plan, char* program) {
  std::printf("%zu files of %zu KB (extract, chunk, chat, find personal data), in the real window:\n", plan.files,
              plan.kb);
  std::fflush(stdout);
  narv::testing::AppHarness core({.device_key = "k", .check_records = false});
  core.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  core.service.on("GET", "/api/v1/account", Reply::json(R"({"isAnonymous":false,"email":"ann@example.org"})"));
  // The passages' JSON is written once, and a reply is put together from it: the fake service
  // shares the benchmark's two cores with the program measured, where a real one would not.
  auto pool = std::make_shared<std::vector<std::string>>();
  for (const auto& passage : texts(plan)) pool->push_back(json(passage).dump());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  core.service.on("POST", "/api/v1/documents/extract", [pool, next](const narv::testing::RecordedRequest& r) {
    std::string reply = R"({"results":[)";
    for (std::size_t i = 0, n = parts(r.body); i < n; ++i) {
      std::size_t file = next->fetch_add(1);
      reply += i ? R"(,{"content":[)" : R"({"content":[)";
      for (std::size_t k = 0; k < kChunks; ++k) (reply += k ? "," : "") += (*pool)[(file * 7 + k) % pool->size()];
      reply += R"(],"filename":"doc.pdf","success":true,"tokens":25000})";
    }
    return Reply::json(reply + "]}");
  });
  core.service.on("POST", "/api/v1/pii/extract", [](const narv::testing::RecordedRequest& r) {
    json results = json::array();
    for (std::size_t i = 0, n = parts(r.body); i < n; ++i)
      results.push_back({{"filename", "doc.pdf"}, {"success", true}, {"entities", json::array()}});
    return Reply::json(json{{"results", results}}.dump());
  });
  core.state->set_session(app::Session::signed_in());

  const auto& pages = narv::pages::embedded();
  auto context = app::config::build_context_at_start(pages);
  app::shell::RouterHandler router(*core.router);
  Bench bench(plan, core, router);
  for (std::size_t i = 0; i < plan.files; ++i) bench.files.push_back(core.file(fmt::format("doc{:04}.pdf", i), "%PDF"));

  auto window = narv::bench::bench_window(context, bench, "batch", kWhenReady);
  desk::Desktop& desktop = *window;
  bench.desktop = &desktop;
  narv::bench::forward_events(*core.handle, desktop, [&bench](std::string_view event) {
    if (event == "batch") ++bench.published;
  });
  char* argv[] = {program, nullptr};
  desktop.run(1, argv);
  return bench.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_batch_window needs an X server: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 2;
  }
  Plan plan;
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--limit-mb=", 0) == 0) plan.limit_mb = std::stol(a.substr(11));
    else given.push_back(a);
  }
  if (given.size() == 2) {
    plan.files = std::stoul(given[0]);
    plan.kb = std::stoul(given[1]);
    return run_plan(plan, argv[0]);
  }
  // Each size in a fresh process: the peaks are of that run alone.
  int worst = 0;
  for (auto [files, kb] : {std::pair<int, int>{200, 100}, {1000, 20}}) {
    auto r = narv::process::run(
        fs::read_symlink("/proc/self/exe"),
        {std::to_string(files), std::to_string(kb), fmt::format("--limit-mb={}", plan.limit_mb)}, {});
    std::fputs(r.out.c_str(), stdout);
    std::fflush(stdout);
    worst = std::max(worst, r.exit_status);
  }
  return worst;
}
