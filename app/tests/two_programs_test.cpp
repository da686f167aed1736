// Two programs over one home folder: two sessions of one user each with an instance of its own,
// or the window beside `file-narv mcp`. Neither undoes what the other changed in the lists they
// share, and a pond locked in either is never served to AI tools.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_testing.hpp"
#include "narv/api/key_store.hpp"
#include "narv/app/ponds.hpp"
#include "narv/core/history.hpp"
#include "narv/core/hot_folder_rule.hpp"
#include "narv/core/settings.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/mcp/pond_directory.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/utc_time.hpp"
#include "narv/testing/self_process.hpp"
#include "narv/testing/wait_limit.hpp"
#include "tiny_model.hpp"
#include "tiny_model_table.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;
using platform::Uuid;

// The options of a run over the home folder under `home`, with the pond manager the program
// builds: the sharing policy follows the settings file. Empty: a private home of its own, with
// the tiny model installed; a shared home has it installed by whoever made it.
AppHarness::Options over(const fs::path& home, std::chrono::milliseconds follow = std::chrono::milliseconds(1000)) {
  AppHarness::Options o;
  o.configure = [home, follow](AppConfig& c) {
    c.follow_interval = follow;
    if (!home.empty()) {
      c.paths = narv::testing::private_paths(home);
      c.key_store = std::make_shared<api::FileKeyStore>(c.paths.key_file());
    } else {
      embed::testing::install_tiny_model(c.paths.models());
    }
    c.make_ponds = [paths = c.paths](std::shared_ptr<core::NarvService> service) {
      PondsOptions p{.ponds_dir = paths.ponds(), .models_dir = paths.models(), .service = std::move(service)};
      p.download.hub = "http://127.0.0.1:9/";
      p.download.files = embed::testing::tiny_model_table();
      p.settings_file = paths.settings();
      return Ponds::create(std::move(p));
    };
  };
  return o;
}

json create_args(const std::string& name, const fs::path& folder) {
  return {{"name", name},
          {"folders", {folder.string()}},
          {"mode", "local"},
          {"template", "general"},
          {"passphrase", nullptr}};
}

// What the ponds folder holds on disk, and what `file-narv mcp` would serve from it.
struct OnDisk {
  std::map<std::string, std::string> names;  // by id
  std::set<std::string> locked;
  bool sharing = false;
  std::set<std::string> served;
};

OnDisk on_disk(const core::Paths& paths) {
  OnDisk out;
  for (const auto& pond : graph::PondLibrary::open(paths.ponds())->ponds()) {
    out.names[pond.id.hyphenated()] = pond.name;
    if (pond.passphrase) out.locked.insert(pond.id.hyphenated());
  }
  out.sharing = core::Settings::load(paths.settings()).share_ponds_with_ai;
  for (const auto& pond : mcp::PondDirectory(paths.ponds()).ponds()) out.served.insert(pond.id.hyphenated());
  return out;
}

json settings_of(const AppHarness& app) { return reply_of(app.call("app_state"))["settings"]; }

// The value of `key` among the settings, or among their options for "faces".
json& setting_in(json& settings, const std::string& key) {
  return key == "faces" ? settings["options"][key] : settings[key];
}

// The settings the page was shown with `key` set to `value`.
Outcome set_setting(const AppHarness& app, const std::string& key, bool value) {
  auto s = settings_of(app);
  setting_in(s, key) = value;
  return app.call("settings_set", json({{"settings", s}}).dump());
}

