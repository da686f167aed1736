// The framework's own commands as a page calls them through the window layer's bridge, without a
// window: what the dialogs are asked, what the page gets back, and arguments of the wrong type.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/desktop/desktop.hpp"

namespace narv::desktop {
namespace {

using nlohmann::json;

// Each test gets a fixture of its own, so recorded dialog requests and listener numbers start
// afresh and tests can't disturb one another.
struct FrameworkCommandsTest : ::testing::Test {
  // Shared with the desktop, so a test can set answers before a call and read the recorded
  // requests after it.
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::unique_ptr<Desktop> desktop;

  void SetUp() override {
    DesktopOptions o;
    o.version = "1.2.3";
    o.name = "File Narvalet";
    o.application_id = "com.quintaro.filenarv";
    // Lets every call through, so an error in a reply comes from the command itself and not from
    // the gate.
    o.gate = [](std::string_view, std::string_view) { return true; };
    o.dialogs = dialogs;
    desktop = std::make_unique<Desktop>(std::move(o));
  }

  // The reply envelope of one call, as the page gets it; the replies come on the window thread.
  json call(const std::string& message) {
    // Stays empty until the reply callback runs, which is also what ends the loop below.
    std::optional<std::string> answer;
    desktop->bridge().receive(
        "main", "app://localhost/", message, [&](std::string e) { answer = std::move(e); }, [](std::string) {});
    // The iteration doesn't block, so the limit is checked again even when no event is pending,
    // and a lost reply can't hang the test.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answer && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
    // A timeout gives a plain JSON string, which equals no reply envelope, so the caller's
    // comparison fails and prints it.
    return answer ? json::parse(*answer) : json("no answer");
  }
};

TEST_F(FrameworkCommandsTest, DialogsGetThePagesOptionsAndThePageTheChosenPaths) {
  dialogs->answer_open(std::vector<std::string>{"/tmp/a.narv", "/tmp/b.narv"});
  // With "multiple" the paths come back as an array; the call for a folder below gets its single
  // path as a bare string.
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":true,"title":"Open a pond",)"
                 R"("filters":[{"name":"Ponds","extensions":["narv"]}]}}})"),
            json::parse(R"({"ok":["/tmp/a.narv","/tmp/b.narv"],"ch":[]})"));
  // The options may be the arguments themselves.
  dialogs->answer_open(std::vector<std::string>{"/tmp/folder"});
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|open","args":{"directory":true}})"),
            json::parse(R"({"ok":"/tmp/folder","ch":[]})"));
  // An answer serves one call: none is set for this one, and the page gets null, as when nothing
  // is chosen.
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|open","args":{"options":{}}})"), json::parse(R"({"ok":null,"ch":[]})"));
  auto opened = dialogs->opened();
  // Stops the test here if a request is missing, since the lines below index the list in call
  // order.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0].multiple);
  EXPECT_FALSE(opened[0].directory);
  EXPECT_EQ(opened[0].title, "Open a pond");
  ASSERT_EQ(opened[0].filters.size(), 1u);
  EXPECT_EQ(opened[0].filters[0].name, "Ponds");
  EXPECT_EQ(opened[0].filters[0].extensions, std::vector<std::string>{"narv"});
  EXPECT_TRUE(opened[1].directory);
  EXPECT_FALSE(opened[2].directory || opened[2].multiple);

  dialogs->answer_save(std::string("/tmp/report.md"));
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"report.md"}}})"),
            json::parse(R"({"ok":"/tmp/report.md","ch":[]})"));
  ASSERT_EQ(dialogs->saved().size(), 1u);
  EXPECT_EQ(dialogs->saved()[0].default_path, "report.md");
  // What was chosen may be read through the asset scheme.
  for (const char* p : {"/tmp/a.narv", "/tmp/b.narv", "/tmp/report.md"})
    EXPECT_TRUE(desktop->asset_scope().contains(p)) << p;
}

TEST_F(FrameworkCommandsTest, TheApplicationsNamesAndTheListeners) {
  EXPECT_EQ(call(R"({"cmd":"plugin:app|version"})"), json::parse(R"({"ok":"1.2.3","ch":[]})"));
  EXPECT_EQ(call(R"({"cmd":"plugin:app|name"})"), json::parse(R"({"ok":"File Narvalet","ch":[]})"));
  EXPECT_EQ(call(R"({"cmd":"plugin:app|identifier"})"), json::parse(R"({"ok":"com.quintaro.filenarv","ch":[]})"));
  // Listening twice to one event gives 1 and then 2: each registration has its own number, even
  // under the same name.
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"batch"}})"), json::parse(R"({"ok":1,"ch":[]})"));
  EXPECT_EQ(call(R"({"cmd":"plugin:event|listen","args":{"event":"batch"}})"), json::parse(R"({"ok":2,"ch":[]})"));
  EXPECT_EQ(call(R"({"cmd":"plugin:event|emit","args":{"event":"hello","payload":{"b":1,"a":[true]}}})"),
            json::parse(R"({"ok":null,"ch":[]})"));
  // A refusal uses the same envelope, with "err" in place of "ok".
  EXPECT_EQ(call(R"({"cmd":"plugin:autostart|enable"})"),
            json::parse(R"({"err":"Starting at log-in is not available","ch":[]})"));
}

// An argument of the wrong type fails the call with the reader's sentence; it used to escape the
// window's message handler as an exception.
TEST_F(FrameworkCommandsTest, ArgumentsOfTheWrongTypeFailTheCall) {
  struct Case {
    const char* message;
    // Only the beginning of the error is compared, so text after the expected type may change
    // freely.
    const char* sentence;
  };
  const Case cases[] = {
      {R"({"cmd":"plugin:dialog|open","args":{"options":{"directory":"yes"}}})",
       "invalid args for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"plugin:dialog|open","args":{"options":{"filters":[{"extensions":"narv"}]}}})",
       "invalid args for command `plugin:dialog|open`: invalid type: string \"narv\", expected a sequence"},
      {R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":5}}})",
       "invalid args for command `plugin:dialog|save`: invalid type: integer `5`, expected a string"},
      {R"({"cmd":"plugin:event|emit","args":{"event":["hello"]}})",
       "invalid args for command `plugin:event|emit`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    json reply;
    ASSERT_NO_THROW(reply = call(c.message));
    // Must hold before the next line: indexing a missing key would add a null, and reading that as
    // a string throws.
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_TRUE(reply["err"].get<std::string>().starts_with(c.sentence)) << reply["err"];
  }
  // Three of the cases are dialog calls, so empty records show that arguments are read before a
  // dialog is asked.
  EXPECT_TRUE(dialogs->opened().empty());
  EXPECT_TRUE(dialogs->saved().empty());
}

}  // namespace
}  // namespace narv::desktop
