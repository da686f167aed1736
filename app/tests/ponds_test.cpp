// The pond manager and the pond commands, driven through the router as the pages drive them,
// over real pond files, the tiny embedding model and the fake service.
#include <atomic>
#include <fstream>
#include <set>

#include "app_testing.hpp"
#include "narv/app/ponds.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/log_records.hpp"
#include "tiny_model_table.hpp"
#include <SQLiteCpp/Database.h>

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;
using narv::testing::RecordingChannel;

// A steady clock the test moves by hand.
struct HandClock {
  // Copies of this struct share one counter through the pointer, so the copy captured by the
  // manager's clock sees time moved through the fixture's copy. The starting value is 1000 s in
  // nanoseconds.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  // The returned function holds its own share of the counter, so it stays usable after this
  // HandClock is gone.
  ponds::Clock clock() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  // Const because the pointer stays the same and only the number behind it changes. A step of 4600
  // ms adds 4,600,000,000 ns.
  void advance(std::chrono::milliseconds d) const { *ns += std::chrono::nanoseconds(d).count(); }
};

// What a test can vary about the application before it starts. The defaults give a signed-in
// device with the model installed, no model host and the manager's own way of writing the policy.
struct PondSetup {
  bool model = true;  // the tiny model is in the models folder
  bool key = true;    // signed in
  std::string hub;    // where the model comes from; empty: nowhere
  std::function<void(const mcp::McpPolicy&, const fs::path&)> write_policy;
};

// Turns a setup into harness options. The callbacks run after this function has returned, so clock
// and setup are captured by value; a reference to either parameter would dangle.
AppHarness::Options options(const HandClock& clock, PondSetup setup) {
  AppHarness::Options o;
  if (setup.key) o.device_key = "k";
  o.configure = [clock, setup](AppConfig& c) {
    // The model files go in before the manager exists, because make_ponds, set just below, can
    // only be called later.
    if (setup.model) embed::testing::install_tiny_model(c.paths.models());
    c.make_ponds = [paths = c.paths, clock, setup](std::shared_ptr<core::NarvService> service) {
      PondsOptions p{.ponds_dir = paths.ponds(), .models_dir = paths.models(), .service = std::move(service)};
      // With no hub given, the address is a loopback one, so a test that leaves the hub out does
      // not reach a real model host.
      p.download.hub = setup.hub.empty() ? "http://127.0.0.1:9/" : setup.hub;
      p.download.files = embed::testing::tiny_model_table();
      p.clock = clock.clock();
      p.write_policy = setup.write_policy;
      return Ponds::create(std::move(p));
    };
  };
  return o;
}

// Starts a whole application per test. Its helpers call commands through the router, while
// manager() reaches the same pond manager directly for what no command shows.
class PondsTest : public ::testing::Test {
 protected:
  explicit PondsTest(PondSetup setup = {}) : app(options(clock, std::move(setup))) {}

  // The application holds the manager through a more general type. The cast to a reference throws
  // std::bad_cast if another implementation was installed, so it cannot hand back a null.
  Ponds& manager() { return dynamic_cast<Ponds&>(app.state->ponds()); }

  // A folder outside the application's own with these files.
  fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // Kept under the harness's own folder but beside the application's paths. An empty list of
    // files still makes the folder, which is enough for tests that need a pond and no documents.
    fs::path dir = app.dir.path() / "docs" / name;
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a pond is pointed at the folder.
    for (const auto& [file, text] : files) std::ofstream(dir / file) << text;
    return dir;
  }

  // A full and valid set of arguments for a local pond without a lock. Tests name only what
  // differs, through extra.
  static json create_args(const std::string& name, const std::vector<fs::path>& folders, json extra = json::object()) {
    json folders_json = json::array();
    for (const auto& f : folders) folders_json.push_back(f.string());
    json args = {
        {"name", name}, {"folders", folders_json}, {"mode", "local"}, {"template", "general"}, {"passphrase", nullptr}};
    // Applied last, so a key in extra replaces the default: {"folders", []} wins over the folders
    // parameter, and a new key such as "masking" is simply added.
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  }

  // Creates the pond and waits for its first pass to store `documents` documents.
  std::string create(const std::string& name, const std::vector<fs::path>& folders, json extra = json::object(),
                     int documents = -1) {
    // A negative documents returns without waiting, while the pass may still be running; 0 would
    // wait for a finished pass that holds no documents.
    auto view = reply_of(app.call("pond_create", create_args(name, folders, std::move(extra)).dump()));
    std::string id = view["id"];
    if (documents >= 0) wait_read(id, documents);
    return id;
  }

  // The "ponds" event that ends a pass: the pond no longer running, with its documents.
  void wait_read(const std::string& id, int documents) {
    // Both conditions must hold in the same event: a pond that holds the count but is still
    // running has not finished its pass. Events about other ponds are passed over.
    auto event = app.handle->wait_for("ponds", [&](const std::string& payload) {
      for (const auto& v : parse(payload))
        if (v["id"] == id && !v["running"].get<bool>() && v["documents"] == documents) return true;
      return false;
    });
    // A failed ASSERT returns from this helper only. The calling test goes on, so the message
    // names the pond and the count to explain the failures that follow.
    ASSERT_TRUE(event) << "pond " << id << " never held " << documents << " documents";
  }

  // Asks for the list anew, so the view is the current one. An id that is not listed gives a null
  // value: comparing a field of it fails the expectation, while get<bool>() on it throws.
  json view_of(const std::string& id) {
    for (const auto& v : reply_of(app.call("ponds_list")))
      if (v["id"] == id) return v;
    return json();
  }

  // No value means that the file could not be read, which differs from a policy that was read and
  // grants nothing. read_all's result is true on failure.
  std::optional<mcp::McpPolicy> policy() {
    std::string text;
    if (platform::files::read_all(app.paths.ponds() / "mcp.json", text)) return std::nullopt;
    return mcp::McpPolicy::read(text);
  }

  // Sends back the whole settings object with one field changed, so the other settings keep the
  // values they had.
  void share(bool on) {
    auto settings = reply_of(app.call("app_state"))["settings"];
    settings["sharePondsWithAi"] = on;
    ASSERT_TRUE(app.call("settings_set", json({{"settings", settings}}).dump()).ok);
  }

  // Dereferences the parse result unchecked, so it is only for ids that the application itself
  // gave out.
  static platform::Uuid uuid(const std::string& id) { return *platform::Uuid::parse(id); }

  // Must stay above app: members are built in order of declaration, and the constructor hands
  // clock to options() while it builds app.
  HandClock clock;
  AppHarness app;
};

