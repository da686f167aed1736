// A pond at a real size, kept on disk so that the pages and the real window can be measured on it:
// a generated corpus of about 1,200 mixed files (text, Markdown, HTML, CSV, JSON, Word, OpenDocument
// and text PDFs) read by the real reading pass of a local pond (the local reader and the rules
// extractor, no embedding model), which gives about 60,000 things, 180,000 open merge proposals,
// about 1,000 documents in the graph view and dated mentions over 35 years. The corpus is the same
// on every run (fixed seeds); only the pond's stored times differ.
//
//   bench_pond_size make DIR [FILES]   the corpus and the pond under DIR (1,200 files by default),
//                                       with the pond's shape and how long the pass took
//   bench_pond_size measure DIR        what the pond commands cost on it through the router, in the
//                                       call as the pages make it: time (median of 5) and reply size
//   bench_pond_size replies DIR OUT    each reply the pond tabs ask for, as JSON files in OUT, for
//                                       bench/pond_tabs.mjs
//
// DIR holds corpus/ (the files) and the application's own folders as a run with
// XDG_DATA_HOME=DIR/data, XDG_CONFIG_HOME=DIR/config, XDG_STATE_HOME=DIR/state and HOME=DIR/home
// finds them (bench/pond_tabs_window.py opens the real program there). The pond's id is fixed:
// b3e7c0de-0000-4000-8000-000000001200.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "document_files.hpp"
#include "narv/api/key_store.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/router.hpp"
#include "narv/graph/payload.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/ingest/word_sets.hpp"
#include "narv/testing/app_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

constexpr const char* kPondId = "b3e7c0de-0000-4000-8000-000000001200";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this thread, in ms: what a call costs on a loaded machine, without the waits for a core.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

std::string load_line() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}, {} hardware threads", one, five, fifteen, std::thread::hardware_concurrency());
}

// ---- the corpus ---------------------------------------------------------------------------------

// Draws by fixed integer arithmetic only, so that the corpus is the same with any standard library.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : random_(seed) {}
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  double unit() { return static_cast<double>(random_()) / 4294967296.0; }
  std::mt19937& engine() { return random_; }

 private:
  std::mt19937 random_;
};

