// A small program that opens the real window layer on the embedded pages with a few commands of
// its own, for the real-window test and the bridge and pond-window benchmarks. Not part of the
// application. With --replies DIR, a command with a file DIR/<command>.json is answered with its
// text (the pond graph with documents from pond_graph-documents.json), and the rest with null, as
// the benchmark pond's replies that bench_pond_size writes.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "drag_source.hpp"
#include "narv/app/config/config.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/pages.hpp"
#include "narv/platform/runtime.hpp"

using nlohmann::json;
namespace desk = narv::desktop;
namespace cfg = narv::app::config;

namespace {

json snapshot() {
  return {{"session", {{"state", "signedOut"}, {"error", nullptr}}},
          {"account", nullptr},
          {"batch",
           {{"items", json::array()},
            {"selected", {"extract"}},
            {"options", json::object()},
            {"combinedSummary", nullptr},
            {"running", false},
            {"startedAt", nullptr}}},
          {"history", json::array()},
          {"jobs", json::array()},
          {"baseUrl", "http://127.0.0.1:1"},
          {"settings", nullptr},
          {"activity", nullptr},
          {"lastQuickResult", nullptr},
          {"ponds", json::array()},
          {"model", {{"ready", false}, {"downloading", false}, {"done", 0}, {"total", 0}, {"error", nullptr}}}};
}

// A pond's graph of the largest size the core sends: entities of every kind, a link for each
// of the given pairs, and four documents that name some of them.
json pond_graph(bool documents) {
  static const char* kinds[][2] = {{"Person", "#ffadd0"}, {"Organization", "#a7e6fb"}, {"Place", "#a6e66f"},
                                   {"Date", "#ffe27a"},   {"Amount", "#9fd36b"},       {"Topic", "#6cd2f5"}};
  const int entities = 120, links = 300;
  json nodes = json::array(), edges = json::array();
  for (int i = 1; i <= entities; ++i) {
    const auto& k = kinds[i % 6];
    nodes.push_back({{"id", "e" + std::to_string(i)},
                     {"label", std::string(k[0]) + " " + std::to_string(i)},
                     {"kind", "entity"},
                     {"ref", i},
                     {"type", k[0]},
                     {"weight", std::max(1, 30 / i)},
                     {"color", k[1]}});
  }
  // Pairs (a, a + step) for growing steps: each pair once, no entity linked to itself.
  for (int step = 1, n = 0; n < links; ++step)
    for (int a = 1; a + step <= entities && n < links; a += 3, ++n)
      edges.push_back({{"source", "e" + std::to_string(a)},
                       {"target", "e" + std::to_string(a + step)},
                       {"weight", 1 + n % 6},
                       {"label", n % 7 == 0 ? json("works for") : json()},
                       {"stated", n % 7 == 0 ? 1 : 0},
                       {"kind", "entity"}});
  if (documents)
    for (int d = 1; d <= 4; ++d) {
      nodes.push_back({{"id", "d" + std::to_string(d)},
                       {"label", "Document " + std::to_string(d)},
                       {"kind", "document"},
                       {"ref", d},
                       {"type", "Document"},
                       {"weight", 1},
                       {"color", "#ffe27a"}});
      for (int k = 0; k < 5; ++k)
        edges.push_back({{"source", "d" + std::to_string(d)},
                         {"target", "e" + std::to_string(d + 3 * k)},
                         {"weight", 1},
                         {"label", nullptr},
                         {"stated", 0},
                         {"kind", "document"}});
    }
  return {{"nodes", nodes}, {"edges", edges}, {"emptyText", nullptr}};
}

// In one read: the benchmark pond's largest reply is 39 MB, and the window's thread reads it. With
// the room a written reply has past its end, as the program's commands give theirs.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  text.reserve(std::filesystem::file_size(path) + 64);
  text.resize(std::filesystem::file_size(path));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The benchmark pond's replies, read when the page asks, as the program would compute them; the
// state is the pond's own, signed in.
bool replay(const std::filesystem::path& folder, desk::Call& call, const json& args) {
  std::string name = call.command;
  if (name == "pond_graph" && args.value("documents", true)) name += "-documents";
  auto file = folder / (name + ".json");
  if (name.starts_with("plugin:")) return false;
  if (!std::filesystem::exists(file)) {
    call.reply.ok("null");
  } else if (name == "app_state") {
    json state = json::parse(read_file(file));
    state["session"] = {{"state", "signedIn"}};
    state["account"] = {{"isAnonymous", false}, {"email", "ann@example.org"}};
    state["model"] = {{"ready", true}, {"downloading", false}, {"done", 0}, {"total", 0}, {"error", nullptr}};
    call.reply.ok(state.dump());
  } else {
    call.reply.ok(read_file(file));
  }
  return true;
}

class TestCommands : public desk::CommandHandler {
 public:
  desk::Desktop* desktop = nullptr;
  std::shared_ptr<desk::FakeDialogs> dialogs;
  std::filesystem::path replies;