// Builds the body of a server-sent event stream: one "data:" line and a blank line per event. The
// blank line is what ends an event, so the last one needs it too.
std::string sse(std::initializer_list<std::string> events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

// ---- the road of one pond ----------------------------------------------------------------------

// A pass of many failures: each report carries what changed, not every failure again.
TEST_F(PondsTest, AReportCarriesOnlyTheFailuresNewSinceTheOneBefore) {
  std::vector<std::pair<std::string, std::string>> files;
  // Counting from 100 keeps the numbers at three digits, empty100 to empty159, so order by name is
  // also order by number. The files hold nothing, which is what makes them fail.
  for (int i = 0; i < 60; ++i) files.emplace_back("empty" + std::to_string(100 + i) + ".txt", "");
  files.emplace_back("kelp.md", "# Kelp\n\nKelp forests grow along cold coasts.");
  const fs::path docs = folder("empties", files);
  app.handle->clear();
  // 60 empty files and one readable file make 61: a file that gave no text still counts as a
  // document.
  const std::string id = create("Empties", {docs}, json::object(), 61);
  // Gathers the names over the whole pass. Small reports alone would also be met by dropping
  // failures; the union of 60 names shows that none was lost.
  std::set<std::string> reported;
  for (const auto& report : app.handle->events_named("pond-progress")) {
    auto failed = parse(report.payload)["progress"]["failed"];
    // With 60 failures in all, a report that repeated the earlier ones would soon hold more than
    // one.
    EXPECT_LE(failed.size(), 1u) << report.payload;
    for (const auto& [name, text] : failed.items()) reported.insert(name);
  }
  EXPECT_EQ(reported.size(), 60u);
  // The view, unlike a report, carries the whole map, so a page opened after the pass still gets
  // the 60 failures.
  auto progress = view_of(id)["progress"];
  EXPECT_EQ(progress["failed"].size(), 60u);
  EXPECT_EQ(progress["failed"]["empty100.txt"], "No text found");
  EXPECT_EQ(progress["failedChanges"], 60);
}

// One pond taken through its whole life. The steps build on each other: the lock is tried on
// documents read earlier, and the relocation needs the pond unlocked again.
TEST_F(PondsTest, APondIsMadeReadSearchedAskedExportedLockedRelocatedAndDeleted) {
  // Sharing is turned on before the pond exists, so the policy checks below see the file follow
  // the pond's creation and its lock.
  share(true);
  const fs::path docs = folder("notes", {{"ada.txt", "Ada Lovelace wrote the first program for the engine."},
                                         {"kelp.md", "# Kelp\n\nKelp forests grow along cold coasts."}});
  // Drops the events of starting up and of the settings change, so the order checked below belongs
  // to this pond alone.
  app.handle->clear();
  const std::string id = create("  Notes  ", {docs});
  wait_read(id, 2);

  // The pass's events: "ponds", "pond-progress" while reading, "ponds" at its end.
  auto names = app.handle->event_names();
  auto first_progress = std::find(names.begin(), names.end(), "pond-progress");
  ASSERT_NE(first_progress, names.end());
  // The search stops at the first progress report and returns that position when it finds nothing,
  // so this asserts a "ponds" event before any progress.
  EXPECT_NE(std::find(names.begin(), first_progress, "ponds"), first_progress);
  EXPECT_EQ(names.back(), "ponds");
  // Even the last progress report, with both files done, says the pond is running. The end of the
  // pass is told by the "ponds" event after it.
  auto progress = parse(app.handle->events_named("pond-progress").back().payload);
  EXPECT_EQ(progress["id"], id);
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["progress"]["done"], 2);
  // Each report counts the documents stored so far: in a first pass, the files done.
  for (const auto& report : app.handle->events_named("pond-progress")) {
    auto p = parse(report.payload);
    EXPECT_EQ(p["documents"], p["progress"]["done"]) << report.payload;
  }
  // The name was given as "  Notes  " and is stored trimmed.
  auto view = view_of(id);
  EXPECT_EQ(view["name"], "Notes");
  EXPECT_EQ(view["progress"]["total"], 2);
  EXPECT_EQ(policy()->ponds, std::vector<platform::Uuid>{uuid(id)});

  // Searched.
  auto hits = reply_of(app.call("pond_search", json({{"id", id}, {"query", "Lovelace program"}}).dump()));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(fs::path(hits[0]["path"].get<std::string>()).filename(), "ada.txt");
  auto all = reply_of(app.call("ponds_search_all", R"({"query":"Lovelace"})"));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["pond"], id);
  EXPECT_EQ(all[0]["pondName"], "Notes");
  // The search over all ponds and the search in this one put the same chunk first.
  EXPECT_EQ(all[0]["chunkId"], hits[0]["chunkId"]);

  // Asked: without service answers, the sources alone; with them, the streamed answer.
  auto ask = [&](const std::string& question, const std::shared_ptr<RecordingChannel>& channel) {
    // In the arguments, onEvent is only an object that marks a channel; what is sent over it is
    // recorded by the channel passed beside the arguments.
    return app.call("pond_ask", json({{"id", id}, {"question", question}, {"onEvent", {{"__narvChannel", 1}}}}).dump(),
                    channel);
  };
  auto quiet = std::make_shared<RecordingChannel>();
  auto turn = reply_of(ask("  Who wrote the first program?\n", quiet));
  // A local pond without cloud answers sends the found sources and stops there, so one message is
  // all there is and the answer stays empty. The question comes back without its outer spaces and
  // line break.
  ASSERT_EQ(quiet->messages().size(), 1u);
  EXPECT_EQ(parse(quiet->messages()[0])["kind"], "found");
  EXPECT_EQ(turn["question"], "Who wrote the first program?");
  EXPECT_EQ(turn["answer"], "");
  EXPECT_FALSE(turn["sources"].empty());

  // Being signed in is not enough: a local pond asks the service for an answer only after this
  // switch is on.
  ASSERT_TRUE(app.call("pond_set_cloud_answers", json({{"id", id}, {"on", true}}).dump()).ok);
  app.service.on("POST", "/api/v1/chat",
                 Reply::events(sse({R"({"delta":"Ada "})", R"({"delta":"wrote it [1]."})",
                                    R"({"done":true,"finish_reason":"stop"})"})));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  auto channel = std::make_shared<RecordingChannel>();
  turn = reply_of(ask("Who wrote the first program?", channel));
  auto messages = channel->messages();
  // The stream holds three events but gives two deltas, since the closing "done" event is not
  // passed on. With the "found" message before them, that makes three.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(parse(messages[0])["kind"], "found");
  // The sources are sent before any answer text, so a page can show them while the answer is still
  // being written.
  EXPECT_EQ(parse(messages[0])["turn"]["answer"], "");
  EXPECT_EQ(parse(messages[1]), json::parse(R"({"kind":"delta","text":"Ada "})"));
  EXPECT_EQ(parse(messages[2]), json::parse(R"({"kind":"delta","text":"wrote it [1]."})"));
  // The finished turn joins the deltas: "Ada " and "wrote it [1]." become one sentence, the space
  // coming from the first piece.
  EXPECT_EQ(turn["answer"], "Ada wrote it [1].");
  EXPECT_TRUE(turn["error"].is_null());

  // Exported into the folder the dialog gave: the reply is the export's own folder.
  const fs::path out = app.dir.path() / "exports";
  fs::create_directories(out);
  // The folder exists and can be written, yet the export is refused, because no dialog has granted
  // it. The same folder works after grant_save.
  auto refused = app.call("pond_export", json({{"id", id}, {"format", "json"}, {"folder", out.string()}}).dump());
  EXPECT_FALSE(refused.ok);
  app.handle->grant_save(out);
  auto exported = reply_of(
      app.call("pond_export", json({{"id", id}, {"format", "obsidian"}, {"folder", out.string()}}).dump()));
  // The export makes a folder named after the pond inside the chosen one and replies with that
  // path, not with the folder it was given.
  EXPECT_EQ(exported, (out / "Notes").string());
  EXPECT_TRUE(fs::is_directory(out / "Notes"));
  // A link planted at the pond's name in the chosen folder is not followed: nothing is written
  // where it leads, in any format.
  const fs::path planted = app.dir.path() / "planted", elsewhere = app.dir.path() / "elsewhere";
  fs::create_directories(planted);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, planted / "Notes");
  // Granted like the first folder, so the refusals below come from the link and not from a missing
  // grant.
  app.handle->grant_save(planted);
  for (const char* format : {"obsidian", "csv", "json", "graphml"}) {
    auto through = app.call("pond_export", json({{"id", id}, {"format", format}, {"folder", planted.string()}}).dump());
    EXPECT_FALSE(through.ok) << format;
    // rfind with position 0 looks only at the start, so this tests for a prefix. What follows it
    // is left open.
    EXPECT_EQ(through.value.rfind("Couldn't export: ", 0), 0u) << through.value;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Locked: it leaves the shared list; closed, every reader refuses it.
  ASSERT_TRUE(app.call("pond_set_passphrase", json({{"id", id}, {"passphrase", "kelp and ada"}}).dump()).ok);
  // The lock alone takes the pond off the shared list, even while it is still open in the
  // application. The access level stays Full: only the list of ponds shrinks.
  EXPECT_TRUE(policy()->ponds.empty());
  EXPECT_EQ(policy()->access, mcp::Access::Full);
  // Setting a passphrase leaves the pond open to the one who set it. Closing it is a separate
  // step, and the refusals below depend on it.
  ASSERT_TRUE(app.call("pond_close", json({{"id", id}}).dump()).ok);
  for (const char* reader : {"pond_documents", "pond_timeline", "pond_proposals", "pond_ontology"}) {
    auto answer = app.call(reader, json({{"id", id}}).dump());
    EXPECT_FALSE(answer.ok) << reader;
    EXPECT_EQ(answer.value, "This pond is locked") << reader;
  }
  EXPECT_EQ(app.call("pond_search", json({{"id", id}, {"query", "kelp"}}).dump()).value, "This pond is locked");
  // The search over all ponds skips a closed pond and replies with an empty list, whereas a search
  // in the pond itself is an error.
  EXPECT_TRUE(reply_of(app.call("ponds_search_all", R"({"query":"kelp"})")).empty());
  EXPECT_EQ(app.call("pond_ask", json({{"id", id}, {"question", "kelp?"}, {"onEvent", {{"__narvChannel", 1}}}}).dump(),
                     std::make_shared<RecordingChannel>())
                .value,
            "This pond is locked");
  // Changes are refused too: a new ontology would empty the graph.
  {
    // The library's store is reached directly, past the lock that the commands check, so the test
    // can compare the content before and after the refused change.
    auto store = manager().library().store(*manager().library().pond(uuid(id)));
    // Taken as JSON before the command, so that it is a snapshot and not a view of what the store
    // holds later.
    const narv::json::Json kinds = store->ontology();
    const auto things = store->entities(std::nullopt, "", 1000).size();
    const json none = {{"entityTypes", json::array()}, {"relationTypes", json::array()}};
    EXPECT_EQ(app.call("pond_set_ontology", json({{"id", id}, {"ontology", none}}).dump()).value,
              "This pond is locked");
    EXPECT_EQ(narv::json::Json(store->ontology()), kinds);
    EXPECT_EQ(store->entities(std::nullopt, "", 1000).size(), things);
  }
  view = view_of(id);
  // Locked says that the pond has a passphrase; closed says that it must be entered now. After
  // pond_close both are true.
  EXPECT_TRUE(view["locked"].get<bool>());
  EXPECT_TRUE(view["closed"].get<bool>());
  EXPECT_EQ(view["documents"], 2);  // counted while closed

  // Three wrong tries, each after the previous wait; the fourth too soon.
  auto unlock = [&](const std::string& passphrase) {
    return app.call("pond_unlock", json({{"id", id}, {"passphrase", passphrase}}).dump());
  };
  EXPECT_EQ(unlock("nope").value, "That's not the passphrase");
  // A try during the wait is refused without checking the passphrase, and it does not count as a
  // failure: the next wrong try is the second, with a wait of 3 s and not 7.
  EXPECT_EQ(unlock("nope").value, "Too many tries: wait 1 seconds");
  clock.advance(std::chrono::seconds(1));  // exactly the wait: checked
  EXPECT_EQ(unlock("nope").value, "That's not the passphrase");
  // The second failure asks for 3 s, and exactly 3 s have passed, so this try is checked. It
  // becomes the third failure, with a wait of 7 s.
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(unlock("nope").value, "That's not the passphrase");
  clock.advance(std::chrono::seconds(2));
  // Even the right passphrase is refused during a wait. Of the 7 s, 2 have passed, so 5 are left.
  EXPECT_EQ(unlock("kelp and ada").value, "Too many tries: wait 5 seconds");
  clock.advance(std::chrono::milliseconds(4600));
  // 7 s less 2 s less 4.6 s leaves 0.4 s, which is shown as 1 so the message does not ask for a
  // wait of 0 seconds.
  EXPECT_EQ(unlock("kelp and ada").value, "Too many tries: wait 1 seconds");
  // The last 0.4 s bring the wait to exactly its end. The refused tries in between did not
  // lengthen it.
  clock.advance(std::chrono::milliseconds(400));
  EXPECT_TRUE(unlock("kelp and ada").ok);
  EXPECT_TRUE(app.call("pond_documents", json({{"id", id}}).dump()).ok);
  // The count is gone: the next wrong one starts again at a 1 s wait.
  ASSERT_TRUE(app.call("pond_close", json({{"id", id}}).dump()).ok);
  EXPECT_EQ(unlock("nope").value, "That's not the passphrase");
  EXPECT_EQ(unlock("nope").value, "Too many tries: wait 1 seconds");
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(unlock("kelp and ada").ok);

  // Relocated: the folder moved; the new place joins the folders and the pond reads it.
  const fs::path moved = app.dir.path() / "docs" / "moved";
  fs::rename(docs, moved);
  auto relocated = reply_of(
      app.call("pond_relocate", json({{"id", id}, {"from", docs.string()}, {"to", moved.string()}}).dump()));
  // Relocating adds the new place and keeps the old one in the list, even though the old folder no
  // longer exists.
  EXPECT_EQ(relocated["folders"], json::array({docs.string(), moved.string()}));
  wait_read(id, 2);
  auto documents = reply_of(app.call("pond_documents", json({{"id", id}}).dump()));
  ASSERT_EQ(documents.size(), 2u);
  // Still two documents, both under the new folder: the moved files took the place of the old ones
  // and were not stored a second time.
  for (const auto& d : documents) EXPECT_EQ(fs::path(d["path"].get<std::string>()).parent_path(), moved);

  // Deleted with its companions; the documents stay.
  const fs::path file = manager().library().database_path(uuid(id));
  // SQLite keeps its companion files beside the database under these suffixes. A journal is
  // planted by hand so that there is surely one to remove.
  std::ofstream(file.string() + "-journal") << "x";
  ASSERT_TRUE(fs::exists(file));
  app.handle->clear();
  ASSERT_TRUE(app.call("pond_delete", json({{"id", id}}).dump()).ok);
  EXPECT_FALSE(app.handle->events_named("ponds").empty());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  // Deleting a pond removes its database, not the files it has read.
  EXPECT_TRUE(fs::exists(moved / "ada.txt"));
  EXPECT_FALSE(manager().running(uuid(id)));
  EXPECT_EQ(app.call("pond_documents", json({{"id", id}}).dump()).value, "That pond is gone");
}

