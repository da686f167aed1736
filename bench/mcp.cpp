// The MCP server's figures, through the real `file-narv mcp` over pipes: `initialize` from the
// process's start, `tools/list`, `list_ponds` over 20 shared ponds, and `search_pond` on a pond
// of 100,000 passages for 200 search-box queries and 200 questions; then the server's peak memory.
// The program finds a model of the real model's shape (random weights, generated at build time)
// in its models folder, so each search embeds its query and searches by words and vectors; the
// passages' vectors are random stand-ins. The same searches are then timed in this process
// through McpServer over the same model.
//
// With --words, word queries on a pond the user built (for instance of the Debian corpus, with
// `narv-dev ingest --pond FILE /tmp/corpus`), with no model: the server's first `search_pond`
// from its start, then 200 queries of one or two of the pond's own words over the one pipe; the
// same lines through McpServer::handle in this process and the same searches on the store alone
// (what the pipe and the MCP layer add); and, given a Recoll configuration folder whose index
// holds the same folder, the same queries through Recoll's Python module in one process
// (bench/recoll_queries.py), on the same processors (run the whole under `taskset` to choose
// them).
//
// usage: bench_mcp [PROGRAM] [PASSAGES]   (default: build/app/file-narv, 100000)
//        bench_mcp --words POND [--recoll CONFDIR] [PROGRAM]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/core/paths.hpp"
#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/mcp/server.hpp"
#include "narv/platform/files.hpp"
#include "pond_fill.hpp"
#include "text_maker.hpp"

extern char** environ;

namespace {

using namespace narv;
using Clock = std::chrono::steady_clock;
using narv::bench::unit_vector;

constexpr int kQueries = 200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  double p50, p95;
};
Latency percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 95 / 100]};
}

// The server as an AI tool runs it: a child with its standard input and output on pipes.
class Server {
 public:
  Server(const std::string& program, const std::filesystem::path& ponds) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string ponds_text = ponds.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("mcp"), const_cast<char*>("--ponds"),
                            ponds_text.data(), nullptr};
    started_ = Clock::now();
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Clock::time_point started() const { return started_; }

  nlohmann::json request(const std::string& method, const nlohmann::json& params) {
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    auto line = message.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the server ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json tool(const std::string& name, const nlohmann::json& arguments) {
    return request("tools/call", {{"name", name}, {"arguments", arguments}});
  }
  // The child's peak resident memory, in MiB.
  double peak_mib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_;
  Clock::time_point started_;
};

// A pond of `passages` passages in documents of 20, each passage with a vector.
void fill(const std::filesystem::path& file, std::size_t passages, const std::string& embedder,
          bench::TextMaker& text) {
  auto store = graph::PondStore::prepare(graph::open_connection(file, graph::Access::ReadWrite));
  store->set_meta("embedder", embedder);
  bench::fill_pond(*store, passages, passages, text);
}

// A temporary folder with an empty "ponds" folder, which is also the program's data folder
// (XDG_DATA_HOME, which the child inherits).
std::filesystem::path bench_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "narv-bench-mcp-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "ponds");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  return root;
}

// Queries of one or two words of four letters or more, drawn from the pond's own passages.
std::vector<std::string> pond_words(const std::filesystem::path& file, std::size_t count) {
  auto store = graph::PondStore::open_read_only(file);
  std::vector<std::string> words;
  store->with_connection([&](SQLite::Database& db) {
    SQLite::Statement passages(db, "SELECT text FROM chunks ORDER BY id");
    std::mt19937 pick(3);
    std::uniform_int_distribution<int> keep(0, 49);
    while (passages.executeStep()) {
      if (keep(pick) != 0) continue;  // one passage in fifty
      std::string text = passages.getColumn(0).getString(), word;
      std::vector<std::string> found;
      for (char c : text + " ") {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) word += static_cast<char>(c | 0x20);
        else {
          if (word.size() >= 4) found.push_back(word);
          word.clear();
        }
      }
      if (!found.empty()) words.push_back(found[pick() % found.size()]);
    }
  });
  std::mt19937 pick(5);
  std::shuffle(words.begin(), words.end(), pick);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < words.size() && out.size() < count; ++i)
    out.push_back(i % 3 == 2 ? words[i] + " " + words[i + 1] : words[i]);
  return out;
}

// Recoll's side: the script's one line "p50 p95 results".
std::string run_recoll(const std::filesystem::path& confdir, const std::filesystem::path& queries) {
  // Named by the build, since __FILE__ is relative to the build folder and the benchmark may run from anywhere.
  const std::string script = NARV_RECOLL_QUERIES;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its index's chatter
  std::string python = "/usr/bin/python3", conf = confdir.string(), list = queries.string();
  std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str()), conf.data(), list.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + python);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) line.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return line;
}

