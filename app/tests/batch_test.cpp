/*
 * Runs the batch and file commands through the harness. The batch commands work on one batch kept
 * by the application and publish it whole as a "batch" event, so the tests read its state from the
 * latest event. A run goes on after its command has answered: tests wait for the "account" event
 * that follows it, or for a batch payload in the wanted state, and clear the recorded events first
 * where an earlier run could match. Replies queued for the same path are used in order, one a
 * request. The file commands are checked by reading back what is on disk.
 */
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "narv/core/batch_state.hpp"

#include "app_testing.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;
using narv::testing::RecordedRequest;

// The doubled braces make a JSON object with the one key "paths"; with single braces the library
// would build an array of two elements.
json paths_of(std::initializer_list<fs::path> paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return json({{"paths", out}});
}

// Needs a "batch" event recorded since the last clear(), as back() on an empty list is undefined.
json last_batch(const AppHarness& app) { return parse(app.handle->events_named("batch").back().payload); }

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BatchCommands, AddKeepsOnlyRegularFilesOnceEach) {
  AppHarness app;
  auto a = app.file("a.txt");
  auto b = app.file("b.txt");
  fs::create_symlink(b, app.dir.path() / "link.txt");
  // The folder and the missing path are dropped without an error: the answer is null and a.txt
  // alone is added.
  EXPECT_EQ(app.call("batch_add", paths_of({app.dir.path(), app.dir.path() / "missing.txt", a}).dump()).value, "null");
  EXPECT_EQ(app.handle->events_named("batch").size(), 1u);
  auto first = last_batch(app)["items"];
  ASSERT_EQ(first.size(), 1u);
  // a.txt is in the batch already and is named twice more, so the link and b.txt are the two new
  // items.
  app.call("batch_add", paths_of({a, a, app.dir.path() / "link.txt", b}).dump());
  auto items = last_batch(app)["items"];
  ASSERT_EQ(items.size(), 3u);  // a stays, the link and b are two paths
  // The same id shows that the first item was kept, not replaced by a new one for the same path.
  EXPECT_EQ(items[0]["id"], first[0]["id"]);
  app.call("batch_add", paths_of({app.dir.path()}).dump());
  // Adding a folder changes no item, yet the batch is published again.
  EXPECT_EQ(app.handle->events_named("batch").size(), 3u);
  EXPECT_EQ(last_batch(app)["items"].size(), 3u);
}

TEST(BatchCommands, RemoveClearSelectAndOptionsEachPublishTheWholeBatch) {
  AppHarness app;
  app.call("batch_add", paths_of({app.file("a.txt")}).dump());
  std::string id = last_batch(app)["items"][0]["id"];
  // A well-formed id that belongs to no item: nothing is removed and no error is raised.
  app.call("batch_remove", json({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}).dump());
  EXPECT_EQ(last_batch(app)["items"].size(), 1u);
  // The duplicate is dropped and the order given is not kept: share, extract, extract comes back
  // as extract, share.
  app.call("batch_set_selected", R"({"selected":["share","extract","extract"]})");
  EXPECT_EQ(last_batch(app)["selected"], json::parse(R"(["extract","share"])"));
  app.call("batch_set_options", R"({"options":{"faces":true,"extra":1}})");
  auto options = last_batch(app)["options"];
  EXPECT_EQ(options["faces"], true);
  // Options are replaced as a whole, not merged, so a key left out goes back to its default.
  app.call("batch_set_options", R"({"options":{}})");
  EXPECT_EQ(last_batch(app)["options"]["faces"], false);  // the default, not the previous value
  app.call("batch_remove", json({{"id", id}}).dump());
  EXPECT_EQ(last_batch(app)["items"].size(), 0u);
  app.call("batch_clear");
  // One event for each of the seven calls, the removal that matched nothing included.
  EXPECT_EQ(app.handle->event_names(),
            (std::vector<std::string>{"batch", "batch", "batch", "batch", "batch", "batch", "batch"}));
}