TEST_F(PondsTest, ACloudPondReadsThroughTheService) {
  // The three routes are set before the pond is created, because its first pass starts with the
  // creation. They stand for the steps of a cloud reading: text, summary and graph.
  app.service.on(
      "POST", "/api/v1/documents/extract",
      Reply::json(
          R"({"results":[{"filename":"report.pdf","success":true,"content":"The harbour board met on Monday."}]})"));
  app.service.on("POST", "/api/v1/documents/text",
                 Reply::json(R"({"results":[{"filename":"report.pdf","success":true,"summary":"A meeting."}]})"));
  app.service.on(
      "POST", "/api/v1/graph/extract",
      Reply::json(R"({"entities":[{"name":"Harbour Board","type":"Organization","chunk":0}],"relations":[]})"));
  // The file is no real PDF, so the text found below can only come from the service's reply.
  const fs::path docs = folder("cloud", {{"report.pdf", "%PDF-1.4 not really"}});
  const std::string id = create("Cloud", {docs}, {{"mode", "cloud"}}, 1);
  auto view = view_of(id);
  EXPECT_EQ(view["mode"], "cloud");
  // A cloud pond answers through the service without the switch that a local pond needs.
  EXPECT_TRUE(view["answers"].get<bool>());
  EXPECT_TRUE(view["progress"]["failed"].empty()) << view["progress"];
  std::set<std::string> paths;
  for (const auto& r : app.service.requests()) paths.insert(r.path);
  EXPECT_TRUE(paths.contains("/api/v1/documents/extract"));
  auto hits = reply_of(app.call("pond_search", json({{"id", id}, {"query", "harbour board"}}).dump()));
  ASSERT_FALSE(hits.empty());
  // The hit holds the service's text word for word, so what was extracted remotely is indexed like
  // a local document.
  EXPECT_EQ(hits[0]["text"], "The harbour board met on Monday.");
}