// Picks index i of n with a weight of 1 / (i + 1)^s: a few names everywhere, a long tail seen once.
class Zipf {
 public:
  Zipf(std::size_t n, double s) : cumulative_(n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) cumulative_[i] = total += 1.0 / std::pow(static_cast<double>(i + 1), s);
    for (auto& c : cumulative_) c /= total;
  }
  std::size_t pick(Draw& draw) const {
    const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), draw.unit());
    return std::min<std::size_t>(static_cast<std::size_t>(at - cumulative_.begin()), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

std::string capital(std::string word) {
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// A made-up word of syllables: surnames, street names, product names.
std::string made_up_word(Draw& draw, int syllables) {
  static const char* const kOnsets[] = {"b", "br", "c", "ch", "d",  "dr", "f", "g",  "gr", "h",  "j", "k", "kr",
                                        "l", "m",  "n", "p",  "pr", "r",  "s", "st", "t",  "tr", "v", "w", "z"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "oo", "ou", "y"};
  static const char* const kCodas[] = {"", "", "n", "r", "s", "l", "t", "ck", "m", "nd", "rk", "x"};
  std::string w;
  for (int i = 0; i < syllables; ++i) {
    w += kOnsets[draw.below(std::size(kOnsets))];
    w += kVowels[draw.below(std::size(kVowels))];
    if (i + 1 == syllables || draw.chance(30)) w += kCodas[draw.below(std::size(kCodas))];
  }
  return w;
}

// One letter changed: the misspellings that make a pond's merge proposals.
std::string misspelt(std::string word, Draw& draw) {
  if (word.size() < 4) return word + "e";
  const std::size_t at = 1 + draw.below(static_cast<std::uint32_t>(word.size() - 1));
  static const char kLetters[] = "aeiouynrstl";
  char c = kLetters[draw.below(sizeof kLetters - 1)];
  if (c == word[at]) c = 'h';
  word[at] = c;
  return word;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};
const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const kTitles[] = {"Dr", "Mr", "Mrs", "Ms", "Prof"};
const char* const kOrgEndings[] = {"Holdings",   "Ltd",     "Partners", "Group",      "Trust", "Foundation",
                                   "Associates", "Council", "Society",  "University", "Bank",  "Agency"};
const char* const kPlaceEndings[] = {"Street", "Road", "Lane", "Park", "Hill", "Square", "Gardens", "Court"};
const char* const kCities[] = {"London", "Paris",    "Berlin", "Madrid", "Lisbon", "Dublin",   "Vienna", "Prague",
                               "Oslo",   "Helsinki", "Athens", "Rome",   "Warsaw", "Budapest", "Zurich", "Geneva"};
// What the passages are about around the names: a manual's and a report's words.
const char* const kWords[] = {
    "the",       "package",   "manual",   "system",   "file",     "option",    "command",  "server",   "user",
    "is",        "and",       "of",       "to",       "a",        "in",        "for",      "with",     "on",
    "that",      "by",        "this",     "be",       "are",      "from",      "or",       "as",       "configuration",
    "default",   "value",     "network",  "service",  "archive",  "release",   "version",  "section",  "library",
    "interface", "display",   "keyboard", "printer",  "document", "directory", "process",  "memory",   "kernel",
    "module",    "driver",    "security", "update",   "install",  "remove",    "build",    "source",   "binary",
    "report",    "budget",    "meeting",  "contract", "survey",   "schedule",  "delivery", "approved", "reviewed",
    "signed",    "quarterly", "results",  "payment",  "customer", "account",   "project",  "harbour",  "audit"};

struct Names {
  std::vector<std::string> given;
  std::vector<std::string> surnames;
  std::vector<std::string> words;  // made-up words for organisations, streets and products
};

Names make_names(Draw& draw) {
  Names n;
  // A quarter of the given names the rules know, so that many people share one.
  const auto& set = ingest::rules::given_names();
  std::vector<std::string> all(set.begin(), set.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); i += 4) n.given.push_back(all[i]);
  std::set<std::string> seen;
  while (n.surnames.size() < 800) {
    auto w = capital(made_up_word(draw, 2));
    if (seen.insert(w).second) n.surnames.push_back(w);
  }
  while (n.words.size() < 2000) {
    auto w = capital(made_up_word(draw, 2 + static_cast<int>(draw.below(2))));
    if (seen.insert(w).second) n.words.push_back(w);
  }
  return n;
}

// The sentences of the corpus, each naming people, organisations, places, dates and amounts drawn
// from large pools: frequent names recur in most documents, the tail gives new things.
class Writer {
 public:
  explicit Writer(std::uint32_t seed)
      : draw_(seed),
        names_(make_names(draw_)),
        people_(30000, 0.9),
        surnames_(names_.surnames.size(), 0.8),
        words_(names_.words.size(), 0.8),
        filler_(std::size(kWords), 1.0) {}

  std::string person() {
    // A person is a given name with a surname; the index picks both, so each person keeps one
    // spelling, and now and then the surname is misspelt.
    const std::size_t p = people_.pick(draw_);
    const auto& given = names_.given[(p * 7919) % names_.given.size()];
    std::string surname = names_.surnames[(p * 104729 + p / 3) % names_.surnames.size()];
    if (draw_.chance(35)) surname = misspelt(surname, draw_);
    return capital(given) + " " + surname;
  }
  // A given name alone, as letters and minutes name people ("Anna wrote").
  std::string given() { return capital(names_.given[people_.pick(draw_) % names_.given.size()]); }
  std::string titled() {
    return std::string(kTitles[draw_.below(std::size(kTitles))]) + " " + names_.surnames[surnames_.pick(draw_)];
  }
  std::string organisation() {
    auto w = names_.words[words_.pick(draw_)];
    if (draw_.chance(30)) w = misspelt(w, draw_);
    switch (draw_.below(6)) {
      case 0: return w + " " + names_.words[words_.pick(draw_)] + " " + kOrgEndings[draw_.below(3)];
      case 1:
      case 2: return names_.surnames[surnames_.pick(draw_)] + " " + kOrgEndings[draw_.below(std::size(kOrgEndings))];
      default: return w + " " + kOrgEndings[draw_.below(std::size(kOrgEndings))];
    }
  }
  std::string place() {
    if (draw_.chance(25)) return kCities[draw_.below(std::size(kCities))];
    auto w = names_.words[words_.pick(draw_)];
    if (draw_.chance(30)) w = misspelt(w, draw_);
    return w + " " + kPlaceEndings[draw_.below(std::size(kPlaceEndings))];
  }
  std::string date() {
    const int year = 1990 + static_cast<int>(draw_.below(35));
    const int month = static_cast<int>(draw_.below(12));
    // Days that documents name most: the first, the middle and the end of a month.
    static const int kDays[] = {1, 2, 5, 8, 10, 12, 14, 15, 16, 20, 22, 25, 28, 30};
    const int day = std::min(kDays[draw_.below(std::size(kDays))], kMonthDays[month]);
    switch (draw_.below(3)) {
      case 0: return fmt::format("{} {} {}", day, kMonths[month], year);
      case 1: return fmt::format("{} {}, {}", kMonthShort[month], day, year);
      default: return fmt::format("{:04}-{:02}-{:02}", year, month + 1, day);
    }
  }
  std::string amount() {
    const auto value = 10 * (1 + draw_.below(1000));
    switch (draw_.below(3)) {
      case 0: return value >= 1000 ? fmt::format("£{},{:03}", value / 1000, value % 1000) : fmt::format("£{}", value);
      case 1: return fmt::format("${}", value);
      default: return fmt::format("{} EUR", value);
    }
  }
  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(kWords[filler_.pick(draw_)]);
    return s;
  }
  // One sentence, ending in a full stop: most are plain prose, one in sixteen names things.
  std::string sentence() {
    if (!draw_.chance(name_share_)) return capital(words(8 + static_cast<int>(draw_.below(14)))) + ".";
    switch (draw_.below(7)) {
      case 6: return fmt::format("{} wrote to {} about the {}.", given(), person(), words(2));
      case 0: return fmt::format("{} met {} from {} in {} on {}.", person(), person(), organisation(), place(), date());
      case 1:
        return fmt::format("On {} the {} of {} paid {} to {}.", date(), words(2), organisation(), amount(), person());
      case 2: return fmt::format("{} signed the {} at {}, then {} reviewed it.", titled(), words(2), place(), person());
      case 3: return fmt::format("The {} {} was written by {} for {}.", words(3), words(2), person(), organisation());
      case 4:
        return fmt::format("{} {}: see {} in the {} of {}.", capital(words(1)), words(6), person(), words(1), place());
      default: return fmt::format("Since {} {} has kept the {} {}.", date(), organisation(), words(4), words(3));
    }
  }
  std::vector<std::string> paragraphs(std::size_t bytes) {
    std::vector<std::string> out;
    std::size_t size = 0;
    while (size < bytes) {
      std::string p;
      for (int s = 0, n = 2 + static_cast<int>(draw_.below(5)); s < n; ++s) p += (s ? " " : "") + sentence();
      size += p.size() + 2;
      out.push_back(std::move(p));
    }
    return out;
  }
  // A table of numbers and codes: read and searchable, but naming nothing the graph keeps.
  std::string table(std::size_t bytes) {
    std::string out = "code,count,ratio,state\n";
    while (out.size() < bytes)
      out += fmt::format("k{:05},{},{}.{:02},{}\n", draw_.below(99999), draw_.below(5000), draw_.below(100),
                         draw_.below(100), draw_.chance(50) ? "ok" : "held");
    return out;
  }
  std::string title() { return capital(words(1)) + " " + words(2); }
  Draw& draw() { return draw_; }

 private:
  Draw draw_;
  Names names_;
  Zipf people_, surnames_, words_, filler_;
  std::uint32_t name_share_ = 6;
};

