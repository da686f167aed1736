// A long answer streamed into the real window, in the batch's chat and in a pond's chat: the
// application state, its router and the real pages at the fake document service, which sends the
// answer as fast as it can, in small pieces. Prints, for each chat, how long after the core had
// the whole answer the page showed it whole, and the page's longest task from the question to
// half a second after that. Needs an X server and a session bus; run it on two cores, as a small
// machine has them:
//   taskset -c 2,3 tests/desktop/with-display.sh build/bench/bench_chat_window [KiB [piece bytes]] [--one-block]
// By default a 64 KiB answer in pieces of 16 bytes, in paragraphs, lists, headings and a table;
// --one-block sends it as a single paragraph of lines, the answer whose drawing is dearest.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "narv/core/chat_answer.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/pages.hpp"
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
  std::size_t bytes = 64 * 1024;
  std::size_t piece = 16;
  bool one_block = false;
};

constexpr int kShownLimitS = 120;  // a chat not whole on screen by then is reported as such

// The answer: numbered blocks, each ending in its mark "(¶n)", the way a model writes a long
// answer (paragraphs with bold words and citations, lists, headings, now and then a table), or
// one paragraph of lines. Its last mark is the count of marks.
std::string answer_text(const Plan& plan) {
  narv::bench::TextMaker words(11);
  std::string out;
  for (int n = 1; out.size() < plan.bytes; ++n) {
    std::string block;
    switch (plan.one_block ? 0 : n % 9) {
      case 3:
      case 7:
        for (int i = 0; i < 4; ++i) block += fmt::format("- **{}** {}\n", words.passage(8), words.passage(70));
        break;
      case 5:
        for (int i = 1; i <= 3; ++i) block += fmt::format("{}. {}\n", i, words.passage(90));
        break;
      case 6: block = fmt::format("### {}\n\n{} [{}]", words.passage(20), words.passage(300), n % 3 + 1); break;
      case 8:
        block = "| what | how much | note |\n|---|---:|---|\n";
        for (int i = 0; i < 4; ++i)
          block += fmt::format("| {} | {} | {} |\n", words.passage(12), n * 37 + i, words.passage(30));
        block += "\n\nAs the table shows.";  // the mark in a paragraph: a row takes no text past its last cell
        break;
      default:
        block = fmt::format("{} **{}** {} [{}]", words.passage(250), words.passage(10), words.passage(250), n % 3 + 1);
    }
    while (!block.empty() && (block.back() == '\n' || block.back() == ' ')) block.pop_back();
    out += block + fmt::format(" (¶{})", n) + (plan.one_block ? "\n" : "\n\n");
  }
  return out;
}

// The answer as the service's events, each piece `piece` bytes or a little less (never inside a
// character), then the end.
std::string answer_events(const std::string& text, std::size_t piece) {
  std::string body;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min(piece, text.size() - at);
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) --n;
    body += "data: " + json({{"delta", text.substr(at, n)}}).dump() + "\n\n";
    at += n;
  }
  return body + "data: {\"done\":true,\"finish_reason\":\"stop\"}\n\n";
}

const char* const kWhenReady = R"(
(function poll() {
  const s = document.querySelector('[data-screen]');
  if (!window.__narvBridge || !s || s.dataset.screen !== 'workbench') return setTimeout(poll, 20);
  localStorage.setItem('welcomed', '1');
  __narvBridge.invoke('bench_ready', {});
})();)";