TEST_F(PondsTest, TheSharingPolicyListsTheOpenPondsInListOrder) {
  // An empty folder, shared by the three ponds, since only the list of ponds matters here.
  const fs::path docs = folder("a", {});
  share(true);
  const std::string a = create("A", {docs});
  const std::string b = create("B", {docs}, {{"passphrase", "four"}});
  const std::string c = create("C", {docs});
  // B is left out because it has a lock, although it is open at this moment. The policy goes by
  // the lock, not by whether the pond is closed.
  EXPECT_EQ(*policy(), (mcp::McpPolicy{mcp::Access::Full, {uuid(a), uuid(c)}}));
  EXPECT_TRUE(view_of(b)["locked"].get<bool>());
  EXPECT_FALSE(view_of(b)["closed"].get<bool>());  // its maker need not unlock it
  ASSERT_TRUE(app.call("pond_set_passphrase", json({{"id", a}, {"passphrase", "abcd"}}).dump()).ok);
  EXPECT_EQ(*policy(), (mcp::McpPolicy{mcp::Access::Full, {uuid(c)}}));
  ASSERT_TRUE(app.call("pond_set_passphrase", json({{"id", b}, {"passphrase", ""}}).dump()).ok);  // lock off
  // B comes back ahead of C, in its place in the list of ponds, and not at the end as the last one
  // changed. A is still locked and stays out.
  EXPECT_EQ(*policy(), (mcp::McpPolicy{mcp::Access::Full, {uuid(b), uuid(c)}}));
  ASSERT_TRUE(app.call("pond_delete", json({{"id", c}}).dump()).ok);
  EXPECT_EQ(*policy(), (mcp::McpPolicy{mcp::Access::Full, {uuid(b)}}));
  share(false);
  // Turning sharing off leaves a policy file equal to the default policy, with the ponds gone from
  // it.
  EXPECT_EQ(*policy(), mcp::McpPolicy{});
}

// ---- creating, renaming and the lock's safe forms ------------------------------------------------

TEST_F(PondsTest, CreationChecksItsArgumentsFirst) {
  const std::string docs = folder("c", {}).string();
  // One creation per row: extra replaces or adds to the valid arguments of create_args. A
  // passphrase of four spaces is accepted, so it is not trimmed as a name is, and an empty one
  // means no lock.
  struct Case {
    const char* what;
    json extra;
    std::optional<std::string> failure;  // none: made; "argument": the framework's error
  } cases[] = {
      {"a name of spaces", {{"name", "  \t "}}, "A pond needs a name and at least one folder"},
      {"no folders", {{"folders", json::array()}}, "A pond needs a name and at least one folder"},
      {"three characters", {{"passphrase", "abc"}}, "Use a passphrase of at least 4 characters"},
      {"four two-byte characters", {{"passphrase", "éèêë"}}, std::nullopt},
      {"four spaces", {{"passphrase", "    "}}, std::nullopt},
      {"an empty passphrase", {{"passphrase", ""}}, std::nullopt},
      {"no masking key", json::object(), std::nullopt},
      {"a masking", {{"masking", "detailsAndNames"}}, std::nullopt},
      {"another masking", {{"masking", "everything"}}, "argument"},
      {"another mode", {{"mode", "remote"}}, "argument"},
  };
  for (const auto& c : cases) {
    // Counted before the call, so an accepted creation must add exactly one pond and a refused one
    // must leave no entry behind.
    const std::size_t before = manager().library().ponds().size();
    auto answer = app.call("pond_create", create_args("P", {docs}, c.extra).dump());
    if (!c.failure) {
      ASSERT_TRUE(answer.ok) << c.what << ": " << answer.value;
      auto view = parse(answer.value);
      // contains is tested first because c is const, and reading a missing key of a const JSON
      // object is undefined.
      const bool locked = c.extra.contains("passphrase") && !c.extra["passphrase"].get<std::string>().empty();
      EXPECT_EQ(view["locked"].get<bool>(), locked) << c.what;
      // A pond made with a passphrase starts open, so the one who made it can use it at once.
      EXPECT_FALSE(view["closed"].get<bool>()) << c.what;
      if (c.extra.contains("masking")) {
        EXPECT_EQ(view["masking"], c.extra["masking"]) << c.what;
      }
      EXPECT_EQ(manager().library().ponds().size(), before + 1) << c.what;
      continue;
    }
    EXPECT_FALSE(answer.ok) << c.what;
    if (*c.failure == "argument") {
      // The framework words the rest of this message, so only its fixed part is looked for.
      EXPECT_NE(answer.value.find("invalid args"), std::string::npos) << c.what << ": " << answer.value;
    } else {
      EXPECT_EQ(answer.value, *c.failure) << c.what;
    }
    EXPECT_EQ(manager().library().ponds().size(), before) << c.what;
  }
}

TEST_F(PondsTest, APondFileThatCannotBeMadeIsReportedAndTheEntryStaysUncounted) {
  // The next pond's file cannot be created where a folder stands; its id is not known before,
  // so every possible place is taken by making the ponds folder's files folders as they appear.
  fs::create_directories(app.paths.ponds());
  // The entry gets its id when it is made, before anything is on disk, so the path of its database
  // can be worked out and blocked in advance.
  auto entry = graph::PondInfo::make("Broken", {folder("b", {})}, graph::PondMode::Local, "general");
  // Makes the database path itself a folder, with another inside so that it is not empty. SQLite
  // cannot open a folder as a database.
  fs::create_directories(manager().library().database_path(entry.id) / "inside");
  EXPECT_THROW(manager().create(entry), PondError);
  // The entry survives the failed creation: it is listed with counts of 0 instead of making the
  // whole list fail, and no watcher runs for it.
  auto view = view_of(entry.id.hyphenated());
  EXPECT_EQ(view["documents"], 0);
  EXPECT_EQ(view["entities"], 0);
  EXPECT_FALSE(manager().running(entry.id));
  EXPECT_EQ(app.call("pond_search", json({{"id", entry.id.hyphenated()}, {"query", "x"}}).dump()).value,
            "Couldn't open the pond");
}

// Creation refuses a name of spaces, but renaming trims it and stores the empty result.
TEST_F(PondsTest, RenamingTrimsAndStoresEvenTheEmptyName) {
  const std::string id = create("Old", {folder("r", {})});
  for (const auto& [given, stored] :
       std::vector<std::pair<std::string, std::string>>{{"  New name ", "New name"}, {"   ", ""}}) {
    app.handle->clear();
    ASSERT_TRUE(app.call("pond_rename", json({{"id", id}, {"name", given}}).dump()).ok);
    EXPECT_EQ(view_of(id)["name"], stored);
    EXPECT_FALSE(app.handle->events_named("ponds").empty());
  }
  EXPECT_EQ(app.call("pond_rename", json({{"id", platform::Uuid::random().hyphenated()}, {"name", "x"}}).dump()).value,
            "That pond is gone");
}