void write_file(const fs::path& path, const std::string& kind, Writer& writer, std::size_t bytes) {
  if (kind == "csv") {
    std::ofstream(path, std::ios::binary) << writer.table(bytes);
    return;
  }
  const auto title = writer.title();
  bench::write_document(path, kind, writer.paragraphs(bytes), title);
}

struct Corpus {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::size_t> kinds;
};

// Files by kind in the proportions of a machine's documentation folders: mostly text and HTML,
// some office files and a PDF, and tables that name nothing (15%).
Corpus write_corpus(const fs::path& root, std::size_t count) {
  static const char* const kKinds[] = {"txt", "html", "txt", "html", "md",  "txt",  "html", "pdf", "docx", "odt",
                                       "csv", "html", "md",  "json", "txt", "html", "csv",  "txt", "html", "csv"};
  Writer writer(1200);
  Corpus c;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string kind = kKinds[i % std::size(kKinds)];
    const auto folder = root / fmt::format("section-{:02}", i % 30);
    fs::create_directories(folder);
    // 4 KB to about 90 KB, 45 KB on average.
    const std::size_t bytes = 4000 + writer.draw().below(82000);
    const auto path = folder / fmt::format("{}-{:04}.{}", kind, i, kind);
    write_file(path, kind, writer, bytes);
    c.files++;
    c.bytes += fs::file_size(path);
    c.kinds[kind]++;
  }
  return c;
}