TEST(BatchCommands, RunThenResumeRedoesOnlyWhatFailed) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  // The first reply fails b.txt alone; the second, queued behind it, answers the resumed run.
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"},)"
                             R"({"filename":"b.txt","success":false,"error":"The file was torn"}]})"));
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"b.txt","success":true,"content":"beta"}]})"));
  app.call("batch_add", paths_of({app.file("a.txt", "alpha"), app.file("b.txt", "beta")}).dump());
  app.call("batch_set_selected", R"({"selected":["extract"]})");

  // The reply comes before any event of the run.
  std::size_t before = app.handle->events().size(), at_reply = 0;
  std::promise<Outcome> answer;
  // Called on the router itself so that the callback can count the events at the moment of the
  // reply. The count is written before set_value, so it can be read once get() has returned.
  app.router->call("main", "batch_run", R"({"resume":false})", nullptr, [&](Outcome o) {
    at_reply = app.handle->events().size();
    answer.set_value(std::move(o));
  });
  EXPECT_EQ(answer.get_future().get().value, "null");
  EXPECT_EQ(at_reply, before);
  // The account event follows the run, so the batch, history and notification below are in their
  // final state.
  app.handle->wait_for("account");
  auto batch = last_batch(app);
  EXPECT_EQ(batch["running"], false);
  EXPECT_EQ(batch["items"][0]["ops"]["extract"]["status"], "done");
  EXPECT_EQ(batch["items"][1]["ops"]["extract"]["status"], "error");
  auto history = parse(app.handle->events_named("history").back().payload);
  // Two entries although one file failed, while the notification counts just the file that is
  // ready.
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(app.handle->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"The narv is done", "1 file is ready."}}));

  // Without this the wait below would be met at once by the first run's account event.
  app.handle->clear();
  app.call("batch_run", R"({"resume":true})");
  app.handle->wait_for("account");
  batch = last_batch(app);
  EXPECT_EQ(batch["items"][0]["ops"]["extract"]["status"], "done");
  EXPECT_EQ(batch["items"][1]["ops"]["extract"]["status"], "done");
  std::vector<RecordedRequest> extracts;
  for (auto& r : app.service.requests()) {
    if (r.path == "/api/v1/documents/extract") extracts.push_back(std::move(r));
  }
  // Two requests for both runs: the first run sent the two files together, and the resumed one
  // carries b.txt without a.txt, which was already done.
  ASSERT_EQ(extracts.size(), 2u);
  EXPECT_NE(extracts[1].body.find("b.txt"), std::string::npos);
  EXPECT_EQ(extracts[1].body.find("a.txt"), std::string::npos);
}

TEST(BatchCommands, ARunThatCannotStartSaysWhyAndStartsNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* selected;
    std::string_view why;
  };
  // The last case has a file and an operation, but the operation doesn't take a .txt file, which
  // gets a message of its own.
  const Case cases[] = {
      {"no files", {}, R"(["extract"])", core::batch::kNoFiles},
      {"nothing picked", {"a.txt"}, "[]", core::batch::kNothingPicked},
      {"nothing picked takes the files", {"a.txt"}, R"(["pii-redact"])", core::batch::kNothingTakes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.device_key = "k"});
    app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
    json paths = json::array();
    for (const auto& f : c.files) paths.push_back(app.file(f).string());
    app.call("batch_add", json({{"paths", paths}}).dump());
    app.call("batch_set_selected", std::string(R"({"selected":)") + c.selected + "}");
    // Drops the events of the setup, so that the empty list below shows the refused run published
    // nothing.
    app.handle->clear();
    auto outcome = app.call("batch_run", R"({"resume":false})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, c.why);
    EXPECT_TRUE(app.handle->events().empty());
  }
}