TEST_F(PondsTest, ALockThatCannotBeSavedIsNotTaken) {
  const std::string id = create("Kept", {folder("k", {})});
  // The ponds folder's lock cannot be taken while a folder with a file in it stands there.
  fs::remove(app.paths.ponds() / ".lock");
  fs::create_directories(app.paths.ponds() / ".lock" / "busy");
  std::ofstream(app.paths.ponds() / ".lock" / "busy" / "x") << "x";
  auto answer = app.call("pond_set_passphrase", json({{"id", id}, {"passphrase", "abcd"}}).dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.rfind("Couldn't lock the pond: ", 0), 0u) << answer.value;
  // The lock must not hold in memory either: a pond that showed as locked here would open without
  // a passphrase after a restart.
  EXPECT_FALSE(view_of(id)["locked"].get<bool>());
  // Cleared first, so that the second library can open the same ponds folder.
  fs::remove_all(app.paths.ponds() / ".lock");
  // What the next start reads holds no lock either.
  auto again = graph::PondLibrary::open(app.paths.ponds());
  EXPECT_FALSE(again->pond(uuid(id))->passphrase);
}

TEST_F(PondsTest, SettingAPassphraseNeedsTheLockOpenAndFourCharacters) {
  const std::string id = create("L", {folder("l", {})}, {{"passphrase", "first one"}});
  // Takes JSON rather than a string, so that null can be passed; null asks for the lock to be
  // removed.
  auto set = [&](json passphrase) {
    return app.call("pond_set_passphrase", json({{"id", id}, {"passphrase", passphrase}}).dump());
  };
  EXPECT_EQ(set("abc").value, "Use a passphrase of at least 4 characters");
  EXPECT_TRUE(set("ÅÄÖÜ").ok);
  ASSERT_TRUE(app.call("pond_close", json({{"id", id}}).dump()).ok);
  // Changing the passphrase and removing it are both refused while the pond is closed. Otherwise
  // the lock could be taken off without knowing the passphrase.
  EXPECT_EQ(set("another").value, "This pond is locked");
  EXPECT_EQ(set(nullptr).value, "This pond is locked");
  EXPECT_TRUE(app.call("pond_unlock", json({{"id", id}, {"passphrase", "ÅÄÖÜ"}}).dump()).ok);
  EXPECT_TRUE(set(nullptr).ok);
  EXPECT_FALSE(view_of(id)["locked"].get<bool>());
  // A pond without a lock opens with any text.
  EXPECT_TRUE(app.call("pond_unlock", json({{"id", id}, {"passphrase", "whatever"}}).dump()).ok);
  EXPECT_EQ(
      app.call("pond_unlock", json({{"id", platform::Uuid::random().hyphenated()}, {"passphrase", "x"}}).dump()).value,
      "That pond is gone");
}

TEST(PondLocks, TheWaitAfterFailuresAndWhatIsShown) {
  // The wait is 2 to the power of the failures, less 1, up to 63 s: 1, 3, 7, 15, 31, 63. A seventh
  // failure stays at 63 instead of 127, and the largest count shows that the cap holds where a
  // plain shift by that many bits would be undefined.
  const std::pair<std::uint32_t, int> waits[] = {{1, 1},  {2, 3},  {3, 7},  {4, 15},
                                                 {5, 31}, {6, 63}, {7, 63}, {UINT32_MAX, 63}};
  for (auto [failures, seconds] : waits) EXPECT_EQ(ponds::unlock_wait(failures).count(), seconds) << failures;
  using std::chrono::milliseconds;
  // clang-format off
  const std::pair<milliseconds, std::uint64_t> shown[] = {
      {milliseconds(5000), 5}, {milliseconds(4999), 4}, {milliseconds(400), 1}, {milliseconds(1), 1}, {milliseconds(62999), 62}};
  // clang-format on
  for (auto [left, seconds] : shown) EXPECT_EQ(ponds::seconds_left(left), seconds) << left.count();
}

TEST_F(PondsTest, AfterARestartEveryLockedPondIsClosedAndNoFailureIsRemembered) {
  const std::string id = create("R", {folder("r", {})}, {{"passphrase", "right one"}});
  // Leaves one failure, and so a wait, in the running manager. The second manager below must know
  // nothing of it.
  EXPECT_EQ(app.call("pond_unlock", json({{"id", id}, {"passphrase", "wrong"}}).dump()).value,
            "That's not the passphrase");
  // A second manager over the same folders stands for the restart: it knows only what was written
  // to disk. It gets no hand clock, so nothing here depends on moving time.
  auto restarted = Ponds::create({.ponds_dir = app.paths.ponds(), .models_dir = app.paths.models()});
  auto entry = restarted->library().pond(uuid(id));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(restarted->is_closed(*entry));
  // Opening a closed pond throws here; through the commands the same state shows as the "This pond
  // is locked" reply.
  EXPECT_THROW(restarted->open(uuid(id)), PondError);
  EXPECT_NO_THROW(restarted->unlock(uuid(id), "right one"));  // no wait carried over
  // The same entry is now open: unlocking is remembered by the manager that did it, apart from
  // what the entry holds.
  EXPECT_FALSE(restarted->is_closed(*entry));
}

// ---- the policy fails closed ---------------------------------------------------------------------

class FailingPolicy : public PondsTest {
 protected:
  // Makes the flag first and hands it on, because the base class is built before fail_ and its
  // setup already needs the flag.
  FailingPolicy() : FailingPolicy(std::make_shared<bool>(false)) {}
  // The callback copies the pointer while the base is being built, and only then is it moved into
  // fail_. Both point at one flag, so a test can switch the failure on after the application has
  // started.
  explicit FailingPolicy(std::shared_ptr<bool> fail)
      : PondsTest(PondSetup{.write_policy =
                                [fail](const mcp::McpPolicy& p, const fs::path& folder) {
                                  // Read at each write, not once at the start, so earlier writes
                                  // can succeed and later ones fail as on a full disk.
                                  if (*fail)
                                    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                                            "mcp.json");
                                  p.write(folder);
                                }}),
        fail_(std::move(fail)) {}
  std::shared_ptr<bool> fail_;
};

TEST_F(FailingPolicy, AFailedWriteLeavesNoPolicyThatSharesMore) {
  // Sharing is turned on while writing still works, so a policy with full access is on disk. That
  // old file is the danger once the next write fails.
  share(true);
  create("Open", {folder("o", {})});
  ASSERT_TRUE(policy());
  EXPECT_EQ(policy()->access, mcp::Access::Full);
  *fail_ = true;
  // Must exist before the failing write, so that the warning is recorded.
  narv::testing::LogRecords records;
  share(false);
  // A single entry in the list: the failed write is logged once, as a warning, and is not reported
  // as an error of the settings command.
  EXPECT_EQ(records.targets_of("couldn't write the MCP policy: "),
            std::vector<std::string>{"file_narv_lib::ponds warning"});
  EXPECT_FALSE(fs::exists(app.paths.ponds() / "mcp.json"));  // missing means no access
  EXPECT_TRUE(app.call("ponds_list").ok);                    // everything else goes on
}

// ---- reading ---------------------------------------------------------------------------------