// The page's side of one chat: `open` gets the chat on screen and gives its question field,
// `ask` sends the question. From the question on, a 10 ms timer beats as often as the page lets
// it (a gap is the page's longest task plus the timer's step); each frame looks for the answer's
// last mark in the answer's bubble (`bubble`). Once it shows, the next frame tells the core,
// which notes the time; half a second later the page sends its figures: the longest gap, the
// gaps of 50 ms or more, and whether every mark shows once, in order.
const char* const kProbe = R"(
(async () => {
  const until = async (f) => { for (;;) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 20)); } };
  const button = (name) => [...document.querySelectorAll('button, [role=tab]')].find((b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === name);
  const marks = MARKS;
  // Its end: the last mark, or past the core's bound the sentence that says where it stopped.
  const end = END;
  const field = await (OPEN);
  field.value = 'Tell me everything';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const w = { longest: 0, gaps: [], channel: [0, 0, 0], frames: [0, 0, 0], log: [] };
  const t0 = performance.now();
  // Where the page's time goes: the channel's messages and the frames' callbacks (count, total
  // and longest milliseconds).
  const timed = (into, f) => function (...a) {
    const t = performance.now();
    try { return f.apply(this, a); } finally { const d = performance.now() - t; into[0]++; into[1] += d; into[2] = Math.max(into[2], d); if (d > 20) w.log.push(`${into === w.frames ? 'frame' : 'channel'} at ${Math.round(t - t0)} took ${Math.round(d)}`); }
  };
  const deliver = timed(w.channel, __narvBridge.channel);
  // The scripts that bring the messages: a microtask runs between two of them.
  w.scripts = 0;
  let inScript = false;
  __narvBridge.channel = function (...a) {
    if (!inScript) { inScript = true; w.scripts++; queueMicrotask(() => (inScript = false)); }
    return deliver.apply(this, a);
  };
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = (cb) => raf(timed(w.frames, cb));
  let last = performance.now();
  const beat = setInterval(() => {
    const t = performance.now(), gap = t - last - 10;
    if (gap >= 50) w.gaps.push(Math.round(gap)), w.log.push(`gap ending at ${Math.round(t - t0)}: ${Math.round(gap)}`);
    w.longest = Math.max(w.longest, gap);
    last = t;
  }, 10);
  ASK;
  // Whole on screen: its last mark shows. Drawn: no part of it still stands as plain text.
  const bubble = () => { const all = document.querySelectorAll('BUBBLE'); return all[all.length - 1]; };
  (function look() {
    const b = bubble();
    if (!b || !b.textContent.includes(end)) return requestAnimationFrame(look);
    requestAnimationFrame(() => {
      __narvBridge.invoke('bench_shown', {});
      (function drawn() {
        if (bubble().querySelector('p[style]')) return requestAnimationFrame(drawn);
        requestAnimationFrame(() => {
          __narvBridge.invoke('bench_drawn', {});
          setTimeout(() => {
            clearInterval(beat);
            const seen = [...bubble().textContent.matchAll(/\(¶(\d+)\)/g)].map((m) => Number(m[1]));
            w.whole = seen.length === marks && seen.every((n, i) => n === i + 1);
            __narvBridge.invoke('bench_figures', w);
          }, 500);
        });
      })();
    });
  })();
})();)";

const char* const kBatchOpen = R"((async () => {
  (await until(() => button('💬 Chat'))).click();
  return until(() => document.querySelector('[data-panel="chat"] textarea'));
})())";
const char* const kBatchAsk =
    "field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))";
const char* const kPondOpen = R"((async () => {
  (await until(() => document.querySelector('a[href="/ponds/POND"]'))).click();
  (await until(() => button('Chat'))).click();
  return until(() => document.querySelector('[data-tab-chat] input[aria-label="Question"]'));
})())";
const char* const kPondAsk = "field.form.requestSubmit()";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The page channel of a question, noting when the core sent the answer's last piece.
class TimedChannel : public app::Channel {
 public:
  TimedChannel(desk::Channel page, std::atomic<Clock::rep>& last) : page_(std::move(page)), last_(last) {}
  bool send(std::string json) override {
    page_.send(std::move(json));
    last_ = Clock::now().time_since_epoch().count();
    return true;
  }

 private:
  desk::Channel page_;
  std::atomic<Clock::rep>& last_;
};

class Bench : public desk::CommandHandler {
 public:
  Bench(narv::testing::AppHarness& core, desk::CommandHandler& router, std::string pond, int marks, std::string end)
      : core_(core), router_(router), pond_(std::move(pond)), marks_(marks), end_(std::move(end)) {}
  desk::Desktop* desktop = nullptr;
  std::atomic<int> status{0};