// A reply trickling in a byte a second held the run, and "Feed the narv!" was refused, for as
// long as the service liked: Stop ends the run, and the next one is taken as soon as it has.
TEST(BatchCommands, StopEndsTheRunUnderWayAndTheNextRunIsTaken) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  const std::string extracted = R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"}]})";
  // At one byte a second, the 100,000 leading spaces take more than 27 hours. Spaces before a
  // value are valid JSON, so the reply is slow but not malformed, and the run can't end by itself
  // within the test.
  app.service.on(
      "POST", "/api/v1/documents/extract",
      Reply::pieces(std::string(100'000, ' ') + extracted, 1, "application/json").with_pause(std::chrono::seconds(1)));
  app.service.on("POST", "/api/v1/documents/extract", Reply::json(extracted));
  app.call("batch_add", paths_of({app.file("a.txt", "alpha")}).dump());
  app.call("batch_set_selected", R"({"selected":["extract"]})");
  EXPECT_EQ(app.call("batch_stop").value, "null");  // no run: nothing to stop

  ASSERT_TRUE(app.call("batch_run", R"({"resume":false})").ok);
  // Waits until the request has reached the service, so that the stop lands in the middle of the
  // reply and not before the run began.
  wait_for_path(app.service, "/api/v1/documents/extract");
  EXPECT_EQ(app.call("batch_stop").value, "null");
  // Both conditions are needed: the item has to be marked stopped and the run itself has to be
  // over, since a new run is refused while one is under way.
  auto ended = app.handle->wait_for("batch", [](const std::string& payload) {
    auto batch = parse(payload);
    return batch["running"] == false && batch["items"][0]["ops"]["extract"]["status"] == "stopped";
  });
  ASSERT_TRUE(ended) << "the run was not stopped";

  // Old batch events go, so that the wait below can be met just by the second run, which gets the
  // quick reply queued above.
  app.handle->clear();
  ASSERT_TRUE(app.call("batch_run", R"({"resume":false})").ok);
  auto done = app.handle->wait_for("batch", [](const std::string& payload) {
    auto batch = parse(payload);
    return batch["running"] == false && batch["items"][0]["ops"]["extract"]["status"] == "done";
  });
  EXPECT_TRUE(done) << "the next run did not go through";
}

TEST(BatchCommands, ASecondRunAskedBeforeTheFirstBeganIsToldTheFirstIsUnderWay) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  // The held reply keeps the first run from finishing before release(), so the second call can't
  // be accepted merely because the first was quick.
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"}]})").held());
  app.call("batch_add", paths_of({app.file("a.txt", "alpha")}).dump());
  app.call("batch_set_selected", R"({"selected":["extract"]})");
  // Both asked in one go, as a double click does: the second comes before the first run began.
  std::promise<Outcome> first, second;
  app.router->call("main", "batch_run", R"({"resume":false})", nullptr,
                   [&](Outcome o) { first.set_value(std::move(o)); });
  app.router->call("main", "batch_run", R"({"resume":false})", nullptr,
                   [&](Outcome o) { second.set_value(std::move(o)); });
  EXPECT_EQ(first.get_future().get().value, "null");
  auto refused = second.get_future().get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, core::batch::kStillRunning);
  // Released after the refusal has been read; the account event then marks the end of the first
  // run.
  app.service.release();
  app.handle->wait_for("account");
  std::size_t extracts = 0;
  // Each comparison adds 0 or 1. A total of one shows that the refused run wasn't queued to start
  // later.
  for (const auto& r : app.service.requests()) extracts += r.path == "/api/v1/documents/extract";
  EXPECT_EQ(extracts, 1u);
}

TEST(FileCommands, SavesGoOnlyWhereTheUserChoseOrIntoTheOutputs) {
  AppHarness app;
  auto chosen = app.dir.path() / "chosen.txt";
  auto other = app.dir.path() / "other.txt";
  // One grant covers both saves to this path in the table; other.txt gets none and is refused.
  app.handle->grant_save(chosen);
  fs::create_directories(app.paths.outputs());
  auto output = app.paths.outputs() / "summary.md";
  // The path through ".." begins with the outputs folder but leads out of it, so comparing the
  // leading text alone would let it pass. A relative path is refused as well.
  struct Case {
    fs::path to;
    std::string text;
    bool saved;
  };
  // clang-format off
  const Case cases[] = {
      {chosen, "héllo", true},
      {chosen, "", true},  // an empty text empties the file
      {output, "# s", true},
      {other, "x", false},
      {app.paths.outputs() / ".." / "escape.txt", "x", false},
      {"relative.txt", "x", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.string());
    auto outcome = app.call("save_text", json({{"text", c.text}, {"to", c.to.string()}}).dump());
    if (c.saved) {
      EXPECT_EQ(outcome.value, "null");
      EXPECT_EQ(read(c.to), c.text);
    } else {
      EXPECT_FALSE(outcome.ok);
      // rfind with position 0 looks at the start of the string alone, so this checks the prefix
      // and leaves the reason after it open.
      EXPECT_EQ(outcome.value.rfind("Couldn't save it: ", 0), 0u) << outcome.value;
      EXPECT_FALSE(fs::exists(c.to));
    }
  }
  // A grant doesn't create folders: the save is allowed, yet it fails because the parent is
  // missing.
  auto missing_folder = app.dir.path() / "nowhere" / "x.txt";
  app.handle->grant_save(missing_folder);
  auto outcome = app.call("save_text", json({{"text", "x"}, {"to", missing_folder.string()}}).dump());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value.rfind("Couldn't save it: ", 0), 0u) << outcome.value;
}

