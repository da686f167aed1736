/*
 * Checks how commands reach their bodies: the table of names, the decoding of JSON arguments, and
 * the one reply that comes back. Most tests send a command through the harness, then look at the
 * outcome together with what a body would have left behind: events, requests to the service,
 * opened paths, the app_state snapshot. A plain command replies before the router's call returns,
 * while a task command may reply later, so tests that call the router directly wait differently
 * for the two kinds. Each test builds its own harness, so no state passes from one to the next.
 */
#include <atomic>
#include <set>

#include "app_testing.hpp"
#include "narv/app/command.hpp"
#include "narv/app/router.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(Router, TheNameTableHoldsSeventyOneCommandsThirteenOfThemTasks) {
  AppHarness app;
  auto names = app.router->names();
  EXPECT_EQ(names.size(), 71u);
  // A set drops repeats, so the same count here as above means that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 71u);
  std::set<std::string> tasks;
  for (const auto& n : names) {
    if (app.router->is_task(n)) tasks.insert(n);
  }
  // Comparing the whole set catches a command that moved to the other kind in either direction. A
  // new command changes the two counts above, and a new task must be added to this list too.
  EXPECT_EQ(tasks, (std::set<std::string>{"report_error", "sign_out", "refresh_account", "revoke_share", "jobs_refresh",
                                          "job_cancel", "job_download", "chat_ask", "pond_ask", "pond_sync",
                                          "pond_export", "pond_search", "ponds_search_all"}));
}

TEST(Router, EveryNameIsExactCaseAndLengthMatter) {
  AppHarness app;
  for (const auto& name : app.router->names()) {
    EXPECT_TRUE(app.router->knows(name)) << name;
    std::string upper = name;
    // Relies on names that begin with a lower-case letter; otherwise the changed name would equal
    // the real one and be handled.
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    std::string shorter = name.substr(0, name.size() - 1);
    // For "batch_add" these are "Batch_add", "batch_ad", "batch_add " and "xbatch_add", so a
    // lookup that folds case, trims blanks or matches part of a name fails here.
    for (const auto& wrong : {upper, shorter, name + " ", "x" + name}) {
      bool answered = false;
      Outcome outcome;
      // An unknown name gives false and still gets its reply. The callback writes to locals that
      // are read straight after the call, so the reply has to arrive before the call returns.
      bool handled = app.router->call("main", wrong, "{}", nullptr, [&](Outcome o) {
        answered = true;
        outcome = std::move(o);
      });
      EXPECT_FALSE(handled) << wrong;
      EXPECT_TRUE(answered);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.value, "Command " + wrong + " not found");
    }
  }
  EXPECT_TRUE(app.handle->events().empty());
}