// ---- the pond -----------------------------------------------------------------------------------

core::Paths paths_of(const fs::path& dir) { return testing::private_paths(dir); }

graph::PondInfo pond_entry(const fs::path& dir) {
  auto info = graph::PondInfo::make("Manuals and reports", {dir / "corpus"}, graph::PondMode::Local, "general");
  info.id = *platform::Uuid::parse(kPondId);
  return info;
}

std::int64_t count(SQLite::Database& db, const char* sql) { return db.execAndGet(sql).getInt64(); }

void print_shape(const fs::path& dir) {
  auto library = graph::PondLibrary::open(paths_of(dir).ponds());
  auto entry = library->pond(*platform::Uuid::parse(kPondId));
  if (!entry) throw std::runtime_error("no benchmark pond in " + dir.string());
  SQLite::Database db(library->database_path(entry->id).string(), SQLite::OPEN_READONLY);
  fmt::print("documents: {} ({} ready, {} failed), passages {}\n", count(db, "SELECT COUNT(*) FROM documents"),
             count(db, "SELECT COUNT(*) FROM documents WHERE status = 'ready'"),
             count(db, "SELECT COUNT(*) FROM documents WHERE status = 'failed'"),
             count(db, "SELECT COUNT(*) FROM chunks"));
  fmt::print("entities: {}", count(db, "SELECT COUNT(*) FROM entities"));
  SQLite::Statement kinds(db, "SELECT type, COUNT(*) FROM entities GROUP BY type ORDER BY 2 DESC");
  while (kinds.executeStep()) fmt::print(", {} {}", kinds.getColumn(0).getString(), kinds.getColumn(1).getInt64());
  fmt::print("\nmentions {}, relations {}\n", count(db, "SELECT COUNT(*) FROM mentions"),
             count(db, "SELECT COUNT(*) FROM relations"));
  fmt::print("open merge proposals: {} (of {})\n", count(db, "SELECT COUNT(*) FROM proposals WHERE status = 'open'"),
             count(db, "SELECT COUNT(*) FROM proposals"));
  const char* dated =
      "FROM entities e JOIN mentions m ON m.entity_id = e.id WHERE e.type = 'Date' AND "
      "e.normalized GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'";
  const auto all = count(db, fmt::format("SELECT COUNT(*) {}", dated).c_str());
  const auto late = count(
      db, fmt::format("SELECT COUNT(*) {} AND e.normalized >= '2020' AND e.normalized <= '2023-12-31'", dated).c_str());
  const auto first = db.execAndGet(fmt::format("SELECT MIN(substr(e.normalized, 1, 4)) {}", dated)).getString();
  const auto last = db.execAndGet(fmt::format("SELECT MAX(substr(e.normalized, 1, 4)) {}", dated)).getString();
  fmt::print("dated mentions: {} from {} to {}; {} in 2020-2023\n", all, first, last, late);
  auto store = library->store(*entry);
  const auto payload = graph::GraphPayload::make(*store, std::nullopt, true, 120);
  const auto documents = std::count_if(payload.nodes.begin(), payload.nodes.end(),
                                       [](const auto& n) { return n.kind == "document"; });
  fmt::print("graph view with documents: {} nodes ({} documents), {} edges\n", payload.nodes.size(), documents,
             payload.edges.size());
}