TEST(FileCommands, SaveCopyKeepsTheBytesAndModeAndNeverLosesTheSource) {
  AppHarness app;
  // The length is given because the content starts with a zero byte, at which a plain C string
  // would end.
  auto from = app.file("clip.bin", std::string("\0\1bytes", 7));
  ::chmod(from.c_str(), 0640);
  auto to = app.dir.path() / "copy.bin";
  app.handle->grant_save(to);
  // The target exists and is longer than the seven bytes copied, so an overwrite without
  // truncation would leave a tail of the old content.
  app.dir.write("copy.bin", "older and longer content");
  EXPECT_EQ(app.call("save_copy", json({{"from", from.string()}, {"to", to.string()}}).dump()).value, "null");
  EXPECT_EQ(read(to), std::string("\0\1bytes", 7));
  struct stat st {};
  ::stat(to.c_str(), &st);
  // The copy takes the source's permissions, 0640, even though the target was there before.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  app.handle->grant_save(from);
  // Source and target are the same file: opening the target for truncation before reading would
  // empty it. The command answers null and the bytes stay.
  EXPECT_EQ(app.call("save_copy", json({{"from", from.string()}, {"to", from.string()}}).dump()).value, "null");
  EXPECT_EQ(read(from), std::string("\0\1bytes", 7));
  // With the source gone the copy fails, and the earlier content of the target has to survive, so
  // the target can't be emptied before the source is opened.
  auto missing = app.call("save_copy",
                          json({{"from", (app.dir.path() / "gone").string()}, {"to", to.string()}}).dump());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.rfind("Couldn't save it: ", 0), 0u);
  EXPECT_EQ(read(to), std::string("\0\1bytes", 7));
}

TEST(FileCommands, AnyNameTheFileSystemTakesCanBeSaved) {
  AppHarness app;
  auto from = app.file("clip.bin", "copied bytes");
  const fs::path folder = app.dir.path() / "long";
  fs::create_directories(folder);
  // 255 bytes, the most a name may have: in ASCII, and in two-byte letters.
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xc3\xa9";
  // 251 letters and ".txt" make 255 bytes; 125 two-byte letters and "n.txt" make 250 + 5 = 255. A
  // temporary name made by adding to such a name would be too long for the file system.
  for (const std::string& name : {std::string(251, 'n') + ".txt", accents + "n.txt"}) {
    ASSERT_EQ(name.size(), 255u);
    const fs::path text = folder / name;
    app.handle->grant_save(text);
    EXPECT_EQ(app.call("save_text", json({{"text", "saved"}, {"to", text.string()}}).dump()).value, "null");
    EXPECT_EQ(read(text), "saved");
    // Copies over the file just saved, so replacing an existing file is tried with the long name
    // too.
    EXPECT_EQ(app.call("save_copy", json({{"from", from.string()}, {"to", text.string()}}).dump()).value, "null");
    EXPECT_EQ(read(text), "copied bytes");
    // Removes the saved file so that anything left in the folder at the end is a leftover.
    fs::remove(text);
  }
  // No temporary file stayed behind.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(FileCommands, OpenAndRevealGoToTheOpenerWhoseFailureIsPassedOn) {
  AppHarness app;
  auto doc = app.file("report.pdf", "%PDF");
  EXPECT_EQ(app.call("open_path", json({{"path", doc.string()}}).dump()).value, "null");
  EXPECT_EQ(app.handle->opened_paths(), (std::vector<fs::path>{doc}));
  EXPECT_EQ(app.call("reveal", json({{"path", doc.string()}}).dump()).value, "null");
  EXPECT_EQ(app.handle->revealed(), (std::vector<fs::path>{doc}));
  // From here on the opener fails, and both commands answer with its message as it is, without a
  // prefix such as the one the save commands add.
  app.handle->fail_opener("No file manager");
  EXPECT_EQ(app.call("reveal", json({{"path", doc.string()}}).dump()).value, "No file manager");
  EXPECT_EQ(app.call("open_path", json({{"path", doc.string()}}).dump()).value, "No file manager");
}

}  // namespace
}  // namespace narv::app::testing
