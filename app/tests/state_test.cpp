/*
 * Checks the state object that commands and finished runs change: its snapshot for the pages, the
 * events and notifications it sends, the settings it saves and the values it picks at start. Most
 * tests build an AppHarness, change the state through a command or a direct call, then compare the
 * recorded events with what the state reports. Start-up choices, such as the key store, ponds and
 * base address, go in through AppConfig and must be set before the state is created. The warning
 * about a missing Secret Service is checked in a child process, because it needs a changed
 * environment.
 */
#include <sys/stat.h>

#include "app_testing.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/pond_manager.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/testing/log_records.hpp"
#include "narv/testing/self_process.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

// Counts how often the sharing policy is written.
class CountingPonds : public IdlePonds {
 public:
  // Writes no policy and only counts, so a rewrite with the same content is still noticed.
  void write_mcp_policy() override { ++writes; }
  int writes = 0;
};

// The snapshot's keys must come in a fixed order. Parsing loses that order, so it is read from
// where each quoted key first occurs in the text: rising positions mean the right order. The
// parsed form serves for the values and the number of keys.
TEST(Snapshot, RightAfterStartInTheTablesKeyOrder) {
  AppHarness app;
  auto snapshot = reply_of(app.call("app_state"));
  std::vector<std::string> keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts; read the order from the text itself.
  auto text = app.call("app_state").value;
  std::vector<std::size_t> at;
  for (const char* key :
       {"\"session\"", "\"account\"", "\"batch\"", "\"history\"", "\"jobs\"", "\"baseUrl\"", "\"settings\"",
        "\"activity\"", "\"lastQuickResult\"", "\"ponds\"", "\"model\"", "\"pondsNotice\""}) {
    at.push_back(text.find(key));
    // A missing key gives npos, the largest size_t. At the end of the list is_sorted would accept
    // that, so presence is checked separately.
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // Together with the twelve names found above, this rules out an extra key.
  EXPECT_EQ(keys.size(), 12u);
  // Neither signed in nor signed out: right after start nothing has been asked of the service yet.
  EXPECT_EQ(snapshot["session"], json({{"state", "checking"}}));
  EXPECT_TRUE(snapshot["account"].is_null());
  EXPECT_EQ(snapshot["jobs"], json::array());
  EXPECT_TRUE(snapshot["activity"].is_null());
  EXPECT_TRUE(snapshot["lastQuickResult"].is_null());
  EXPECT_EQ(snapshot["ponds"], json::array());
  EXPECT_EQ(snapshot["model"], json::parse(R"({"ready":false,"downloading":false,"done":0,"total":0,"error":null})"));
  // The address is given without a final slash and shown with one, as URL parsing gives an empty
  // path the form "/".
  EXPECT_EQ(snapshot["baseUrl"], app.service.url() + "/");
  EXPECT_TRUE(snapshot["pondsNotice"].is_null());
  // Taking a snapshot only reads; it must not send events to the pages.
  EXPECT_TRUE(app.handle->events().empty());
}

// The state offers its snapshot in two ways, as ready text and as a structure that to_json turns
// into JSON. A field changed in one and forgotten in the other shows up here.
TEST(Snapshot, ThePagesTextAgreesWithTheSnapshotAfterEveryKindOfChange) {
  AppHarness app;
  auto same = [&] {
    // Both sides are parsed, so differences in key order or spacing don't count.
    EXPECT_EQ(parse(app.state->snapshot_json()), parse(narv::json::dump(to_json(app.state->snapshot()))));
  };
  same();
  app.call("batch_add", json({{"paths", {app.file("a.txt").string()}}}).dump());
  same();
  // A run with no items is recorded too, and must leave the two forms equal.
  app.state->finished({});
  app.state->set_activity("busy");
  app.state->set_session(Session::signed_out("why"));
  app.state->set_account(api::Account{false, "ada@example.com"});
  same();
  app.call("history_clear");
  app.call("batch_clear");
  same();
}

// Without a Secret Service the device key is kept in the key file, and a warning says where,
// under the state's log target. The child runs without a session bus to reach one.
constexpr const char* kWithoutSecretService = "NARV_TEST_WITHOUT_SECRET_SERVICE";

TEST(AppStateChild, WithoutASecretServiceWarnsUnderTheStatesTarget) {
  // In an ordinary run the variable is unset and the test skips itself; only the parent below sets
  // it.
  if (!std::getenv(kWithoutSecretService)) GTEST_SKIP() << "run by AppState.WithoutASecretServiceTheKeyFileIsSaid";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // Must exist before the app is built, because the warning is logged while the state is being
  // created.
  narv::testing::LogRecords records;
  // A null store leaves the choice to the app, which is the path under test; a store given here
  // would be used as it is.
  AppHarness app({.configure = [](AppConfig& config) { config.key_store = nullptr; }});
  const auto said = records.starting("no Secret Service: keeping the device key in ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].target, "file_narv_lib::state");
  EXPECT_EQ(said[0].level, spdlog::level::warn);
  EXPECT_EQ(said[0].text, "no Secret Service: keeping the device key in " + app.paths.key_file().string());
}

// Runs the test above in a process of its own, so the changed bus address never reaches the other
// tests in this one. The variable passed along keeps the child from skipping, and its exit code 0
// stands for a pass.
TEST(AppState, WithoutASecretServiceTheKeyFileIsSaid) {
  auto child = narv::testing::spawn_self("AppStateChild.WithoutASecretServiceWarnsUnderTheStatesTarget", {},
                                         {std::string(kWithoutSecretService) + "=1"});
  EXPECT_EQ(narv::testing::wait_for_exit(child), 0);
}

// An address that is absent, can't be parsed or is plain http to another host falls back to the
// production one. Plain http is accepted for this computer's loopback address, and https keeps its
// own path, as with /base/.
TEST(AppState, TheBaseUrlComesFromTheEnvironmentWhenItParses) {
  narv::testing::TempDir dir;
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string production = api::NarvClient::production_url().str();
  const Case cases[] = {
      {std::nullopt, production},
      {"not a url", production},
      {"http://example.com/", production},  // the key would cross the network in the clear
      {"http://127.0.0.1:9", "http://127.0.0.1:9/"},
      {"https://narv.example/base/", "https://narv.example/base/"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.paths = narv::testing::private_paths(dir.path());
    config.base_url = c.value;
    // Gives the state a store in the private folder, so it doesn't look for a Secret Service.
    config.key_store = std::make_shared<api::FileKeyStore>(config.paths.key_file());
    auto state = AppState::create(config);
    EXPECT_EQ(state->base_url().str(), c.expected);
    // The state, its client and the snapshot must name the same address, or the pages would show a
    // service other than the one being asked.
    EXPECT_EQ(state->client()->base_url().str(), c.expected);
    EXPECT_EQ(state->snapshot().base_url, c.expected);
  }
}

TEST(AppState, TheSharingPolicyIsRewrittenOnlyWhenTheSwitchChanges) {
  auto ponds = std::make_shared<CountingPonds>();
  // The test keeps its own pointer to the ponds it hands over, so it can read the count while the
  // app uses them.
  AppHarness app({.configure = [&](AppConfig& c) {
    c.ponds = ponds;
    c.shell.mcp_command = [] { return std::pair<std::string, std::vector<std::string>>{"file-narv", {"mcp"}}; };
  }});
  EXPECT_EQ(ponds->writes, 1);  // at start
  auto settings = reply_of(app.call("app_state"))["settings"];
  // Saves the settings just read, with nothing changed: the save succeeds and is announced, but
  // the count stays at 1.
  EXPECT_TRUE(app.call("settings_set", json({{"settings", settings}}).dump()).ok);
  EXPECT_EQ(ponds->writes, 1);
  settings["sharePondsWithAi"] = true;
  EXPECT_TRUE(app.call("settings_set", json({{"settings", settings}}).dump()).ok);
  EXPECT_EQ(ponds->writes, 2);
  EXPECT_EQ(reply_of(app.call("mcp_setup")), json::parse(R"({"enabled":true,"command":"file-narv","args":["mcp"]})"));
  // One event for each save, the unchanged one included; only the policy write depends on the
  // switch.
  EXPECT_EQ(app.handle->events_named("settings").size(), 2u);
  EXPECT_TRUE(app.state->settings().share_ponds_with_ai);
}

// The file is written before the new settings are taken over, so a failed write leaves memory,
// snapshot and pages with the old ones.
TEST(AppState, SettingsThatCannotBeSavedChangeNothing) {
  AppHarness app;
  fs::create_directories(app.paths.settings());  // a folder where the file should go
  auto settings = reply_of(app.call("app_state"))["settings"];
  settings["clipboardShortcut"] = false;
  auto outcome = app.call("settings_set", json({{"settings", settings}}).dump());
  EXPECT_FALSE(outcome.ok);
  // Only the start is compared, since the rest is the reason for the failed write.
  EXPECT_EQ(outcome.value.rfind("Couldn't save the settings: ", 0), 0u) << outcome.value;
  EXPECT_TRUE(app.handle->events_named("settings").empty());
  // The switch was on before the attempt and must still be on.
  EXPECT_TRUE(app.state->settings().clipboard_shortcut);
  EXPECT_EQ(reply_of(app.call("app_state"))["settings"]["clipboardShortcut"], true);
}

// Builds an item with a single Summarise operation. A message is set only for Error and a result
// only for Done, so that the item looks like one a real run leaves behind.
core::BatchItem item(const std::string& name, core::batch::Status status) {
  core::BatchItem it;
  it.id = platform::Uuid::random();
  it.file.path = "/tmp/" + name;
  it.file.filename = name;
  core::OpState st;
  st.status = status;
  if (status == core::batch::Status::Error) st.message = "no";
  if (status == core::batch::Status::Done) st.result = core::OpResult{core::OpResult::Summarise{"s"}};
  it.ops[core::Operation::Summarise] = st;
  return it;
}

// The notification counts only the files that are done: one Done and two Error give "1 file is
// ready.", two Done give the plural, and none gives no notification. It is held back only when the
// main window is known to be in front; an unreadable focus or a missing window counts as not in
// front.
TEST(AppState, AFinishedRunIsRecordedAndAnnouncedWhileTheMainWindowIsNotInFront) {
  using core::batch::Status;
  struct Case {
    const char* name;
    std::vector<Status> statuses;
    // None stands for a focus that can't be read, which differs from false, known not to be in
    // front.
    std::optional<bool> focused;
    bool has_window;
    std::vector<std::pair<std::string, std::string>> notifications;
  };
  const Case cases[] = {
      {"one of three ready",
       {Status::Done, Status::Error, Status::Error},
       false,
       true,
       {{"The narv is done", "1 file is ready."}}},
      {"two ready", {Status::Done, Status::Done}, false, true, {{"The narv is done", "2 files are ready."}}},
      {"none ready", {Status::Error, Status::Error}, false, true, {}},
      {"main window in front", {Status::Done}, true, true, {}},
      {"focus unreadable", {Status::Done}, std::nullopt, true, {{"The narv is done", "1 file is ready."}}},
      {"no main window", {Status::Done}, std::nullopt, false, {{"The narv is done", "1 file is ready."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    if (c.has_window) app.handle->set_window("main", c.focused);
    std::vector<core::BatchItem> items;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) items.push_back(item("f" + std::to_string(i), c.statuses[i]));
    app.state->finished(items);
    auto history = app.handle->events_named("history");
    ASSERT_EQ(history.size(), 1u);
    // Failed files are recorded as well: the case with one file ready of three still adds three
    // entries.
    EXPECT_EQ(parse(history[0].payload).size(), c.statuses.size());
    EXPECT_EQ(app.state->history().size(), c.statuses.size());
    EXPECT_EQ(app.handle->notifications(), c.notifications);
  }
}

// A clean run stays quiet, and three failures give a single notification, titled with the rule's
// name and holding only the first failure's text.
TEST(AppState, AHotFolderRunIsAnnouncedOnlyByItsFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, std::string>> notifications;
  };
  const Case cases[] = {
      {"no failure", {}, {}},
      {"three failures", {"a.pdf: offline", "b.pdf: offline", "c.pdf: offline"}, {{"Scans", "a.pdf: offline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    core::HotFolderRule rule;
    rule.name = "Scans";
    core::QuickResult result;
    result.failures = c.failures;
    app.state->hot_folder_ran(rule, result);
    // Sent with or without failures, so the pages can refresh their list after each run.
    EXPECT_EQ(app.handle->event_names(), std::vector<std::string>{"hot-folders"});
    EXPECT_EQ(app.handle->notifications(), c.notifications);
  }
}

// The first file wins if it can be read, even when only blanks are left after trimming: that leads
// straight to the default name. The second is tried only when the first can't be read.
TEST(AppState, TheDeviceNameIsTheTrimmedHostName) {
  narv::testing::TempDir dir;
  auto first = dir.write("first", "  narvbox \n");
  auto second = dir.write("second", "other\n");
  auto empty = dir.write("empty", " \n");
  auto missing = dir.path() / "missing";
  EXPECT_EQ(state::device_name(first, second), "narvbox");
  EXPECT_EQ(state::device_name(missing, second), "other");
  EXPECT_EQ(state::device_name(empty, second), "My Linux computer");  // the second is not read
  EXPECT_EQ(state::device_name(missing, missing), "My Linux computer");
}

TEST(AppState, BusyWhileAnActivityIsSetAndTheTrayReadsOnlyWhatItShows) {
  AppHarness app;
  EXPECT_FALSE(app.state->busy());
  app.state->set_activity("Chewing 1 file\u2026");
  EXPECT_TRUE(app.state->busy());
  auto tray = app.handle->tray();
  // Exactly one drawing, made by set_activity; starting the app alone adds none.
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0].activity, "Chewing 1 file\u2026");
  EXPECT_TRUE(tray[0].busy);
  EXPECT_FALSE(tray[0].signed_in);
  app.state->set_activity(std::nullopt);
  EXPECT_FALSE(app.state->busy());
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"activity", "activity"}));
  // The end of an activity is announced as null, not as an empty text.
  EXPECT_EQ(app.handle->events()[1].payload, "null");
}

TEST(AppState, TheClipboardWithoutTextGivesNone) {
  AppHarness app;
  app.handle->set_clipboard(std::nullopt);
  EXPECT_EQ(app.state->clipboard_text(), std::nullopt);
  // No error text comes back when the copy worked, as reading "x" back below confirms.
  EXPECT_EQ(app.state->set_clipboard("x"), std::nullopt);
  EXPECT_EQ(app.state->clipboard_text(), "x");
}

}  // namespace
}  // namespace narv::app::testing