TEST_F(PondsTest, APondNotYetReadShowsTheInitialProgressAndAnswersFollowTheMode) {
  const fs::path docs = folder("v", {});
  auto entry = graph::PondInfo::make("Quiet", {docs}, graph::PondMode::Local, "general");
  auto cloud = graph::PondInfo::make("Cloud", {docs}, graph::PondMode::Cloud, "general");
  auto local_with_answers = graph::PondInfo::make("Answers", {docs}, graph::PondMode::Local, "general");
  local_with_answers.cloud_answers = true;
  // Entered in the library directly and not through the manager, so no pass starts and the
  // progress stays at its initial values.
  for (auto* e : {&entry, &cloud, &local_with_answers}) manager().library().create(*e);
  auto view = view_of(entry.id.hyphenated());
  EXPECT_FALSE(view["running"].get<bool>());
  EXPECT_EQ(view["progress"],
            json::parse(R"({"total":0,"done":0,"current":null,"failed":{},"failedFrom":0,"failedChanges":0,
                                              "missingFolders":[],"graphTotal":0,"graphDone":0,"graphCurrent":null,
                                              "embedding":false,"embedTotal":0,"embedDone":0})"));
  // Three cases: a local pond has no answers, a cloud pond has them by its mode, and a local pond
  // has them once cloud_answers is set.
  EXPECT_FALSE(view["answers"].get<bool>());
  EXPECT_TRUE(view_of(cloud.id.hyphenated())["answers"].get<bool>());
  EXPECT_TRUE(view_of(local_with_answers.id.hyphenated())["answers"].get<bool>());
  // Holds the position of each key's first appearance in the reply's raw text, which is where the
  // order of the fields can be seen.
  std::vector<std::string> keys;
  auto text = app.call("ponds_list").value;
  for (const char* key : {"\"id\"", "\"name\"", "\"folders\"", "\"mode\"", "\"template\"", "\"locked\"", "\"closed\"",
                          "\"masking\"", "\"answers\"", "\"entities\"", "\"running\"", "\"documents\"", "\"progress\""})
    keys.push_back(std::to_string(text.find(key)));
  // The positions are compared as numbers, since as text "100" would sort before "99". Ascending
  // positions mean that the fields come in the order listed above.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](auto& a, auto& b) { return std::stoul(a) < std::stoul(b); }));
}

TEST_F(PondsTest, StartingTwiceLeavesOneWatcherAndStoppingAnIdlePondDoesNothing) {
  const std::string id = create("W", {folder("w", {{"a.txt", "one"}})}, json::object(), 1);
  auto entry = *manager().library().pond(uuid(id));
  // The creation has started a watcher already, so these are the second and third starts.
  manager().start(entry);
  manager().start(entry);
  EXPECT_TRUE(manager().running(uuid(id)));
  // One stop must be enough. If each start had added a watcher of its own, the pond would still
  // count as running here.
  manager().stop(uuid(id));
  EXPECT_FALSE(manager().running(uuid(id)));
  manager().stop(uuid(id));
  manager().stop(platform::Uuid::random());
  EXPECT_FALSE(manager().running(uuid(id)));
}

TEST_F(PondsTest, SyncOfNoPondRepliesAtOnceAndFoldersCanBeEmptied) {
  // With an id that no pond has, these commands still succeed. Closing and deleting send one
  // "ponds" event even so, and resetting the chat sends none.
  for (const char* command : {"pond_close", "pond_delete", "pond_chat_reset"}) {
    app.handle->clear();
    EXPECT_TRUE(app.call(command, json({{"id", platform::Uuid::random().hyphenated()}}).dump()).ok) << command;
    EXPECT_EQ(app.handle->events_named("ponds").size(), std::string(command) == "pond_chat_reset" ? 0u : 1u) << command;
  }
  EXPECT_EQ(reply_of(app.call("pond_sync", json({{"id", platform::Uuid::random().hyphenated()}}).dump())), nullptr);
  const std::string id = create("S", {folder("s", {{"a.txt", "alpha"}})}, json::object(), 1);
  // Creation demands at least one folder, but an existing pond may lose its last one.
  ASSERT_TRUE(app.call("pond_set_folders", json({{"id", id}, {"folders", json::array()}}).dump()).ok);
  EXPECT_EQ(view_of(id)["folders"], json::array());
  app.handle->clear();
  EXPECT_EQ(reply_of(app.call("pond_sync", json({{"id", id}}).dump())), nullptr);
  // A pass over no folders still sends its events at the start and at the end, so a page sees it
  // finish.
  EXPECT_GE(app.handle->events_named("ponds").size(), 2u);
}

TEST_F(PondsTest, SearchOverEveryPondKeepsTheBestFortyWithTiesInListOrder) {
  std::vector<std::pair<std::string, std::string>> files;
  // The run of x grows from 1 to 10, so the texts within a pond differ. The same ten files in five
  // ponds give 50 candidates for 40 places, with ties between ponds.
  for (int i = 0; i < 10; ++i)
    files.emplace_back("f" + std::to_string(i) + ".txt",
                       "lagoon " + std::string(i + 1, 'x') + " note " + std::to_string(i));
  std::vector<std::string> ids;
  // The ponds are created without waiting, so their passes can overlap; the waiting comes
  // afterwards. Their order here is the list order used for ties.
  for (int p = 0; p < 5; ++p) ids.push_back(create("P" + std::to_string(p), {folder("p" + std::to_string(p), files)}));
  for (const auto& id : ids) wait_read(id, 10);
  auto hits = reply_of(app.call("ponds_search_all", R"({"query":"lagoon"})"));
  ASSERT_EQ(hits.size(), 40u);
  // A pond's position in the list, found by the id in the hit. An unknown id would give 5, and the
  // name check below would fail.
  auto index_of = [&](const json& hit) { return std::find(ids.begin(), ids.end(), hit["pond"]) - ids.begin(); };
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i]["pondName"], "P" + std::to_string(index_of(hits[i]))) << i;
    // The field must be there even when it is null, as for these text files, which have no pages.
    EXPECT_TRUE(hits[i].contains("page") && hits[i]["page"].is_null());
    if (!i) continue;
    EXPECT_GE(hits[i - 1]["score"].get<double>(), hits[i]["score"].get<double>()) << i;
    // Equal scores keep the order of the list of ponds.
    if (hits[i - 1]["score"] == hits[i]["score"]) {
      EXPECT_LE(index_of(hits[i - 1]), index_of(hits[i])) << i;
    }
  }
  // The best 40 of every pond's own best ten, and each pond's hits exactly as its own search
  // gives them: the query's one vector serves every pond.
  std::vector<double> best;
  for (const auto& id : ids) {
    auto own = reply_of(app.call("pond_search", json({{"id", id}, {"query", "lagoon"}}).dump()));
    ASSERT_GE(own.size(), 10u);
    std::vector<json> merged;
    for (auto hit : hits)
      if (hit["pond"] == id) {
        // The search over all ponds adds these two fields to a hit. Without them it must equal the
        // hit of the pond's own search, score included.
        hit.erase("pond");
        hit.erase("pondName");
        merged.push_back(hit);
      }
    // The pond's share of the merged list must be the start of its own list: same hits, same
    // order, with none skipped in between.
    for (std::size_t r = 0; r < merged.size(); ++r) EXPECT_EQ(merged[r], own[r]) << id << " " << r;
    for (std::size_t r = 0; r < 10; ++r) best.push_back(own[r]["score"].get<double>());
  }
  // Sorting through reverse iterators puts the highest score first, so best[39] is the fortieth of
  // the 50 and must be the score of the last hit kept.
  std::sort(best.rbegin(), best.rend());
  EXPECT_EQ(hits[39]["score"].get<double>(), best[39]);
  // A blank query is no error: both searches reply with an empty list.
  for (const char* blank : {"", "   "}) {
    EXPECT_TRUE(reply_of(app.call("ponds_search_all", json({{"query", blank}}).dump())).empty());
    EXPECT_TRUE(reply_of(app.call("pond_search", json({{"id", ids[0]}, {"query", blank}}).dump())).empty());
  }
}

TEST(PondsSearch, NoPondsNoHits) {
  HandClock clock;
  AppHarness app(options(clock, {}));
  // Searching no ponds gives an empty list, while naming a pond that does not exist is an error.
  EXPECT_EQ(reply_of(app.call("ponds_search_all", R"({"query":"anything"})")), json::array());
  EXPECT_EQ(app.call("pond_search", json({{"id", platform::Uuid::random().hyphenated()}, {"query", "x"}}).dump()).value,
            "That pond is gone");
}