  bool handle(desk::Call& call) override {
    const auto& c = call.command;
    if (c == "chat_ask" || c == "pond_ask") {
      // As the window's router handler does, with a channel that notes its last message.
      auto channel = std::make_shared<TimedChannel>(*call.channel(call.channel_keys.begin()->first), last_piece_);
      asked_ = Clock::now();
      return core_.router->call(call.window, c, call.args, channel, [reply = call.reply](app::Outcome o) {
        o.ok ? reply.ok(std::move(o.value)) : reply.fail(std::move(o.value));
      });
    }
    if (!c.starts_with("bench_")) return router_.handle(call);
    call.reply.ok("null");
    if (c == "bench_ready") {
      next();
    } else if (c == "bench_shown") {
      shown_ = Clock::now();
    } else if (c == "bench_drawn") {
      drawn_ = Clock::now();
    } else if (c == "bench_figures") {
      report(json::parse(call.args));
      next();
    }
    return true;
  }

  // The next chat, or the end.
  void next() {
    if (step_ == 2) return desktop->quit();
    const bool batch = step_++ == 0;
    std::string probe = replaced(replaced(kProbe, "OPEN", batch ? kBatchOpen : replaced(kPondOpen, "POND", pond_)),
                                 "ASK", batch ? kBatchAsk : kPondAsk);
    probe = replaced(probe, "BUBBLE", batch ? "[data-role=\"assistant\"]" : "[data-answer-text]");
    probe = replaced(probe, "MARKS", std::to_string(marks_));
    probe = replaced(probe, "END", json(end_).dump());
    deadline_ = (Clock::now() + std::chrono::seconds(kShownLimitS)).time_since_epoch().count();
    desktop->evaluate("main", probe);
  }

  // Ends the run when a chat is not whole on screen within the limit; runs until `done`.
  void watch(const std::atomic<bool>& done) {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto deadline = deadline_.load();
      if (deadline == 0 || Clock::now().time_since_epoch().count() < deadline) continue;
      deadline_ = 0;
      std::printf("  %s: the answer was not whole on screen within %d s of the question\n", name(), kShownLimitS);
      std::fflush(stdout);
      status = 1;
      desktop->post([this] { desktop->quit(); });
    }
  }

  const char* name() const { return step_ == 1 ? "the batch's chat" : "a pond's chat"; }

  void report(const json& page) {
    deadline_ = 0;
    const auto core_whole = Clock::time_point(Clock::duration(last_piece_.load()));
    const double core_s = std::chrono::duration<double>(core_whole - asked_).count();
    const double late = std::chrono::duration<double>(shown_ - core_whole).count();
    const double drawn = std::chrono::duration<double>(drawn_ - core_whole).count();
    const double longest = page["longest"].get<double>();
    std::string gaps;
    for (const auto& g : page["gaps"]) gaps += (gaps.empty() ? "" : ", ") + std::to_string(g.get<int>());
    std::printf(
        "  %s: the core had the whole answer %.2f s after the question; the page showed it whole %.2f s "
        "after that (goal <= 1 s: %s)%s\n",
        name(), core_s, late, late <= 1 ? "met" : "missed", page["whole"].get<bool>() ? "" : ", NOT every block");
    std::printf("    all of it drawn as Markdown %.2f s after the core had it\n", drawn);
    std::printf("    the page's longest task: %.0f ms (goal <= 100 ms: %s); tasks of 50 ms or more: %s\n", longest,
                longest <= 100 ? "met" : "missed", gaps.empty() ? "none" : gaps.c_str());
    if (std::getenv("BENCH_VERBOSE")) {
      const auto& ch = page["channel"];
      const auto& fr = page["frames"];
      std::printf(
          "    channel messages: %d in %d scripts, handled in %.0f ms, the longest %.1f ms; frame callbacks: %d "
          "in %.0f ms, the longest %.0f ms\n",
          ch[0].get<int>(), page["scripts"].get<int>(), ch[1].get<double>(), ch[2].get<double>(), fr[0].get<int>(),
          fr[1].get<double>(), fr[2].get<double>());
      for (const auto& line : page["log"]) std::printf("      %s\n", line.get<std::string>().c_str());
    }
    std::fflush(stdout);
  }

 private:
  narv::testing::AppHarness& core_;
  desk::CommandHandler& router_;
  std::string pond_;
  int marks_;
  std::string end_;
  std::atomic<int> step_{0};
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> last_piece_{0};
  Clock::time_point asked_, shown_, drawn_;
};