TEST(Router, ArgumentsAreDecodedBeforeTheBodyRuns) {
  AppHarness app;
  struct Case {
    const char* name;
    const char* command;
    const char* arguments;
    const char* key;
  };
  // The key is the argument the message must name, which is the outermost one: a rule without its
  // other fields is reported as "rule", not as the field it lacks. Where one argument is good, as
  // "text" is for save_text, the message must name the next one. The last case shows that a task
  // command's arguments are refused in the same way.
  const Case cases[] = {
      {"missing", "batch_remove", "{}", "id"},
      {"wrong type", "batch_remove", R"({"id":5})", "id"},
      {"not a uuid", "history_remove", R"({"id":"nope"})", "id"},
      {"unknown operation", "batch_set_selected", R"({"selected":["extract","fly"]})", "selected"},
      {"string instead of array", "batch_set_selected", R"({"selected":"extract"})", "selected"},
      {"missing second", "save_text", R"({"text":"a"})", "to"},
      {"rule lacking a key", "hot_folder_save", R"({"rule":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})", "rule"},
      {"bad target", "integration_install", R"({"target":"thunar"})", "target"},
      {"task command", "revoke_share", R"({"documentId":"d"})", "shareId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = app.call(c.command, c.arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.value.find(std::string("`") + c.key + "`"), std::string::npos) << outcome.value;
    EXPECT_NE(outcome.value.find(std::string("`") + c.command + "`"), std::string::npos) << outcome.value;
  }
  // No body ran: no batch event, no history event, no request.
  EXPECT_TRUE(app.handle->events().empty());
  EXPECT_EQ(app.service.request_count(), 0u);
}

TEST(Router, ATextThatIsNoWholePathNeverDecodes) {
  AppHarness app;
  auto file = app.file("a.txt");
  // Pasted between quotes in the cases below, whereas the cut path comes from dump() with its own
  // quotes and with the NUL escaped, so it is pasted bare.
  const std::string ok = file.string();
  // The system would stop reading each of these at the NUL: "evil.desktop" for the first.
  const std::string cut = json((file.parent_path() / "evil.desktop").string() + std::string(1, '\0') + ".txt").dump();
  const std::string pond = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* command;
    std::string arguments;
    const char* key;
  };
  // Where a command takes several paths, the others are good, so the refusal can only come from
  // the cut one. save_copy appears twice to test both of its ends, and batch_add shows that one
  // bad path refuses the whole list. A path deeper inside a record is reported under the outer
  // argument, "settings" or "rule".
  const Case cases[] = {
      {"open_path", R"({"path":)" + cut + "}", "path"},
      {"reveal", R"({"path":)" + cut + "}", "path"},
      {"save_text", R"({"text":"a","to":)" + cut + "}", "to"},
      {"save_copy", R"({"from":)" + cut + R"(,"to":")" + ok + R"("})", "from"},
      {"save_copy", R"({"from":")" + ok + R"(","to":)" + cut + "}", "to"},
      {"batch_add", R"({"paths":[")" + ok + R"(",)" + cut + "]}", "paths"},
      {"quick_drop", R"({"paths":[)" + cut + "]}", "paths"},
      {"pond_create", R"({"name":"p","folders":[)" + cut + R"(],"mode":"local","template":"general"})", "folders"},
      {"pond_import", R"({"file":)" + cut + "}", "file"},
      {"pond_relocate", R"({"id":")" + pond + R"(","from":"/a","to":)" + cut + "}", "to"},
      {"pond_set_folders", R"({"id":")" + pond + R"(","folders":[)" + cut + "]}", "folders"},
      {"pond_export", R"({"id":")" + pond + R"(","format":"json","folder":)" + cut + "}", "folder"},
      {"settings_set", R"({"settings":{"destination":)" + cut + "}}", "settings"},
      {"hot_folder_save",
       R"({"rule":{"id":")" + pond + R"(","name":"h","watch":)" + cut +
           R"(,"output":"/o","operations":[],"options":{},"enabled":true}})",
       "rule"},
  };
  // The whole snapshot is kept as text, and the same text at the end shows that settings_set
  // stored nothing.
  const auto settings = app.call("app_state");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    auto outcome = app.call(c.command, c.arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.value.find(std::string("`") + c.key + "`"), std::string::npos) << outcome.value;
    EXPECT_NE(outcome.value.find("a path can't hold a NUL character"), std::string::npos) << outcome.value;
  }
  // No body ran: nothing opened, shown, written or stored, no event.
  EXPECT_TRUE(app.handle->opened_paths().empty());
  EXPECT_TRUE(app.handle->revealed().empty());
  EXPECT_TRUE(app.handle->events().empty());
  // This is the file that would appear if a path were passed on and cut at its NUL.
  EXPECT_FALSE(fs::exists(file.parent_path() / "evil.desktop"));
  EXPECT_EQ(app.call("app_state").value, settings.value);
}