// ---- the search model ----------------------------------------------------------------------------

TEST(PondModel, ReportsAreThrottledToOnePerMebibyteAndTheEnd) {
  // last is the count in the previous report and done the count now. A report is due after
  // 1,048,576 more bytes, or when done reaches total: from 1,048,576, a count of 2,097,151 is one
  // byte short. In the last row, 100 less 3,000,000 would wrap to a huge unsigned number, so the
  // subtraction cannot be trusted alone.
  struct Case {
    std::uint64_t last, done, total;
    bool sent;
  } cases[] = {
      {0, 1048575, 67179163, false},      {0, 1048576, 67179163, true},     {1048576, 2097151, 67179163, false},
      {1048576, 2097152, 67179163, true}, {5000, 67179163, 67179163, true}, {67179163, 67179163, 67179163, true},
      {3000000, 100, 67179163, false},  // a report below the last one is no progress
  };
  for (const auto& c : cases)
    EXPECT_EQ(ponds::reports_progress(c.last, c.done, c.total), c.sent) << c.last << " " << c.done;
}

class PondModelDownload : public ::testing::Test {
 protected:
  narv::testing::FakeService hub;
};

TEST_F(PondModelDownload, TwoAsksMakeOneDownloadAndAPresentModelNone) {
  const std::string body = embed::testing::read_tiny("config.json");
  // The path a download asks for: repository, revision and file name after the hub's address. Only
  // this file has a route, so a request for another one would not be served.
  const std::string route = "/" + std::string(embed::model::repository) + "/resolve/" +
                            std::string(embed::model::revision) + "/config.json";
  hub.on("GET", route, Reply::pieces(body, 100));
  HandClock clock;
  // The trailing slash is added because the path is joined on without one.
  AppHarness app(options(clock, {.model = false, .hub = hub.url() + "/"}));
  // All but the small config file are there already.
  {
    embed::ModelFolder folder(app.paths.models());
    fs::create_directories(folder.path());
    // The other files are linked in from the test data, so config.json is the only one left to
    // fetch.
    for (const auto& file : embed::model::files)
      if (file.name != "config.json")
        fs::create_symlink(embed::testing::tiny_model_files() / std::string(file.name),
                           folder.path() / std::string(file.name));
  }
  // One missing file is enough for the model not to be ready.
  EXPECT_FALSE(reply_of(app.call("app_state"))["model"]["ready"].get<bool>());
  ASSERT_TRUE(app.call("model_download").ok);
  ASSERT_TRUE(app.call("model_download").ok);
  auto done = app.handle->wait_for("model", [](const std::string& p) { return parse(p)["ready"] == true; });
  ASSERT_TRUE(done);
  EXPECT_EQ(parse(done->payload),
            json::parse(R"({"ready":true,"downloading":false,"done":67179163,"total":67179163,"error":null})"));
  // The second ask neither starts another download nor fetches the file again, whether it came
  // during the first one or just after it.
  EXPECT_EQ(hub.request_count(), 1u);
  // Reports: the big present file, then the end twice (done = total, then the final state).
  auto models = app.handle->events_named("model");
  ASSERT_GE(models.size(), 2u);
  for (const auto& m : models) EXPECT_TRUE(parse(m.payload)["total"] == 67179163);
  // With the model present, asking again succeeds without any event, as nothing changes for the
  // page.
  app.handle->clear();
  ASSERT_TRUE(app.call("model_download").ok);
  EXPECT_TRUE(app.handle->events_named("model").empty());
}

TEST_F(PondModelDownload, AFailureIsShownAndTheNextAskClearsIt) {
  HandClock clock;
  // This hub has no routes at all, so the download cannot succeed.
  AppHarness app(options(clock, {.model = false, .hub = hub.url() + "/"}));
  // The command itself succeeds, since it only starts the download. The failure arrives later in a
  // "model" event.
  ASSERT_TRUE(app.call("model_download").ok);
  auto failed = app.handle->wait_for("model", [](const std::string& p) { return parse(p)["error"].is_string(); });
  ASSERT_TRUE(failed);
  auto state = parse(failed->payload);
  EXPECT_FALSE(state["ready"].get<bool>());
  EXPECT_FALSE(state["downloading"].get<bool>());
  EXPECT_EQ(state["error"].get<std::string>().rfind("Couldn't download the search model: ", 0), 0u) << state;
  auto& ponds = dynamic_cast<Ponds&>(app.state->ponds());
  ponds.ensure_model();
  auto now = ponds.model();
  // Either state is right, because the new attempt may already have failed again by the time it is
  // read. What must not be seen is an idle model without an error.
  EXPECT_TRUE(now.downloading || now.error);  // cleared when it began again
  app.handle->wait_for("model", [](const std::string& p) { return parse(p)["downloading"] == false; });
}

// ---- review, graph and ontology -------------------------------------------------------------------

TEST_F(PondsTest, ProposalsAreAcceptedKeepingEitherEntityAndAMissingOneIsNoRows) {
  const std::string id = create("G", {folder("g", {{"a.txt", "John Smith met Jon Smith."}})}, json::object(), 1);
  auto store = manager().library().store(*manager().library().pond(uuid(id)));
  // Findings are stored against a chunk, so the document that was read supplies a real one.
  const auto chunk = store->chunk_texts(*store->documents().at(0).id).at(0).id;
  // The first round keeps a, the second b, so the result cannot depend on which side of the
  // proposal is kept.
  for (int round = 0; round < 2; ++round) {
    // Clears what the pass or the previous round left, so that exactly one proposal is expected.
    store->reset_graph();
    // The names differ by one letter and share a type. They are stored as two entities with a
    // proposal to merge them, not merged on their own.
    store->add(graph::Findings{{{"John Smith", "Person"}}, {}}, chunk);
    store->add(graph::Findings{{{"Jon Smith", "Person"}}, {}}, chunk);
    auto proposals = reply_of(app.call("pond_proposals", json({{"id", id}}).dump()));
    ASSERT_EQ(proposals.size(), 1u);
    const auto a = proposals[0]["a"]["id"].get<std::int64_t>();
    const auto b = proposals[0]["b"]["id"].get<std::int64_t>();
    const auto keep = round == 0 ? a : b;
    app.handle->clear();
    ASSERT_TRUE(
        app.call("pond_accept", json({{"id", id}, {"proposal", proposals[0]["id"]}, {"keep", keep}}).dump()).ok);
    EXPECT_EQ(app.handle->event_names(), std::vector<std::string>{"ponds"});
    EXPECT_TRUE(reply_of(app.call("pond_proposals", json({{"id", id}}).dump())).empty());
    EXPECT_TRUE(store->entity(keep));
    EXPECT_FALSE(store->entity(keep == a ? b : a));
    EXPECT_EQ(app.call("pond_entity", json({{"id", id}, {"entity", keep == a ? b : a}}).dump()).value,
              "That's no longer in the pond");
    EXPECT_TRUE(reply_of(app.call("pond_entity", json({{"id", id}, {"entity", keep}}).dump()))["entity"]["id"] == keep);
  }
  app.handle->clear();
  // Accepting needs the proposal's row, so a missing one is an error, while rejecting a missing
  // one succeeds. Neither changes anything, so no "ponds" event is sent.
  EXPECT_EQ(app.call("pond_accept", json({{"id", id}, {"proposal", 999}, {"keep", 1}}).dump()).value,
            "Query returned no rows");
  EXPECT_TRUE(app.call("pond_reject", json({{"id", id}, {"proposal", 999}}).dump()).ok);
  EXPECT_TRUE(app.handle->events_named("ponds").empty());
  // A merge of an entity gone already, and one of an entity into itself, keep what is there.
  auto kept = store->entities(std::nullopt, "", 10).at(0).id;
  EXPECT_TRUE(app.call("pond_merge", json({{"id", id}, {"gone", 999}, {"keep", kept}}).dump()).ok);
  EXPECT_TRUE(app.call("pond_merge", json({{"id", id}, {"gone", kept}, {"keep", kept}}).dump()).ok);
  EXPECT_TRUE(store->entity(kept));
  // Both merges send their event although they changed nothing. The list was cleared before the
  // refused accept, so the two are theirs alone.
  EXPECT_EQ(app.handle->events_named("ponds").size(), 2u);
}

