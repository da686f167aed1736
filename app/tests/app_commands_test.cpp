/*
 * Calls commands by name with JSON arguments through AppHarness, or calls the anywhere functions
 * straight on the application's state. The tests then check the outcome, what the handle recorded
 * (events, notifications, clipboard, window calls) and what the fake service received. Service
 * replies are set before the call that uses them, and clear() drops what the setup recorded so
 * that later checks see the run alone. Where work may go on after the answer, a test waits for the
 * notification first.
 */
#include "app_testing.hpp"
#include "narv/app/anywhere.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(ReportError, PostsTheScrubbedMessageWithoutKeyOrAgent) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/errors", Reply::json("{}", 500));  // ignored
  auto outcome = app.call("report_error", R"({"message":"failed at ~/Documents/a.pdf: 404 \"secret\" 1234567"})");
  EXPECT_EQ(outcome.value, "null");
  auto sent = app.service.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The path becomes <path>, the quoted text an ellipsis and 1234567 becomes <n>, while the short
  // number 404 stays.
  EXPECT_EQ(sent[0].body, R"({"message":"linux app 0.1.0 interface: failed at <path>: 404 … <n>","route":"linux"})");
  // The harness has a device key, so the missing header means the report left it out, not that
  // there was none to send.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("User-Agent"), std::nullopt);
}

TEST(ReportError, TheEndpointIsResolvedAgainstTheBaseUrlAndOfflineStillAnswersNull) {
  struct Case {
    std::string base_path;
    std::string posted;
  };
  // Resolved as a relative reference: "/base/" keeps its folder, while in "/base/app" the last
  // segment is replaced, so both post to /base/api/errors.
  for (const auto& c : {Case{"/base/", "/base/api/errors"}, Case{"/base/app", "/base/api/errors"}}) {
    // The base URL must be known before the application is built, so a first harness lends its
    // service and a second one does the calling.
    AppHarness probe;
    std::string base = probe.service.url() + c.base_path;
    AppHarness app({.configure = [&](AppConfig& config) { config.base_url = base; }});
    probe.service.on("POST", c.posted, Reply::json("{}"));
    EXPECT_EQ(app.call("report_error", R"({"message":"x"})").value, "null");
    ASSERT_EQ(probe.service.requests().size(), 1u);
    EXPECT_EQ(probe.service.requests()[0].path, c.posted);
  }
  AppHarness offline({.configure = [](AppConfig& config) { config.base_url = "http://127.0.0.1:1/"; }});
  EXPECT_EQ(offline.call("report_error", R"({"message":"x"})").value, "null");
}

TEST(QuickDrop, DoesNothingWithoutFilesOrOperationsAndAsksToSignInFirst) {
  AppHarness app;
  auto file = app.file("a.txt");
  // Three runs with nothing to do: no files, a folder in place of a file, no operations.
  anywhere::quick_run(*app.state, {core::Operation::Extract}, {});
  anywhere::quick_run(*app.state, {core::Operation::Extract}, {app.dir.path()});
  anywhere::quick_run(*app.state, {}, {file});
  EXPECT_TRUE(app.handle->notifications().empty());
  EXPECT_TRUE(app.handle->events().empty());
  // The command answers null even when signed out; the refusal shows as a notification and the
  // main window.
  EXPECT_EQ(app.call("quick_drop", json({{"paths", {file.string()}}}).dump()).value, "null");
  app.handle->wait_for_notification("Sign in first");
  EXPECT_EQ(app.handle->main_shown(), 1);
  EXPECT_EQ(app.service.request_count(), 0u);
}