TEST(Router, ARecordArgumentGivenAsAnArrayIsAValueOfTheWrongType) {
  AppHarness app;
  // The values of a rule in the order of the keys in the object form below, so a decoder that
  // filled records by position would accept them.
  const std::string rule = R"("0f8fad5b-d9cb-469f-a165-70867728950e","h","/w","/o",[],{},true)";
  struct Case {
    const char* command;
    std::string arguments;
    const char* key;
    const char* expected;
  };
  // The key is the outer argument, while the expected text names the record where the array
  // stands: {"settings":{"options":[]}} is reported under "settings" but as "struct RunOptions".
  // An empty array matters as much as a filled one, since reading it as a record of defaults would
  // wipe what is stored.
  const Case cases[] = {
      {"settings_set", R"({"settings":[]})", "settings", "struct Settings"},
      {"settings_set", R"({"settings":[{"faces":true}]})", "settings", "struct Settings"},
      {"settings_set", R"({"settings":{"options":[]}})", "settings", "struct RunOptions"},
      {"batch_set_options", R"({"options":[]})", "options", "struct BatchOptions"},
      {"hot_folder_save", R"({"rule":[)" + rule + "]}", "rule", "struct HotFolderRule"},
      {"hot_folder_save",
       R"({"rule":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"h","watch":"/w","output":"/o","operations":[],"options":[],"enabled":true}})",
       "rule", "struct RunOptions"},
      {"pond_set_ontology", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ontology":[[],[]]})", "ontology",
       "struct Ontology"},
  };
  const auto before = app.call("app_state").value;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto outcome = app.call(c.command, c.arguments);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.value.find(std::string("invalid args `") + c.key + "`"), std::string::npos) << outcome.value;
    EXPECT_NE(outcome.value.find(std::string("invalid type: sequence, expected ") + c.expected), std::string::npos)
        << outcome.value;
  }
  // Nothing was reset: the settings, the batch's options and the hot folders are as they were.
  EXPECT_EQ(app.call("app_state").value, before);
  EXPECT_TRUE(app.handle->events().empty());
}

TEST(Router, AChannelArgumentIsAChannelHandleTheBridgePassesOn) {
  AppHarness app;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // clang-format off
  const char* wrong[] = {"123", R"("x")", "null", "{}", "[]", R"({"__narvChannel":"1"})", R"({"__narvChannel":-1})", R"({"__narvChannel":0})",
                         R"({"__narvChannel":1.5})", R"({"__narvChannel":1,"more":2})", R"({"channel":1})"};
  // clang-format on
  for (const auto& [command, key] : {std::pair{"pond_ask", "onEvent"}, std::pair{"chat_ask", "onDelta"}}) {
    // A handle is an object with the single key __narvChannel and a whole number above zero. Zero,
    // -1, 1.5, the text "1" and a second key beside it are each refused.
    for (const char* value : wrong) {
      SCOPED_TRACE(std::string(command) + " " + value);
      // The id and the question are well formed, so the channel is the one argument left to
      // refuse.
      auto outcome = app.call(command, R"({"id":")" + id + R"(","question":"q",")" + key + "\":" + value + "}");
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.value.find(std::string("invalid args `") + key + "` for command `" + command + "`"),
                std::string::npos)
          << outcome.value;
      EXPECT_NE(outcome.value.find("expected a channel"), std::string::npos) << outcome.value;
    }
    // A handle gets past the arguments to the body, which finds no such pond or chat.
    auto handle = app.call(command, R"({"id":")" + id + R"(","question":"q",")" + key + R"(":{"__narvChannel":7}})");
    EXPECT_FALSE(handle.ok);
    // The call still fails, so the test is that the failure is no longer about the arguments.
    EXPECT_EQ(handle.value.find("invalid args"), std::string::npos) << handle.value;
  }
  EXPECT_TRUE(app.handle->events().empty());
  EXPECT_EQ(app.service.request_count(), 0u);
}

TEST(Router, OptionalArgumentsMayBeMissingOrNullAndExtraKeysAreIgnored) {
  // A device key is needed for the request to go out; without one a task such as job_cancel fails
  // before it reaches the service.
  AppHarness app({.device_key = "k"});
  app.service.on("DELETE", "/api/v1/documents/d/shares/s", Reply::json("{}"));
  for (const char* arguments :
       {R"({"documentId":"d","shareId":"s"})", R"({"documentId":"d","shareId":"s","historyId":null})",
        R"({"documentId":"d","shareId":"s","extra":[1,2],"more":{"x":null}})"}) {
    auto outcome = app.call("revoke_share", arguments);
    EXPECT_TRUE(outcome.ok) << outcome.value;
    EXPECT_EQ(outcome.value, "null");
  }
  // One request for each of the three forms shows that the body ran each time, not just that the
  // arguments decoded.
  EXPECT_EQ(app.service.request_count(), 3u);
}