TEST_F(PondsTest, TheTimelineOfAPeriodKeepsToItBeforeItsLimit) {
  const std::string id = create("T", {folder("t", {{"a.txt", "dated"}})}, json::object(), 1);
  auto store = manager().library().store(*manager().library().pond(uuid(id)));
  const auto chunk = store->chunk_texts(*store->documents().at(0).id).at(0).id;
  // Two entities of the type Date, written as a text would have them. The timeline gives them back
  // as days, "3 May 1990" as 1990-05-03.
  store->add(graph::Findings{{{"3 May 1990", "Date"}, {"9 June 2021", "Date"}}, {}}, chunk);
  auto days = [&](json args) {
    args["id"] = id;
    std::vector<std::string> out;
    for (const auto& e : reply_of(app.call("pond_timeline", args.dump()))) out.push_back(e["day"]);
    return out;
  };
  using Days = std::vector<std::string>;
  EXPECT_EQ(days(json::object()), (Days{"1990-05-03", "2021-06-09"}));
  EXPECT_EQ(days({{"from", "2020-01-01"}, {"to", "2023-12-31"}}), Days{"2021-06-09"});
  // A null bound leaves that side open, and a bound may be a year alone: "2000" keeps 1990 and
  // drops 2021.
  EXPECT_EQ(days({{"from", nullptr}, {"to", "2000"}}), Days{"1990-05-03"});
  // A bound given as a number is refused, not converted.
  EXPECT_FALSE(app.call("pond_timeline", json({{"id", id}, {"from", 2020}}).dump()).ok);
}

TEST_F(PondsTest, GraphReadersAndANewOntology) {
  const std::string id = create("O", {folder("o", {{"a.txt", "Acme Corp hired Jane Doe in Paris."}})}, json::object(),
                                1);
  auto graph = [&](json kind) {
    json args = {{"id", id}, {"documents", false}};
    // A discarded value means that kind is left out of the arguments altogether. Null could not
    // serve for this, because it would be sent as a null.
    if (!kind.is_discarded()) args["kind"] = kind;
    return reply_of(app.call("pond_graph", args.dump()));
  };
  EXPECT_EQ(graph("NoSuchKind")["emptyText"], "Nothing of that kind yet.");
  // An empty kind is taken as a kind that nothing has, not as a request for all kinds.
  EXPECT_EQ(graph("")["emptyText"], "Nothing of that kind yet.");
  EXPECT_FALSE(app.call("pond_graph", json({{"id", id}}).dump()).ok);  // "documents" is required
  EXPECT_TRUE(reply_of(app.call("pond_entities", json({{"id", id}, {"query", "   "}}).dump())).is_array());
  // The typed name's own % and _ are no wildcards.
  auto entities = [&](const char* query) {
    return reply_of(app.call("pond_entities", json({{"id", id}, {"query", query}}).dump()));
  };
  EXPECT_FALSE(entities("").empty());
  EXPECT_FALSE(entities("a").empty());
  // In an SQL LIKE pattern % matches any text and _ any one character. Unescaped, these queries
  // would find the entities that the empty query finds.
  EXPECT_TRUE(entities("%").empty());
  EXPECT_TRUE(entities("_").empty());
  EXPECT_TRUE(entities("%a").empty());
  EXPECT_TRUE(reply_of(app.call("pond_timeline", json({{"id", id}}).dump())).is_array());

  json ontology = {
      {"entityTypes",
       {{{"name", "Ship"}, {"description", "A vessel"}}, {{"name", "Port"}, {"description", "A harbour"}}}},
      {"relationTypes", {{{"name", "docks_at"}, {"description", "Where it docks"}}}}};
  EXPECT_EQ(app.call("pond_set_ontology",
                     json({{"id", platform::Uuid::random().hyphenated()}, {"ontology", ontology}}).dump())
                .value,
            "That pond is gone");
  ASSERT_TRUE(app.call("pond_set_ontology", json({{"id", id}, {"ontology", ontology}}).dump()).ok);
  // Asked without a kind, so the reply is the message for an empty graph: the entities found under
  // the old ontology are gone.
  EXPECT_EQ(graph(json::value_t::discarded)["emptyText"],
            "No graph yet: it grows as the narv reads the pond's documents.");
  auto stored = reply_of(app.call("pond_ontology", json({{"id", id}}).dump()));
  // The types come back in the order they were given.
  EXPECT_EQ(stored["entityTypes"][0]["name"], "Ship");
  EXPECT_EQ(stored["entityTypes"][1]["name"], "Port");
  // A number where the list of types belongs is refused.
  EXPECT_FALSE(app.call("pond_set_ontology", json({{"id", id}, {"ontology", {{"entityTypes", 3}}}}).dump()).ok);
  wait_read(id, 1);
}

TEST_F(PondsTest, ImportingAPondFileListsItsRecordedFoldersAndRelocatingStartsIt) {
  const fs::path docs = folder("i", {{"a.txt", "alpha"}});
  const std::string source_id = create("Source", {docs}, json::object(), 1);
  const fs::path copy = app.dir.path() / "Shared.narv";
  // What another computer would send: the whole pond in its one file.
  manager().library().store(*manager().library().pond(uuid(source_id)))->with_connection([](SQLite::Database& db) {
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  fs::copy_file(manager().library().database_path(uuid(source_id)), copy);
  app.handle->clear();
  auto imported = reply_of(app.call("pond_import", json({{"file", copy.string()}}).dump()));
  // The recorded folders are only reported. The imported pond itself has none and does not run,
  // since those paths belong to the computer the file came from.
  EXPECT_EQ(imported["folders"], json::array({docs.string()}));
  EXPECT_EQ(imported["pond"]["folders"], json::array());
  EXPECT_FALSE(imported["pond"]["running"].get<bool>());
  EXPECT_EQ(app.handle->events_named("ponds").size(), 1u);
  const std::string id = imported["pond"]["id"];
  EXPECT_FALSE(manager().running(uuid(id)));
  const fs::path here = folder("here", {{"a.txt", "alpha"}});
  auto relocated = reply_of(
      app.call("pond_relocate", json({{"id", id}, {"from", docs.string()}, {"to", here.string()}}).dump()));
  // Only the new folder is listed, unlike a relocation within a pond's own folders, where the old
  // one stays: the imported pond had none to keep.
  EXPECT_EQ(relocated["folders"], json::array({here.string()}));
  EXPECT_TRUE(manager().running(uuid(id)));
  wait_read(id, 1);

  const fs::path junk = app.file("junk.narv", "not a pond at all, just text");
  // Counted so that the refused file can be shown to leave no entry in the library.
  const auto before = manager().library().ponds().size();
  auto refused = app.call("pond_import", json({{"file", junk.string()}}).dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.rfind("Couldn't open that pond: ", 0), 0u) << refused.value;
  EXPECT_EQ(manager().library().ponds().size(), before);
  EXPECT_EQ(app.call("pond_relocate",
                     json({{"id", platform::Uuid::random().hyphenated()}, {"from", "/a"}, {"to", "/b"}}).dump())
                .value,
            "That pond is gone");
}

}  // namespace
}  // namespace narv::app::testing