int words(const std::string& program, const std::filesystem::path& pond,
          const std::optional<std::filesystem::path>& recoll) {
  // An empty data folder: no model, so the words alone are searched, as in a pond of words only.
  const auto root = bench_folder();
  const std::filesystem::path ponds = root / "ponds";
  auto info = graph::PondInfo::make("Corpus", {"/tmp/corpus"}, graph::PondMode::Local, "general");
  std::filesystem::copy_file(pond, ponds / (info.id.hyphenated_upper() + ".narv"));
  platform::files::replace(ponds / "ponds.json", graph::write_pond_list({info}), 0600);
  mcp::McpPolicy policy{mcp::Access::Full, {info.id}};
  policy.write(ponds);
  auto queries = pond_words(pond, 200);
  const auto queries_file = root / "queries.txt";
  {
    std::ofstream out(queries_file);
    for (const auto& q : queries) out << q << "\n";
  }
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof cores, &cores);
  fmt::print("load average at start: {} (1 min), {} (5 min); on {} processors\n", one, five, CPU_COUNT(&cores));
  fmt::print("{} word queries of the pond's own words (one word, or two for every third)\n", queries.size());
  {
    Server server(program, ponds);
    server.request("initialize", {{"protocolVersion", "2025-06-18"}});
    auto t = Clock::now();
    server.tool("search_pond", {{"pond", "Corpus"}, {"query", queries.front()}});
    fmt::print("file-narv mcp, first search_pond after initialize: {:.2f} ms  (goal <= 50 ms)\n", ms_since(t));
    std::vector<double> times;
    std::size_t empty = 0;
    for (const auto& q : queries) {
      auto t = Clock::now();
      auto reply = server.tool("search_pond", {{"pond", "Corpus"}, {"query", q}});
      times.push_back(ms_since(t));
      if (reply["result"]["isError"].get<bool>()) fmt::print(stderr, "failed: {}\n", reply.dump());
      if (reply.dump().find("Nothing in Corpus matches") != std::string::npos) ++empty;
    }
    auto l = percentiles(times);
    fmt::print("file-narv mcp, search_pond over one pipe: p50 {:.2f} ms, p95 {:.2f} ms ({} without a match)\n", l.p50,
               l.p95, empty);
    fmt::print("  server's peak memory: {:.1f} MiB\n", server.peak_mib());
  }
  {
    // The same lines through the server's handle() in this process, and the same searches on
    // the store alone: what the pipe and the other process add, and what the MCP layer adds.
    mcp::McpServer server(ponds, nullptr);
    auto line = [&](const std::string& q) {
      return nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", "search_pond"}, {"arguments", {{"pond", "Corpus"}, {"query", q}}}}}}
          .dump();
    };
    server.handle(line(queries.front()));
    std::vector<double> times;
    for (const auto& q : queries) {
      auto text = line(q);
      auto t = Clock::now();
      server.handle(text);
      times.push_back(ms_since(t));
    }
    auto l = percentiles(times);
    fmt::print("McpServer::handle in this process: p50 {:.2f} ms, p95 {:.2f} ms\n", l.p50, l.p95);
    auto store = graph::PondStore::open_read_only(ponds / (info.id.hyphenated_upper() + ".narv"));
    store->search(queries.front(), std::nullopt, 1.0f, 8);
    times.clear();
    for (const auto& q : queries) {
      auto t = Clock::now();
      store->search(q, std::nullopt, 1.0f, 8);
      times.push_back(ms_since(t));
    }
    l = percentiles(times);
    fmt::print("PondStore::search in this process, 8 hits: p50 {:.2f} ms, p95 {:.2f} ms\n", l.p50, l.p95);
  }
  if (recoll) {
    std::istringstream figures(run_recoll(*recoll, queries_file));
    double p50 = 0, p95 = 0, with_p50 = 0, with_p95 = 0;
    long found = 0;
    if (figures >> p50 >> p95 >> with_p50 >> with_p95 >> found)
      fmt::print(
          "Recoll's Python module in one process, 8 results: p50 {:.2f} ms, p95 {:.2f} ms ({} results); "
          "with their abstracts: p50 {:.2f} ms, p95 {:.2f} ms\n",
          p50, p95, found, with_p50, with_p95);
    else fmt::print("Recoll's side gave no figures\n");
  }
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--words") {
    std::optional<std::filesystem::path> recoll;
    std::string program = "build/app/file-narv";
    for (int i = 3; i < argc; ++i) {
      if (std::string(argv[i]) == "--recoll" && i + 1 < argc) recoll = argv[++i];
      else program = argv[i];
    }
    return words(program, argv[2], recoll);
  }
  std::string program = argc > 1 ? argv[1] : "build/app/file-narv";
  std::size_t passages = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  if (!std::filesystem::exists(program)) {
    fmt::print(stderr, "no program at {} (give its path as the first argument)\n", program);
    return 2;
  }
  // The program's own data folder, here, holding the model.
  const auto root = bench_folder();
  const std::filesystem::path ponds = root / "ponds";
  const auto models = core::Paths::user().models();
  {
    embed::ModelFolder folder(models);
    std::filesystem::create_directories(folder.path());
    for (const auto& f : embed::model::files)
      std::filesystem::create_symlink(std::filesystem::path(NARV_BENCH_MODEL_DIR) / std::string(f.name),
                                      folder.path() / std::string(f.name));
  }
  auto embedder = std::make_shared<embed::LocalEmbedder>(models);
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  fmt::print("load average at start: {} (1 min), {} (5 min)\n", one, five);

  bench::TextMaker text(7);
  std::vector<graph::PondInfo> list;
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto info = graph::PondInfo::make(i == 0 ? "Big" : fmt::format("Pond {}", i), {"/bench/docs"},
                                      graph::PondMode::Local, "default");
    fill(ponds / (info.id.hyphenated_upper() + ".narv"), i == 0 ? passages : 200, embedder->identifier(), text);
    list.push_back(info);
  }
  platform::files::replace(ponds / "ponds.json", graph::write_pond_list(list), 0600);
  mcp::McpPolicy policy{mcp::Access::Full, {}};
  for (const auto& p : list) policy.ponds.push_back(p.id);
  policy.write(ponds);
  fmt::print("20 shared ponds, one of {} passages, 19 of 200 ({:.0f} s to fill)\n", passages, ms_since(start) / 1000);

  std::vector<std::string> keywords, questions;
  for (int i = 0; i < kQueries; ++i) {
    keywords.push_back(text.keywords());
    questions.push_back(text.question());
  }
  auto show = [](const char* what, Latency l) { fmt::print("  {:40} {:8.2f} {:8.2f}\n", what, l.p50, l.p95); };

  {
    Server server(program, ponds);
    server.request("initialize", {{"protocolVersion", "2025-06-18"}});
    fmt::print("\nfile-narv mcp (words and vectors, each query embedded)\n");
    fmt::print("  initialize, from the process's start:  {:8.2f} ms\n", ms_since(server.started()));
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
      auto t = Clock::now();
      server.request("tools/list", nlohmann::json::object());
      times.push_back(ms_since(t));
    }
    fmt::print("  latency (ms)                                  p50      p95\n");
    show("tools/list", percentiles(times));
    auto t = Clock::now();
    server.tool("list_ponds", nlohmann::json::object());
    fmt::print("  list_ponds, first call (opens 20 ponds):  {:8.2f} ms\n", ms_since(t));
    times.clear();
    for (int i = 0; i < 50; ++i) {
      auto t = Clock::now();
      server.tool("list_ponds", nlohmann::json::object());
      times.push_back(ms_since(t));
    }
    show("list_ponds", percentiles(times));
    for (auto* set : {&keywords, &questions}) {
      times.clear();
      for (const auto& q : *set) {
        auto t = Clock::now();
        auto reply = server.tool("search_pond", {{"pond", "Big"}, {"query", q}});
        times.push_back(ms_since(t));
        if (reply["result"]["isError"].get<bool>()) fmt::print(stderr, "failed: {}\n", reply.dump());
      }
      show(set == &keywords ? "search_pond (search-box queries)" : "search_pond (questions)", percentiles(times));
    }
    fmt::print("  server's peak memory: {:.1f} MiB\n", server.peak_mib());
  }

  {
    fmt::print("\nMcpServer in this process, the same model\n");
    mcp::McpServer server(ponds, embedder);
    auto call = [&](const std::string& query) {
      json::Node arguments = json::parse(nlohmann::json{{"pond", "Big"}, {"query", query}}.dump());
      return server.call("search_pond", arguments);
    };
    call("warm up");
    fmt::print("  latency (ms)                                  p50      p95\n");
    for (auto* set : {&keywords, &questions}) {
      std::vector<double> times;
      for (const auto& q : *set) {
        auto t = Clock::now();
        call(q);
        times.push_back(ms_since(t));
      }
      show(set == &keywords ? "search_pond (search-box queries)" : "search_pond (questions)", percentiles(times));
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