int make(const fs::path& dir, std::size_t files) {
  if (fs::exists(dir / "corpus") || fs::exists(paths_of(dir).data_dir))
    throw std::runtime_error(dir.string() + " already holds a benchmark pond: remove it first");
  fmt::print("{}\n", load_line());
  auto start = Clock::now();
  const auto corpus = write_corpus(dir / "corpus", files);
  fmt::print("corpus: {} files, {:.1f} MB, written in {:.0f} s;", corpus.files, static_cast<double>(corpus.bytes) / 1e6,
             seconds_since(start));
  for (const auto& [kind, n] : corpus.kinds) fmt::print(" {} {}", n, kind);
  fmt::print("\n");

  auto library = graph::PondLibrary::open(paths_of(dir).ponds());
  auto entry = library->create(pond_entry(dir));
  auto store = library->store(entry);
  ingest::IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<const ingest::LocalParser>();
  parts.extractor = std::make_shared<ingest::RulesExtractor>();
  parts.read_ahead = 4;
  ingest::PondIngestor ingestor(std::move(parts));
  start = Clock::now();
  ingestor.sync(entry.folders);
  const auto progress = ingestor.progress();
  fmt::print(
      "the reading pass (local reader, rules extractor, no model, 4 files read ahead): {} files in {:.0f} s, "
      "{} failed, peak memory {:.0f} MiB\n",
      progress.total, seconds_since(start), progress.failed.size(), status_kib("VmHWM:") / 1024.0);
  for (const auto& [name, why] : progress.failed) fmt::print("  failed: {}: {}\n", name, why);
  print_shape(dir);
  return 0;
}

// ---- the commands -------------------------------------------------------------------------------

