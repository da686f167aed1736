// What the user keeps: a change of a stored list that can't be saved is answered with its
// sentence and leaves the list as it was, in memory and on disk; a list file that does not read
// whole loses nothing; a name from another system never poisons a list.
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "app_testing.hpp"
#include "narv/app/anywhere.hpp"
#include "narv/app/ponds.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"
#include "tiny_model_table.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kEntry = "00000000-0000-4000-8000-000000000001";
constexpr const char* kRule = "00000000-0000-4000-8000-0000000000aa";

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The application with the tiny search model and a model download that never leaves this
// computer; `seed` writes files before each start that finds them missing.
AppHarness::Options options(std::function<void(const core::Paths&)> seed = {}) {
  AppHarness::Options o;
  o.device_key = "k";
  o.configure = [seed](AppConfig& c) {
    embed::testing::install_tiny_model(c.paths.models());
    if (seed) seed(c.paths);
    c.make_ponds = [paths = c.paths](std::shared_ptr<core::NarvService> service) {
      PondsOptions p{.ponds_dir = paths.ponds(), .models_dir = paths.models(), .service = std::move(service)};
      p.download.hub = "http://127.0.0.1:9/";
      p.download.files = embed::testing::tiny_model_table();
      return Ponds::create(std::move(p));
    };
  };
  return o;
}

// One history entry, written before the first start.
void seed_history(const core::Paths& paths) {
  if (fs::exists(paths.history())) return;
  fs::create_directories(paths.history().parent_path());
  json list = json::array({{{"id", kEntry},
                            {"date", "2024-05-01T10:00:00Z"},
                            {"filename", "a.pdf"},
                            {"source", "/tmp/a.pdf"},
                            {"operations", {"extract"}},
                            {"failed", json::array()},
                            {"outputs", json::array()}}});
  std::ofstream(paths.history()) << list.dump(2);
}

std::set<std::string> pond_files(const AppHarness& app) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(app.paths.ponds()))
    if (e.path().extension() == ".narv") out.insert(e.path().filename());
  return out;
}

// What of each list a restart would show: the ponds' own fields, the history, the rules.
json lists(const AppHarness& app) {
  json ponds = json::array();
  for (const auto& v : reply_of(app.call("ponds_list")))
    ponds.push_back({v["id"], v["name"], v["folders"], v["answers"], v["locked"]});
  return {{"ponds", ponds},
          {"history", reply_of(app.call("app_state"))["history"]},
          {"rules", reply_of(app.call("hot_folders_get"))["rules"]},
          {"pond files", pond_files(app)}};
}

json stored(const AppHarness& app) {
  return {{"ponds", text_of(app.paths.ponds() / "ponds.json")},
          {"history", text_of(app.paths.history())},
          {"rules", text_of(app.paths.hot_folders())}};
}