  bool handle(desk::Call& call) override {
    json args = json::parse(call.args);
    const auto& c = call.command;
    if (!replies.empty() && c != "report_error") return replay(replies, call, args);
    if (c == "app_state") {
      call.reply.ok(snapshot().dump());
    } else if (c == "report_error") {
      std::cerr << "page error: " << args.value("message", "") << "\n";
      call.reply.ok("null");
    } else if (c == "echo") {
      call.reply.ok(args.dump());
    } else if (c == "fail_with") {
      call.reply.fail(args.value("sentence", ""));
    } else if (c == "later_echo") {
      // A command that waits: it runs on the runtime and posts its reply.
      narv::runtime::Runtime::shared().tasks().post([reply = call.reply, args] { reply.ok(args.dump()); });
    } else if (c == "stream") {
      auto channel = call.channel("onDelta");
      if (!channel) {
        call.reply.fail("stream needs a channel");
        return true;
      }
      int count = args.value("count", 0);
      narv::runtime::Runtime::shared().tasks().post([reply = call.reply, ch = *channel, count] {
        for (int i = 0; i < count; ++i) ch.send(json{{"n", i}}.dump());
        reply.ok(json{{"sent", count}}.dump());
      });
    } else if (c == "emit") {
      desktop->emit(args.value("name", ""), args.value("payload", json()).dump());
      call.reply.ok("null");
    } else if (c == "emit_many") {
      // Events sent from another thread, as the core's tasks send them.
      int count = args.value("count", 0);
      std::string name = args.value("name", "");
      narv::runtime::Runtime::shared().tasks().post([this, reply = call.reply, count, name] {
        for (int i = 0; i < count; ++i) desktop->emit(name, json{{"n", i}}.dump());
        reply.ok("null");
      });
    } else if (c == "open_drop") {
      desk::WindowOptions drop;
      drop.label = "drop";
      drop.url = "/drop";
      drop.title = "File Narvalet drop";
      drop.width = 300;
      drop.height = 380;
      drop.x = 1100;
      drop.y = 0;
      desktop->create_window(drop);
      call.reply.ok("null");
    } else if (c == "answer_open") {
      dialogs->answer_open(args.at("paths").get<std::vector<std::string>>());
      call.reply.ok("null");
    } else if (c == "drag_source") {
      std::vector<std::string> uris;
      for (const auto& p : args.at("paths")) {
        gchar* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
        uris.emplace_back(uri);
        g_free(uri);
      }
      narv::desktop_tests::open_drag_source(std::move(uris), args.value("x", 1120), args.value("y", 600));
      call.reply.ok("null");
    } else if (c == "snapshot") {
      desktop->snapshot(call.window, args.value("path", ""), [reply = call.reply](std::string error) {
        if (error.empty()) reply.ok("null");
        else reply.fail(error);
      });
    } else if (c == "pond_documents") {
      call.reply.ok("[]");
    } else if (c == "pond_ontology") {
      call.reply.ok(R"({"entityTypes":[{"name":"Person","description":""}],"relationTypes":[]})");
    } else if (c == "pond_graph") {
      call.reply.ok(pond_graph(args.value("documents", true)).dump());
    } else if (c == "big") {
      // `unit` written `count` times, as one string (32 MB of 'x' by default).
      std::string unit = args.value("unit", std::string("x"));
      std::string text;
      text.reserve(unit.size() * args.value("count", 0));
      for (int i = 0; i < args.value("count", 0); ++i) text += unit;
      call.reply.ok(json(text).dump());
    } else if (c == "big_list") {
      // `count` items {"n": i, "unit": unit}, as one list.
      json list = json::array();
      for (int i = 0; i < args.value("count", 0); ++i)
        list.push_back({{"n", i}, {"unit", args.value("unit", std::string("x"))}});
      call.reply.ok(list.dump());
    } else if (c == "drop_reply") {
      // Keeps no copy of the reply: the page must still get an answer.
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  std::filesystem::path replies;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strcmp(argv[i], "--replies") == 0 && i + 1 < argc) replies = argv[i + 1];
  }

  auto start = std::chrono::steady_clock::now();
  const auto& pages = narv::pages::embedded();
  cfg::Context context = cfg::build_context_at_start(pages);

  TestCommands commands;
  commands.dialogs = std::make_shared<desk::FakeDialogs>();
  commands.replies = replies;
  desk::DesktopOptions o = cfg::desktop_options(context);
  o.application_id += ".harness";
  o.handler = &commands;
  o.dialogs = commands.dialogs;
  o.automation = automation;
  o.unique = true;  // automation makes it non-unique
  for (const auto& w : context.config.windows) {
    auto options = cfg::window_options(w);
    options.visible = true;  // the shell's choice; the test shows it at once
    options.x = 0;
    options.y = 0;
    o.windows.push_back(options);
  }
  desk::Desktop* running = nullptr;
  o.on_command_line = [&running](const std::vector<std::string>& args, const std::string& cwd, bool remote,
                                 std::shared_ptr<desk::LaunchAnswer>) {
    bool quit = false;
    for (const auto& a : args) quit = quit || a == "--quit";
    if (remote) {
      // One line per second launch: its folder and arguments, "|"-separated.
      if (const char* log = std::getenv("NARV_HARNESS_LOG")) {
        std::string line = cwd;
        for (std::size_t i = 1; i < args.size(); ++i) line += "|" + args[i];
        if (FILE* f = std::fopen(log, "a")) {
          std::fprintf(f, "%s\n", line.c_str());
          std::fclose(f);
        }
      }
      if (quit) running->quit();
      return 7;
    }
    return 0;
  };
  desk::Desktop desktop(std::move(o));
  commands.desktop = &desktop;
  running = &desktop;
  (void)start;
  return desktop.run(argc, argv);
}