TEST(Router, AVoidCommandRepliesNullAndTheBatchEventComesBeforeTheReply) {
  AppHarness app;
  auto file = app.file("a.txt");
  std::vector<std::string> order;
  std::mutex m;
  // The reply is recorded in the same list as the events, in the order they happen.
  int answers = 0;
  bool handled = app.router->call("main", "batch_add", json({{"paths", {file.string()}}}).dump(), nullptr,
                                  [&](Outcome o) {
                                    std::lock_guard lock(m);
                                    ++answers;
                                    order.push_back("reply:" + o.value);
                                    // Copies the events heard so far in front of the reply just
                                    // added: ["reply:null"] becomes ["batch", "reply:null"]. An
                                    // event sent after the reply would be missing here, and the
                                    // size check below would fail.
                                    for (const auto& e : app.handle->event_names()) order.insert(order.end() - 1, e);
                                  });
  EXPECT_TRUE(handled);
  // Read without waiting, because a plain command has replied by the time the call returns.
  ASSERT_EQ(answers, 1);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "batch");
  EXPECT_EQ(order[1], "reply:null");
}

TEST(Router, ATaskCommandRepliesOnceLaterAndItsFailureIsItsSentence) {
  AppHarness app;  // no device key
  std::atomic<int> answers{0};
  std::promise<Outcome> got;
  bool handled = app.router->call("main", "job_cancel", R"({"id":"j1"})", nullptr, [&](Outcome o) {
    // The reply may come from another thread, hence the atomic count. Only the first reply fills
    // the promise, as a second set_value would throw; a repeat shows in the count instead.
    if (answers.fetch_add(1) == 0) got.set_value(std::move(o));
  });
  EXPECT_TRUE(handled);
  auto outcome = got.get_future().get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "The narv does not recognise this computer any more. Please sign in again.");
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(app.service.request_count(), 0u);
}

TEST(Router, AnUnexpectedExceptionIsAnsweredAsAFailureAndTheProgramGoesOn) {
  AppHarness app;
  // One body of each kind, since a plain command and a task fail on different paths. The first
  // throws a standard exception, whose text is added to the sentence; the second throws an int,
  // which has no text, so the sentence stands alone.
  app.replace_bodies(
      {{"pond_graph", false, [](Call&) -> narv::json::Json { throw std::out_of_range("vector index 12"); }},
       {"pond_search", true, [](Call&) -> narv::json::Json { throw 42; }}});
  auto in_call = app.call("pond_graph");
  EXPECT_FALSE(in_call.ok);
  EXPECT_EQ(in_call.value, "Something went wrong: vector index 12");
  auto task = app.call("pond_search");
  EXPECT_FALSE(task.ok);
  EXPECT_EQ(task.value, "Something went wrong.");
  // A command whose body was not replaced still answers after both failures.
  EXPECT_TRUE(app.call("app_state").ok);
}

TEST(Router, ArgumentsThatAreNotAnObjectAreRefused) {
  AppHarness app;
  // "{" is not JSON at all, while the other three are valid JSON of another type; both kinds are
  // refused with the command's name in the message.
  for (const char* arguments : {"[]", "5", "{", "null"}) {
    auto outcome = app.call("batch_clear", arguments);
    EXPECT_FALSE(outcome.ok) << arguments;
    EXPECT_NE(outcome.value.find("`batch_clear`"), std::string::npos);
  }
  EXPECT_TRUE(app.handle->events().empty());
  EXPECT_TRUE(app.call("batch_clear", "").ok);  // no arguments at all
}

TEST(Router, ATableThatNamesACommandTwiceIsRefused) {
  AppHarness app;
  auto reply = [](Call&) -> narv::json::Json { return narv::json::Json::array(); };
  // The two entries differ in their task flag, so the name alone makes them duplicates. The
  // constructor throws, so no router exists with an ambiguous table.
  EXPECT_THROW(Router(app.state, {{"ponds_list", false, reply}, {"ponds_list", true, reply}}), std::logic_error);
}

}  // namespace
}  // namespace narv::app::testing