// The whole marks "(¶n)" in the text.
int marks_in(const std::string& text) {
  int n = 0;
  for (auto at = text.find("(¶"); at != std::string::npos; at = text.find("(¶", at + 1)) {
    auto close = text.find_first_not_of("0123456789", at + std::string("(¶").size());
    if (close != std::string::npos && text[close] == ')') ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_chat_window needs an X server: tests/desktop/with-display.sh %s\n", argv[0]);
    return 2;
  }
  Plan plan;
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--one-block") == 0) plan.one_block = true;
    else given.emplace_back(argv[i]);
  }
  if (!given.empty()) plan.bytes = std::stoul(given[0]) * 1024;
  if (given.size() > 1) plan.piece = std::max<std::size_t>(1, std::stoul(given[1]));
  const std::string answer = answer_text(plan);

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("an answer of %zu bytes (%s) in pieces of %zu bytes, in the real window on %d cores (load %s):\n",
              answer.size(), plan.one_block ? "one paragraph of lines" : "paragraphs, lists, headings, tables",
              plan.piece, CPU_COUNT(&cpus), load.c_str());
  std::fflush(stdout);

  // The pond's search embeds the question with the benchmarks' model of the real model's shape.
  narv::testing::AppHarness core({.device_key = "k",
                                  .configure =
                                      [](app::AppConfig& c) {
                                        narv::embed::ModelFolder folder(c.paths.models());
                                        fs::create_directories(folder.path());
                                        for (const auto& file : narv::embed::model::files)
                                          fs::create_symlink(fs::path(NARV_BENCH_MODEL_DIR) / std::string(file.name),
                                                             folder.path() / std::string(file.name));
                                      },
                                  .check_records = false});
  core.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  core.service.on("POST", "/api/v1/llm/warm", Reply::json("{}"));
  core.service.on("GET", "/api/v1/account", Reply::json(R"({"isAnonymous":false,"email":"ann@example.org"})"));
  core.service.on(
      "POST", "/api/v1/documents/extract",
      Reply::json(R"({"results":[{"filename":"lease.pdf","success":true,"content":"The rent is due monthly."}]})"));
  core.service.on("POST", "/api/v1/chat", Reply::events(answer_events(answer, plan.piece), 4096));
  core.state->set_session(app::Session::signed_in());

  // The batch: one file with its text, the chat selected.
  core.state->batch().set_selected({narv::core::Operation::Extract, narv::core::Operation::Chat});
  core.state->batch().add(std::vector<fs::path>{core.file("lease.pdf", "%PDF")});
  core.state->batch().run(false);

  // The pond: one document, read, with written answers.
  const fs::path docs = core.dir.path() / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "lease.txt") << "The rent of the flat is due on the first day of each month.";
  auto created = json::parse(core.call("pond_create", json({{"name", "Lease"},
                                                            {"folders", {docs.string()}},
                                                            {"mode", "local"},
                                                            {"template", "general"},
                                                            {"passphrase", nullptr}})
                                                          .dump())
                                 .value);
  const std::string pond = created.at("id");
  core.handle->wait_for("ponds", [&](const std::string& payload) {
    for (const auto& v : json::parse(payload))
      if (v["id"] == pond && !v["running"].get<bool>() && v["documents"] == 1) return true;
    return false;
  });
  core.call("pond_set_cloud_answers", json({{"id", pond}, {"on", true}}).dump());

  const auto& pages = narv::pages::embedded();
  auto context = app::config::build_context_at_start(pages);
  app::shell::RouterHandler router(*core.router);
  // What the core keeps of it: its marks within the bound, and the sentence past it.
  const bool cut = answer.size() > narv::core::chat::kAnswerBytes;
  const std::string kept = answer.substr(0, narv::core::chat::kAnswerBytes);
  Bench bench(core, router, pond, marks_in(kept),
              cut ? "The narv stopped here" : fmt::format("(¶{})", marks_in(answer)));
  auto window = narv::bench::bench_window(context, bench, "chat", kWhenReady);
  desk::Desktop& desktop = *window;
  bench.desktop = &desktop;
  narv::bench::forward_events(*core.handle, desktop);
  std::atomic<bool> done{false};
  std::thread watchdog([&] { bench.watch(done); });
  char* args[] = {argv[0], nullptr};
  desktop.run(1, args);
  done = true;
  watchdog.join();
  return bench.status;
}