// A and B over one home, each with the lists it read at its start, take turns. After every
// step every change so far is on disk, and the served ponds are those without a lock while
// sharing is on.
TEST(TwoPrograms, TakingTurnsNeitherUndoesTheOther) {
  AppHarness a(over({}));
  const fs::path docs = a.dir.path() / "docs";
  fs::create_directories(docs);
  ASSERT_TRUE(set_setting(a, "sharePondsWithAi", true).ok);
  const std::string p = reply_of(a.call("pond_create", create_args("P", docs).dump()))["id"];
  AppHarness b(over(a.dir.path()));  // started now, it knows of P unlocked and sharing on
  std::string q, r;
  auto id_of = [](const Outcome& out) { return reply_of(out)["id"].get<std::string>(); };
  auto rename = [](const std::string& id, const char* name) { return json({{"id", id}, {"name", name}}).dump(); };

  struct Step {
    const char* what;
    std::function<void()> act;
    std::function<OnDisk()> expected;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {"A locks P", [&] { reply_of(a.call("pond_set_passphrase", json({{"id", p}, {"passphrase", "abcd"}}).dump())); },
       [&] { return OnDisk{{{p, "P"}}, {p}, true, {}}; }},
      {"B creates Q", [&] { q = id_of(b.call("pond_create", create_args("Q", docs).dump())); },
       [&] { return OnDisk{{{p, "P"}, {q, "Q"}}, {p}, true, {q}}; }},
      {"A renames P", [&] { reply_of(a.call("pond_rename", rename(p, "P2"))); },
       [&] { return OnDisk{{{p, "P2"}, {q, "Q"}}, {p}, true, {q}}; }},
      {"B renames P, which it thinks open", [&] { reply_of(b.call("pond_rename", rename(p, "P3"))); },
       [&] { return OnDisk{{{p, "P3"}, {q, "Q"}}, {p}, true, {q}}; }},
      {"A switches sharing off", [&] { ASSERT_TRUE(set_setting(a, "sharePondsWithAi", false).ok); },
       [&] { return OnDisk{{{p, "P3"}, {q, "Q"}}, {p}, false, {}}; }},
      {"B, shown sharing on, changes another setting", [&] { ASSERT_TRUE(set_setting(b, "clipboardShortcut", false).ok); },
       [&] { return OnDisk{{{p, "P3"}, {q, "Q"}}, {p}, false, {}}; }},
      {"B creates R", [&] { r = id_of(b.call("pond_create", create_args("R", docs).dump())); },
       [&] { return OnDisk{{{p, "P3"}, {q, "Q"}, {r, "R"}}, {p}, false, {}}; }},
  };
  // clang-format on
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto now = on_disk(a.paths);
    const auto want = step.expected();
    EXPECT_EQ(now.names, want.names);
    EXPECT_EQ(now.locked, want.locked);
    EXPECT_EQ(now.sharing, want.sharing);
    EXPECT_EQ(now.served, want.served);
    if (HasFailure()) break;
  }
  EXPECT_FALSE(core::Settings::load(a.paths.settings()).clipboard_shortcut);
}

// What one program changes the other shows without a restart, with the events of its own
// changes: the new pond, a lock set there (closed here), the sharing switch, a rule, a history
// entry, a pond removed.
TEST(TwoPrograms, EachShowsWhatTheOtherChanged) {
  const auto often = std::chrono::milliseconds(20);
  AppHarness a(over({}, often));
  AppHarness b(over(a.dir.path(), often));
  const fs::path docs = a.dir.path() / "docs";
  fs::create_directories(docs);
  std::string p;
  const std::string rule = Uuid::random().hyphenated();
  auto pond_named = [](const json& views, const std::string& name) -> std::optional<json> {
    for (const auto& v : views)
      if (v["name"] == name) return v;
    return std::nullopt;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* event;
    std::function<bool(const json&)> shown;
  };
  // clang-format off
  const Step steps[] = {
      {"A creates P", [&] { p = reply_of(a.call("pond_create", create_args("P", docs).dump()))["id"]; },
       "ponds", [&](const json& v) { return pond_named(v, "P").has_value(); }},
      {"A locks P", [&] { reply_of(a.call("pond_set_passphrase", json({{"id", p}, {"passphrase", "abcd"}}).dump())); },
       "ponds", [&](const json& v) { auto it = pond_named(v, "P"); return it && (*it)["locked"] == true && (*it)["closed"] == true; }},
      {"A switches sharing on", [&] { ASSERT_TRUE(set_setting(a, "sharePondsWithAi", true).ok); },
       "settings", [&](const json& v) { return v["sharePondsWithAi"] == true; }},
      {"A saves a rule", [&] { reply_of(a.call("hot_folder_save", json({{"rule", hot_folder_rule(rule, "R", docs, false)}}).dump())); },
       "hot-folders", [&](const json& v) { return v["rules"].size() == 1 && v["rules"][0]["id"] == rule; }},
      {"a third program records history",
       [&] {
         core::History h = core::History::open(a.paths.history());
         core::HistoryEntry e;
         e.id = Uuid::random();
         e.date = platform::utc_now();
         e.filename = "a.pdf";
         e.source = "/a.pdf";
         e.operations = {core::Operation::Extract};
         h.entries = {e};
         h.save();
       },
       "history", [&](const json& v) { return v.size() == 1 && v[0]["filename"] == "a.pdf"; }},
      {"A removes P", [&] { reply_of(a.call("pond_delete", json({{"id", p}}).dump())); },
       "ponds", [&](const json& v) { return !pond_named(v, "P"); }},
  };
  // clang-format on
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    b.handle->clear();
    step.act();
    EXPECT_TRUE(b.handle->wait_for(step.event, [&](const std::string& payload) { return step.shown(parse(payload)); }))
        << "not shown";
  }
  EXPECT_TRUE(b.state->settings().share_ponds_with_ai);
  EXPECT_EQ(b.state->hot_folders().rules().size(), 1u);
}