// Every command that changes a stored list, each way its file may refuse to be written: the
// reply is the failure's sentence, and the list is as it was in memory, on disk and after a
// restart. A full disk fails the write as these do; a mount or a file-size limit is not needed
// to show it.
TEST(FailedSaves, AreAnsweredAsFailuresAndChangeNothing) {
  struct Command {
    const char* name;
    const char* list;  // which file the command writes
    std::function<json(const std::string& pond, const fs::path& files)> args;
  };
  // clang-format off
  const Command commands[] = {
      {"pond_rename", "ponds", [](auto& pond, auto&) { return json{{"id", pond}, {"name", "Renamed"}}; }},
      {"pond_create", "ponds",
       [](auto&, auto& files) {
         return json{{"name", "New"}, {"folders", {files.string()}}, {"mode", "local"}, {"template", "general"},
                     {"passphrase", nullptr}};
       }},
      {"pond_delete", "ponds", [](auto& pond, auto&) { return json{{"id", pond}}; }},
      {"pond_import", "ponds", [](auto&, auto& files) { return json{{"file", (files / "other.narv").string()}}; }},
      {"pond_set_folders", "ponds",
       [](auto& pond, auto& files) { return json{{"id", pond}, {"folders", {(files / "more").string()}}}; }},
      {"pond_set_cloud_answers", "ponds", [](auto& pond, auto&) { return json{{"id", pond}, {"on", true}}; }},
      {"history_clear", "history", [](auto&, auto&) { return json::object(); }},
      {"history_remove", "history", [](auto&, auto&) { return json{{"id", kEntry}}; }},
      {"hot_folder_save", "rules",
       [](auto&, auto& files) { return json{{"rule", hot_folder_rule(platform::Uuid::random().hyphenated(), "New", files, false)}}; }},
      {"hot_folder_save", "rules", [](auto&, auto& files) { return json{{"rule", hot_folder_rule(kRule, "Changed", files, false)}}; }},
      {"hot_folder_remove", "rules", [](auto&, auto&) { return json{{"id", kRule}}; }},
  };
  // clang-format on
  struct Way {
    const char* name;
    std::function<void(const fs::path&file)> refuse, allow;
  };
  const Way ways[] = {
      {"a folder stands where the folder's lock goes",
       [](const fs::path& file) {
         fs::remove(file.parent_path() / platform::stored_file::kLockName);
         fs::create_directories(file.parent_path() / platform::stored_file::kLockName / "busy");
       },
       [](const fs::path& file) { fs::remove_all(file.parent_path() / platform::stored_file::kLockName); }},
      {"the folder can't be written",
       [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec); },
       [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::owner_all); }},
  };
  for (const auto& way : ways) {
    // The owner's rights are not checked for the superuser: a folder can't be closed to it.
    if (::geteuid() == 0 && std::string_view(way.name) == "the folder can't be written") continue;
    for (const auto& command : commands) {
      SCOPED_TRACE(fmt::format("{}, {}", command.name, way.name));
      AppHarness app(options(seed_history));
      const fs::path files = app.dir.path() / "files";
      fs::create_directories(files);
      {
        auto store = graph::PondStore::prepare(graph::open_connection(files / "other.narv", graph::Access::ReadWrite));
        store->set_meta("name", "Other");
      }
      const std::string pond = reply_of(app.call("pond_create", json{{"name", "Kept"},
                                                                     {"folders", {files.string()}},
                                                                     {"mode", "local"},
                                                                     {"template", "general"},
                                                                     {"passphrase", nullptr}}
                                                                    .dump()))["id"];
      ASSERT_TRUE(app.call("hot_folder_save", json{{"rule", hot_folder_rule(kRule, "Kept", files, false)}}.dump()).ok);
      const json before = lists(app);
      const json on_disk = stored(app);
      const fs::path file = std::string_view(command.list) == "ponds"     ? app.paths.ponds() / "ponds.json"
                            : std::string_view(command.list) == "history" ? app.paths.history()
                                                                          : app.paths.hot_folders();
      way.refuse(file);
      auto answer = app.call(command.name, command.args(pond, files).dump());
      EXPECT_FALSE(answer.ok);
      const std::string sentence = std::string_view(command.list) == "ponds"     ? "Couldn't save the list of ponds: "
                                   : std::string_view(command.list) == "history" ? "Couldn't save the history: "
                                                                                 : "Couldn't save the hot folders: ";
      if (std::string_view(way.name) == "a folder stands where the folder's lock goes") {
        EXPECT_EQ(answer.value, sentence + "Is a directory");
      } else {
        EXPECT_EQ(answer.value.rfind("Couldn't ", 0), 0u) << answer.value;
      }
      EXPECT_EQ(lists(app), before);
      way.allow(file);
      EXPECT_EQ(stored(app), on_disk);
      app.restart();
      EXPECT_EQ(lists(app), before);
    }
  }
}