// The application over DIR's folders, signed out (no pond is started), with its router.
struct Application {
  explicit Application(const fs::path& dir) : paths(paths_of(dir)) {
    app::AppConfig config = app::AppConfig::from_environment(paths);
    config.key_store = std::make_shared<api::FileKeyStore>(paths.key_file());
    state = app::AppState::create(std::move(config));
    router = std::make_unique<app::Router>(state);
  }
  app::Outcome call(const std::string& name, const std::string& args) const {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<app::Outcome> outcome;
    router->call("main", name, args, nullptr, [&](app::Outcome o) {
      std::lock_guard lock(mutex);
      outcome = std::move(o);
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
  }
  core::Paths paths;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<app::Router> router;
};

struct Asked {
  std::string file;  // the reply's file for the page benchmark
  std::string command;
  std::string args;
};

std::vector<Asked> what_the_tabs_ask(const Application& app) {
  const std::string id = fmt::format("\"id\":\"{}\"", kPondId);
  // The most mentioned thing, as the Things tab opens it from the list.
  std::string top = "1";
  if (auto list = app.call("pond_entities", fmt::format("{{{},\"kind\":null,\"query\":\"\"}}", id)); list.ok) {
    auto parsed = nlohmann::json::parse(list.value);
    if (!parsed.empty()) top = std::to_string(parsed[0]["id"].get<std::int64_t>());
  }
  return {
      {"app_state", "app_state", "{}"},
      {"ponds_list", "ponds_list", "{}"},
      {"pond_documents", "pond_documents", "{" + id + "}"},
      {"pond_entities", "pond_entities", "{" + id + ",\"kind\":null,\"query\":\"\"}"},
      {"pond_entity", "pond_entity", "{" + id + ",\"entity\":" + top + "}"},
      {"pond_timeline", "pond_timeline", "{" + id + "}"},
      {"pond_graph", "pond_graph", "{" + id + ",\"kind\":null,\"documents\":false}"},
      {"pond_graph-documents", "pond_graph", "{" + id + ",\"kind\":null,\"documents\":true}"},
      {"pond_proposals", "pond_proposals", "{" + id + "}"},
      {"pond_ontology", "pond_ontology", "{" + id + "}"},
      {"pond_search", "pond_search", "{" + id + ",\"query\":\"network configuration\"}"},
  };
}

int measure(const fs::path& dir) {
  Application app(dir);
  fmt::print("{}\n", load_line());
  // The calls that answer in the page's call run on this thread, so its CPU time is theirs;
  // pond_search runs as a task and shows no CPU time here.
  fmt::print("{:<22} {:>12} {:>12} {:>11}  {}\n", "command", "wall median", "CPU median", "reply", "memory");
  for (const auto& asked : what_the_tabs_ask(app)) {
    std::vector<double> times, cpu;
    std::size_t bytes = 0;
    bool ok = true;
    const long rss_before = status_kib("VmRSS:");
    for (int run = 0; run < 5; ++run) {
      const auto start = Clock::now();
      const auto cpu_start = cpu_ms();
      auto outcome = app.call(asked.command, asked.args);
      cpu.push_back(cpu_ms() - cpu_start);
      times.push_back(seconds_since(start) * 1000);
      bytes = outcome.value.size();
      ok = outcome.ok;
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    fmt::print("{:<22} {:>9.1f} ms {:>9.1f} ms {:>11} bytes{}  peak {:.0f} MiB (was {:.0f})\n", asked.file, times[2],
               cpu[2], bytes, ok ? "" : "  FAILED", status_kib("VmHWM:") / 1024.0, rss_before / 1024.0);
  }
  // The store's own part of the review list.
  auto library = graph::PondLibrary::open(app.paths.ponds());
  auto store = library->store(*library->pond(*platform::Uuid::parse(kPondId)));
  std::vector<double> times, cpu;
  std::size_t n = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    const auto cpu_start = cpu_ms();
    n = store->proposals().size();
    cpu.push_back(cpu_ms() - cpu_start);
    times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  fmt::print("PondStore::proposals   {:>9.1f} ms {:>9.1f} ms for {} proposals\n", times[2], cpu[2], n);
  fmt::print("{}\n", load_line());
  return 0;
}

int replies(const fs::path& dir, const fs::path& out) {
  Application app(dir);
  fs::create_directories(out);
  for (const auto& asked : what_the_tabs_ask(app)) {
    auto outcome = app.call(asked.command, asked.args);
    if (!outcome.ok) throw std::runtime_error(asked.command + " failed: " + outcome.value);
    std::ofstream(out / (asked.file + ".json"), std::ios::binary) << outcome.value;
    fmt::print("{}: {} bytes\n", asked.file, outcome.value.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string verb = argc > 1 ? argv[1] : "";
  try {
    if (verb == "make" && argc >= 3) return make(argv[2], argc > 3 ? std::stoul(argv[3]) : 1200);
    if (verb == "measure" && argc == 3) return measure(argv[2]);
    if (verb == "replies" && argc == 4) return replies(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pond_size: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_pond_size make DIR [FILES] | measure DIR | replies DIR OUT\n");
  return 2;
}