TEST(QuickDrop, ASignedInRunShowsItsActivityRecordsAndReports) {
  AppHarness app({.device_key = "k"});
  app.state->set_session(Session::signed_in());
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"}]})"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  auto settings = app.state->settings();
  settings.drop_operations = {core::Operation::Extract};
  settings.destination = app.dir.path() / "out";
  ASSERT_FALSE(app.state->set_settings(settings));
  app.handle->clear();
  app.call("quick_drop", json({{"paths", {app.file("a.txt", "alpha").string()}}}).dump());
  app.handle->wait_for_notification("Extract");
  // Compared right after the notification arrives, so the account event has to come before it.
  EXPECT_EQ(app.handle->event_names(),
            (std::vector<std::string>{"activity", "history", "activity", "quick-result", "account"}));
  EXPECT_EQ(app.handle->events()[0].payload, "\"Chewing 1 file\u2026\"");
  EXPECT_FALSE(reply_of(app.call("app_state"))["lastQuickResult"].is_null());
  EXPECT_EQ(app.state->history().size(), 1u);
}

TEST(RedactClipboard, RedactsTheTextOrSaysWhyNot) {
  AppHarness app({.device_key = "k"});
  app.state->set_session(Session::signed_in());
  app.handle->clear();
  // Checked without waiting: with an empty clipboard the notification must be there when the
  // function returns.
  anywhere::redact_clipboard(*app.state);
  EXPECT_EQ(app.handle->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Nothing to redact", "Copy some text first."}}));
  app.handle->clear();
  app.handle->set_clipboard("Call Ada now");
  // Offset 5 skips "Call " and length 3 covers "Ada", the span that [PERSON] replaces.
  app.service.on(
      "POST", "/api/v1/pii/extract/text",
      Reply::json(R"({"entities":[{"text":"Ada","category":"PERSON","confidence_score":0.9,"offset":5,"length":3}]})"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  EXPECT_EQ(app.call("redact_clipboard").value, "null");
  app.handle->wait_for_notification("Clipboard redacted");
  EXPECT_EQ(app.handle->clipboard(), "Call [PERSON] now");
}

TEST(ShellCommands, WindowsAndTheServicesThisBuildLacks) {
  AppHarness app;
  EXPECT_EQ(app.call("show_main").value, "null");
  EXPECT_EQ(app.call("toggle_drop").value, "null");
  EXPECT_EQ(app.handle->main_shown(), 1);
  EXPECT_EQ(app.handle->drop_toggled(), 1);
  EXPECT_EQ(app.call("pending_update").value, "null");
  EXPECT_EQ(app.call("integration_status").value, kUnavailable);
  EXPECT_EQ(app.call("mcp_setup").value, kUnavailable);
}

TEST(ShellCommands, IntegrationsRestartTheShortcutsOnlyForTheMenuEntry) {
  // Declared before the harness, whose callbacks hold references to them, so that they outlive it.
  int restarts = 0;
  std::vector<std::string> installed;
  AppHarness app({.configure = [&](AppConfig& c) {
    // The status as the shell writes it, each installed target a row.
    c.shell.integration_status = [&] {
      narv::json::Json rows = narv::json::Json::array();
      for (const auto& t : installed)
        rows.push_back({{"target", t}, {"name", t}, {"available", true}, {"installed", true}});
      return narv::json::Json{
          {"integrations", rows}, {"command", "file-narv"}, {"thunar", ""}, {"binds", narv::json::Json::array()}};
    };
    // No value means success; a string is the reason, shown after "Couldn't add it: ".
    c.shell.integration_install = [&](const std::string& t) -> std::optional<std::string> {
      if (t == "nemo") return std::string("Permission denied");
      installed.push_back(t);
      return std::nullopt;
    };
    c.shell.integration_uninstall = [&](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    c.shell.hotkeys_start = [&] { ++restarts; };
  }});
  // The answer to an install is the new status, so the target just added is its first row.
  EXPECT_EQ(reply_of(app.call("integration_install", R"({"target":"dolphin"})"))["integrations"][0]["target"],
            "dolphin");
  EXPECT_EQ(restarts, 0);
  app.call("integration_install", R"({"target":"menu"})");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(app.call("integration_install", R"({"target":"nemo"})").value, "Couldn't add it: Permission denied");
  EXPECT_EQ(app.call("integration_uninstall", R"({"target":"menu"})").ok, true);
  // Still one: neither the failed install nor removing the menu entry restarts the shortcuts.
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace narv::app::testing