// A list of ponds that does not read whole: the entries that read are listed, a locked pond is
// not opened unseen, what the file held is kept beside it, and the pages have a sentence for it.
TEST(PondList, ThatDoesNotReadWholeLosesNothingAndSaysSo) {
  auto kept = graph::PondInfo::make("Kept", {"/docs/kept"}, graph::PondMode::Local, "general");
  auto locked = graph::PondInfo::make("Locked", {"/docs/locked"}, graph::PondMode::Local, "general");
  locked.set_passphrase("s3cret");
  auto text = graph::write_pond_list({kept, locked});
  // The locked pond's entry names a mode this version doesn't know.
  text.replace(text.rfind("\"local\""), 7, "\"glacier\"");
  AppHarness app(options([text](const core::Paths& paths) {
    if (fs::exists(paths.ponds())) return;
    fs::create_directories(paths.ponds());
    std::ofstream(paths.ponds() / "ponds.json") << text;
  }));
  const fs::path copy = app.paths.ponds() / "ponds.json.bad";
  auto views = reply_of(app.call("ponds_list"));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["name"], "Kept");
  EXPECT_EQ(reply_of(app.call("app_state"))["pondsNotice"],
            "Part of the list of ponds couldn't be read, so some ponds may be missing here. The list as it was is "
            "kept in " +
                copy.string() + ".");
  EXPECT_EQ(text_of(copy), text);

  // The next change keeps the pond that read, and the copy keeps the one that didn't.
  const fs::path docs = app.dir.path() / "docs";
  fs::create_directories(docs);
  ASSERT_TRUE(app.call("pond_create", json{{"name", "New"},
                                           {"folders", {docs.string()}},
                                           {"mode", "local"},
                                           {"template", "general"},
                                           {"passphrase", nullptr}}
                                          .dump())
                  .ok);
  EXPECT_EQ(text_of(copy), text);
  app.restart();
  std::vector<std::string> names;
  for (const auto& v : reply_of(app.call("ponds_list"))) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Kept", "New"}));
  EXPECT_TRUE(reply_of(app.call("app_state"))["pondsNotice"].is_null());
  EXPECT_EQ(text_of(copy), text);
}

// A pond file made on another system whose name is not UTF-8: it is imported under that name
// with the invalid bytes replaced, and the list goes on saving.
TEST(PondList, APondNamedOnAnotherSystemIsImportedAsValidText) {
  AppHarness app(options());
  const fs::path files = app.dir.path() / "files";
  fs::create_directories(files);
  {
    auto store = graph::PondStore::prepare(graph::open_connection(files / "odd.narv", graph::Access::ReadWrite));
    store->set_meta("name", "Caf\xe9");
    store->set_meta("template", "gen\xffral");
  }
  auto imported = reply_of(app.call("pond_import", json{{"file", (files / "odd.narv").string()}}.dump()));
  EXPECT_EQ(imported["pond"]["name"], "Caf\xef\xbf\xbd");
  EXPECT_EQ(imported["pond"]["template"], "gen\xef\xbf\xbdral");
  ASSERT_TRUE(app.call("pond_create", json{{"name", "Next"},
                                           {"folders", {files.string()}},
                                           {"mode", "local"},
                                           {"template", "general"},
                                           {"passphrase", nullptr}}
                                          .dump())
                  .ok);
  app.restart();
  std::vector<std::string> names;
  for (const auto& v : reply_of(app.call("ponds_list"))) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Caf\xef\xbf\xbd", "Next"}));
  EXPECT_EQ(pond_files(app).size(), 2u) << "a copy was left unlisted";
}

// A quick run on a file named on another system does its work, reports it and records it; the
// history goes on saving afterwards and the pages' snapshot still reads.
TEST(QuickRun, OnAFileNamedOnAnotherSystemIsReportedAndRecorded) {
  AppHarness app({.device_key = "k"});
  app.state->set_session(Session::signed_in());
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"caf\ufffd.txt","success":true,"content":"alpha"}]})"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  auto settings = app.state->settings();
  settings.destination = app.dir.path() / "out";
  ASSERT_FALSE(app.state->set_settings(settings));
  const fs::path file = app.file("caf\xe9.txt", "alpha");
  ASSERT_TRUE(anywhere::quick_run(*app.state, {core::Operation::Extract}, {file}));
  EXPECT_EQ(app.handle->notifications().size(), 1u);
  auto history = reply_of(app.call("app_state"))["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["filename"], "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(history[0]["source"], platform::utf8::lossy(file.native()));
  EXPECT_EQ(reply_of(app.call("app_state"))["lastQuickResult"]["items"][0]["file"]["path"],
            platform::utf8::lossy(file.native()));
  EXPECT_EQ(json::parse(text_of(app.paths.history())), history);
  ASSERT_TRUE(app.call("history_clear").ok);
  EXPECT_EQ(text_of(app.paths.history()), "[]");
}

}  // namespace
}  // namespace narv::app::testing