// ---- many programs at once -------------------------------------------------------------------

constexpr const char* kChildVariable = "NARV_TEST_LISTS_CHILD";
constexpr int kChangesEach = 3;

// The setting each child changes, one key of its own ("faces" among the options), away from
// its default.
struct SettingChange {
  const char* key;
  bool value;
};
constexpr SettingChange kSettingChanges[] = {
    {"clipboardShortcut", false}, {"dropShortcut", false}, {"sharePondsWithAi", true}, {"faces", true}};

// How many files of the folder have names that begin with `prefix`.
std::size_t count_named(const fs::path& folder, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// One child of `children`: `kind` changes made through the router of a run over the shared
// home, once every child's run is up, each change answered as done written as a line to its own
// file in the home, "what id".
void run_child(const std::string& kind, int index, std::size_t children, const fs::path& home) {
  AppHarness app(over(home));
  std::ofstream(home / fmt::format("ready-{}-{}", kind, index));
  ASSERT_TRUE(narv::testing::eventually([&] { return count_named(home, "ready-") == children; }));
  std::ofstream answered(home / fmt::format("answered-{}-{}", kind, index));
  const fs::path docs = home / "docs";
  for (int n = 0; n < kChangesEach && (kind != "setting" || n == 0); ++n) {
    Outcome out;
    std::string what, id;
    if (kind == "create") {
      out = app.call("pond_create", create_args(fmt::format("c{}-{}", index, n), docs).dump());
      what = "pond";
      if (out.ok) id = parse(out.value)["id"];
    } else if (kind == "import") {
      out = app.call("pond_import", json({{"file", (home / "elsewhere.narv").string()}}).dump());
      what = "pond";
      if (out.ok) id = parse(out.value)["pond"]["id"];
    } else if (kind == "lock") {
      // The ponds made before the children started, one for each lock of each child.
      std::ifstream ids(home / "to-lock");
      for (int skip = 0; skip <= index * kChangesEach + n; ++skip) ids >> id;
      out = app.call("pond_set_passphrase", json({{"id", id}, {"passphrase", "abcd"}}).dump());
      what = "locked";
    } else if (kind == "rule") {
      id = Uuid::random().hyphenated();
      out = app.call("hot_folder_save", json({{"rule", hot_folder_rule(id, id, docs, false)}}).dump());
      what = "rule";
    } else if (kind == "setting") {
      const auto& change = kSettingChanges[index];
      out = set_setting(app, change.key, change.value);
      what = "setting";
      id = std::to_string(index);
    }
    if (out.ok) {
      answered << what << " " << id << "\n";
    } else {
      std::cerr << kind << " answered as failed: " << out.value << "\n";
    }
  }
}

// Run only as a child of the test below.
TEST(ListsChild, MakesItsChanges) {
  const char* given = std::getenv(kChildVariable);
  if (!given) GTEST_SKIP() << "only run as a child process";
  std::istringstream text(given);
  std::string kind, index, children, home;
  std::getline(text, kind, ':');
  std::getline(text, index, ':');
  std::getline(text, children, ':');
  std::getline(text, home);
  run_child(kind, std::stoi(index), std::stoul(children), home);
}

// Programs that change the lists at the same moment: every change answered as done is found on
// disk, and every pond file made is listed.
TEST(ManyPrograms, EveryChangeAnsweredAsDoneIsOnDisk) {
  // clang-format off
  struct Case {
    const char* what;
    std::vector<std::string> children;  // the kind of each
  } cases[] = {
      {"create + create", {"create", "create", "create", "create", "create", "create", "create", "create"}},
      {"lock + import", {"lock", "import", "lock", "import", "lock", "import"}},
      {"rule + rule", {"rule", "rule", "rule", "rule", "rule", "rule", "rule", "rule"}},
      {"settings + settings", {"setting", "setting", "setting", "setting"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    narv::testing::TempDir home;
    const auto paths = narv::testing::private_paths(home.path());
    fs::create_directories(home.path() / "docs");
    embed::testing::install_tiny_model(paths.models());
    {
      // A pond file made elsewhere, and ponds for the children to lock.
      auto library = graph::PondLibrary::open(home.path() / "source");
      library->store(library->create(graph::PondInfo::make("Elsewhere", {}, graph::PondMode::Local, "general")));
      library->close_stores();
      fs::copy_file(library->database_path(library->ponds().at(0).id), home.path() / "elsewhere.narv");
      auto ponds = graph::PondLibrary::open(paths.ponds());
      std::ofstream ids(home.path() / "to-lock");
      for (int i = 0; i < 3 * kChangesEach; ++i)
        ids << ponds->create(graph::PondInfo::make(fmt::format("L{}", i), {}, graph::PondMode::Local, "general"))
                   .id.hyphenated()
            << "\n";
      ponds->close_stores();
    }
    std::vector<pid_t> children;
    std::map<std::string, int> counts;
    for (const auto& kind : c.children) {
      const std::string given = fmt::format("{}:{}:{}:{}", kind, counts[kind]++, c.children.size(),
                                            home.path().string());
      children.push_back(narv::testing::spawn_self("ListsChild.*", {}, {std::string(kChildVariable) + "=" + given}));
    }
    for (auto pid : children) EXPECT_EQ(narv::testing::wait_for_exit(pid), 0);

    std::vector<std::pair<std::string, std::string>> answered;
    for (const auto& entry : fs::directory_iterator(home.path())) {
      if (entry.path().filename().string().rfind("answered-", 0) != 0) continue;
      std::ifstream in(entry.path());
      std::string what, id;
      while (in >> what >> id) answered.emplace_back(what, id);
    }
    std::size_t expected = 0;
    for (const auto& kind : c.children) expected += kind == "setting" ? 1 : kChangesEach;
    EXPECT_EQ(answered.size(), expected) << "changes answered as failed";

    const auto listed = graph::PondLibrary::open(paths.ponds())->ponds();
    std::map<std::string, bool> locked;
    for (const auto& pond : listed) locked[pond.id.hyphenated()] = pond.passphrase.has_value();
    std::set<std::string> rules;
    for (const auto& rule : core::hot_folder_rules::load(paths.hot_folders())) rules.insert(rule.id.hyphenated());
    auto settings = json::parse(core::to_json(core::Settings::load(paths.settings())).dump());
    for (const auto& [what, id] : answered) {
      SCOPED_TRACE(what + " " + id);
      if (what == "pond") {
        EXPECT_TRUE(locked.count(id));
      }
      if (what == "locked") {
        EXPECT_TRUE(locked[id]);
      }
      if (what == "rule") {
        EXPECT_TRUE(rules.count(id));
      }
      if (what == "setting") {
        const auto& change = kSettingChanges[std::stoi(id)];
        EXPECT_EQ(setting_in(settings, change.key), change.value) << settings.dump();
      }
    }
    // No pond file is left unlisted.
    for (const auto& entry : fs::directory_iterator(paths.ponds())) {
      if (entry.path().extension() != ".narv") continue;
      const auto id = Uuid::parse(entry.path().stem().string());
      ASSERT_TRUE(id) << entry.path();
      EXPECT_TRUE(locked.count(id->hyphenated())) << "unlisted: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace narv::app::testing
