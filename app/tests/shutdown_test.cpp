// Ending the run while work is under way, and signing out while ponds are being read. Each kind
// of work is started as the pages start it and held mid-way by the fake service (or hub); then
// the run ends, or the user signs out.
#include <fstream>
#include <future>
#include <sstream>

#include "app_testing.hpp"
#include "narv/api/key_store.hpp"
#include "narv/app/crash.hpp"
#include "narv/app/ponds.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"
#include "tiny_model.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

using narv::testing::kWaitLimit;

// A signed-in run without the search model, which comes from `hub` when asked for (from nowhere
// when none is given): ponds are read and searched by their words, with no model to load.
AppHarness::Options signed_in(const std::string& hub = {}) {
  AppHarness::Options o;
  o.device_key = "k";
  o.configure = [hub](AppConfig& c) {
    c.make_ponds = [paths = c.paths, hub](std::shared_ptr<core::NarvService> service) {
      PondsOptions p{.ponds_dir = paths.ponds(), .models_dir = paths.models(), .service = std::move(service)};
      p.download.hub = hub.empty() ? "http://127.0.0.1:9/" : hub;
      return Ponds::create(std::move(p));
    };
  };
  return o;
}

// A pond over `files` in a folder of the test, made through the router; its id.
std::string make_pond(AppHarness& app, const std::string& mode, const std::vector<std::string>& files) {
  fs::path docs = app.dir.path() / "docs";
  fs::create_directories(docs);
  for (const auto& name : files) std::ofstream(docs / name) << "Ada Keeper visited the lighthouse in July.";
  json args = {{"name", "Harbour"}, {"folders", {docs.string()}}, {"mode", mode}, {"template", "general"}};
  return reply_of(app.call("pond_create", args.dump()))["id"];
}

// A "ponds" event (among those recorded since the last clear) in which the pond is no longer
// read, holding `documents` documents (any number when negative).
void wait_pass_end(AppHarness& app, const std::string& id, int documents = -1) {
  auto ended = app.handle->wait_for("ponds", [&](const std::string& payload) {
    for (const auto& v : parse(payload))
      if (v["id"] == id && !v["running"].get<bool>() && (documents < 0 || v["documents"] == documents)) return true;
    return false;
  });
  ASSERT_TRUE(ended) << "the pass of " << id << " did not end";
}

// The documents the pond's file holds with the status "failed".
std::size_t failed_documents(const AppHarness& app, const std::string& id) {
  auto store = graph::PondStore::open_read_only(app.paths.ponds() /
                                                (platform::Uuid::parse(id)->hyphenated_upper() + ".narv"));
  std::size_t failed = 0;
  for (const auto& d : store->documents()) failed += d.status == "failed";
  return failed;
}

// "a batch run" as a test's name: "ABatchRun".
std::string test_name(std::string_view words) {
  std::string name;
  bool start = true;
  for (char c : words) {
    if (c == ' ' || c == '_') {
      start = true;
      continue;
    }
    name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return name;
}

// ---- ending the run ----------------------------------------------------------------------------

struct Work {
  const char* name;
  // Starts the work and returns once it is held mid-way.
  std::function<void(AppHarness& app, narv::testing::FakeService& hub)> start;
  // What must be true once the run has ended.
  std::function<void(AppHarness& app)> after;
};

void start_batch(AppHarness& app, narv::testing::FakeService&) {
  app.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[]})").held());
  json paths = {{"paths", {app.file("a.txt", "alpha").string(), app.file("b.txt", "beta").string()}}};
  ASSERT_TRUE(app.call("batch_add", paths.dump()).ok);
  ASSERT_TRUE(app.call("batch_set_selected", R"({"selected":["extract"]})").ok);
  ASSERT_TRUE(app.call("batch_run", R"({"resume":false})").ok);
  wait_for_path(app.service, "/api/v1/documents/extract");
}

void start_quick_run(AppHarness& app, narv::testing::FakeService&) {
  app.state->set_session(Session::signed_in());
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[]})").held());
  auto settings = app.state->settings();
  settings.drop_operations = {core::Operation::Extract};
  settings.destination = app.dir.path() / "out";
  ASSERT_FALSE(app.state->set_settings(settings));
  ASSERT_TRUE(app.call("quick_drop", json({{"paths", {app.file("a.txt", "alpha").string()}}}).dump()).ok);
  wait_for_path(app.service, "/api/v1/documents/extract");
}

// What the run had not done when it ended is marked stopped, not failed.
void expect_stopped(const std::vector<core::BatchItem>& items) {
  ASSERT_FALSE(items.empty());
  for (const auto& item : items) {
    ASSERT_EQ(item.ops.size(), 1u);
    EXPECT_EQ(item.ops.begin()->second.status, core::batch::Status::Stopped)
        << item.file.filename << ": " << item.ops.begin()->second.message.value_or("");
  }
}

void start_pass(AppHarness& app, narv::testing::FakeService&) {
  app.service.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[]})").held());
  make_pond(app, "cloud", {"one.pdf", "two.pdf", "three.pdf"});
  wait_for_path(app.service, "/api/v1/documents/extract");
}

void start_download(AppHarness& app, narv::testing::FakeService& hub) {
  for (const auto& file : embed::model::files)
    hub.on("GET",
           "/" + std::string(embed::model::repository) + "/resolve/" + std::string(embed::model::revision) + "/" +
               std::string(file.name),
           Reply::pieces(std::string(1000, 'x'), 100).held());
  ASSERT_TRUE(app.call("model_download").ok);
  hub.wait_for_requests(1);
}

void start_question(AppHarness& app, narv::testing::FakeService&) {
  const std::string id = make_pond(app, "local", {"notes.txt"});
  wait_pass_end(app, id, 1);
  ASSERT_TRUE(app.call("pond_set_cloud_answers", json({{"id", id}, {"on", true}}).dump()).ok);
  app.service.on("POST", "/api/v1/chat",
                 Reply::events(R"(data: {"delta":"Ada "})"
                               "\n\n")
                     .held());
  json args = {{"id", id}, {"question", "Who visited the lighthouse?"}, {"onEvent", {{"__narvChannel", 1}}}};
  app.router->call("main", "pond_ask", args.dump(), std::make_shared<narv::testing::RecordingChannel>(),
                   [](Outcome) {});
  wait_for_path(app.service, "/api/v1/chat");
}

void PrintTo(const Work& work, std::ostream* out) { *out << work.name; }

class EndingTheRun : public ::testing::TestWithParam<Work> {
 protected:
  static void SetUpTestSuite() { crash::install(crash_dir().path()); }
  static void TearDownTestSuite() { std::set_terminate(nullptr); }
  static narv::testing::TempDir& crash_dir() {
    static narv::testing::TempDir dir;
    return dir;
  }
};

TEST_P(EndingTheRun, StopsTheWorkAndWaitsForItBeforeAnythingGoes) {
  const Work& work = GetParam();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << work.name << ", round " << round);
    narv::testing::FakeService hub;
    auto app = std::make_unique<AppHarness>(signed_in(work.name == std::string("a download") ? hub.url() + "/" : ""));
    ASSERT_NO_FATAL_FAILURE(work.start(*app, hub));

    // The end of the run, while the service still holds the work's request.
    auto ended = std::async(std::launch::async, [&] { app->state->shutdown(); });
    ASSERT_EQ(ended.wait_for(kWaitLimit), std::future_status::ready) << "the run did not end";
    work.after(*app);

    // Nothing of the run holds the state any more: it goes with its owners, here and now.
    std::weak_ptr<AppState> state = app->state;
    app->router.reset();
    app->state.reset();
    EXPECT_TRUE(state.expired());
    app.reset();
  }
  EXPECT_TRUE(fs::is_empty(crash_dir().path()) || !fs::exists(crash_dir().path())) << "a crash report was written";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EachKindOfWork, EndingTheRun,
    ::testing::Values(
        Work{"a batch run", start_batch,
             [](AppHarness& app) {
               auto batch = app.state->batch().snapshot();
               EXPECT_FALSE(batch.running);
               expect_stopped(batch.items);
             }},
        Work{"a quick run", start_quick_run,
             [](AppHarness& app) {
               auto last = app.state->snapshot().last_quick_result;
               ASSERT_TRUE(last);
               expect_stopped(last->items);
               EXPECT_EQ(last->skipped, std::vector<std::string>{"a.txt: Extract: stopped"});
               EXPECT_TRUE(last->failures.empty());
             }},
        Work{"a pond pass", start_pass,
             [](AppHarness& app) {
               // A read cut short by the end is no failure of its file: it is read at the next start.
               auto& ponds = dynamic_cast<Ponds&>(app.state->ponds());
               for (const auto& entry : ponds.library().ponds()) {
                 EXPECT_EQ(failed_documents(app, entry.id.hyphenated()), 0u);
                 EXPECT_FALSE(ponds.ingestor(entry)->is_running());
               }
             }},
        Work{"a download",
             start_download,
             [](AppHarness& app) {
               EXPECT_FALSE(dynamic_cast<Ponds&>(app.state->ponds()).model().downloading);
               for (const auto& f : fs::recursive_directory_iterator(app.paths.models()))
                 EXPECT_NE(f.path().extension(), ".part") << f.path();
             }},
        Work{"a question", start_question, [](AppHarness&) {}}),
    [](const ::testing::TestParamInfo<Work>& info) { return test_name(info.param.name); });
// clang-format on

// The end of a real process: `narv-dev call` answers while the command's work still runs, and
// the process then ends, destroying its statics (the loggers among them) as it goes.
TEST(EndingAProcess, NarvDevCallEndsCleanlyWhileTheCommandsWorkRuns) {
  narv::testing::FakeService service;  // the account: 404 at once, which the refresh logs
  struct Case {
    const char* command;
    std::string arguments;
  };
  narv::testing::TempDir docs;
  for (int i = 0; i < 30; ++i) docs.write("note" + std::to_string(i) + ".txt", "Ada Keeper visited the lighthouse.");
  const Case cases[] = {
      // Signing in: the device flow's requests go on after the answer.
      {"sign_in", "{}"},
      {"pond_create",
       json({{"name", "Harbour"}, {"folders", {docs.path().string()}}, {"mode", "local"}, {"template", "general"}})
           .dump()},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << c.command << ", round " << round);
      narv::testing::TempDir root;
      auto paths = narv::testing::private_paths(root.path());
      fs::create_directories(paths.key_file().parent_path());
      api::FileKeyStore(paths.key_file()).write("k");
      embed::testing::install_tiny_model(paths.models());
      process::Options options;
      options.time_limit = kWaitLimit;
      options.environment = {{"NARV_BASE_URL", service.url() + "/"}};
      auto out = process::run(NARV_DEV_PROGRAM, {"call", c.command, c.arguments, "--state", root.path().string()},
                              options);
      EXPECT_EQ(out.exit_status, 0) << out.err.substr(out.err.size() > 2000 ? out.err.size() - 2000 : 0);
      std::istringstream lines(out.err);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("event ", 0) != 0) {
          EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        }
    }
  }
}

// ---- signing out -------------------------------------------------------------------------------

struct SignOut {
  const char* name;
  std::function<void(AppHarness& app)> sign_out;
};

void PrintTo(const SignOut& road, std::ostream* out) { *out << road.name; }

class SigningOut : public ::testing::TestWithParam<SignOut> {};

// A pass reading through the service while the sign-in goes: it stops, and what it was reading
// is not stored as failed (it would stay failed until the file changes).
TEST_P(SigningOut, StopsTheReadingPassesWithoutFailingTheirFiles) {
  AppHarness app(signed_in());
  app.service.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[]})").held());
  const std::string id = make_pond(app, "cloud", {"one.pdf", "two.pdf", "three.pdf"});
  wait_for_path(app.service, "/api/v1/documents/extract");

  app.handle->clear();
  GetParam().sign_out(app);
  // What the service then answers the pass no longer reaches a file: with no key, nothing would.
  app.service.release();
  wait_pass_end(app, id);
  EXPECT_EQ(failed_documents(app, id), 0u);
  auto view = reply_of(app.call("ponds_list"))[0];
  EXPECT_TRUE(view["progress"]["failed"].empty()) << view["progress"];
  EXPECT_FALSE(dynamic_cast<Ponds&>(app.state->ponds()).running(*platform::Uuid::parse(id)));
}

INSTANTIATE_TEST_SUITE_P(
    BothRoads, SigningOut,
    ::testing::Values(SignOut{"the sign_out command",
                              [](AppHarness& app) {
                                app.service.on("DELETE", "/api/v1/device", Reply::json("{}"));
                                ASSERT_TRUE(app.call("sign_out").ok);
                              }},
                      SignOut{"the service rejecting the key",
                              [](AppHarness& app) {
                                app.service.on("GET", "/api/v1/account", Reply::json(R"({"detail":"no"})", 401));
                                ASSERT_TRUE(app.call("refresh_account").ok);
                                EXPECT_EQ(parse(app.handle->events_named("session").back().payload)["state"],
                                          "signedOut");
                              }}),
    [](const ::testing::TestParamInfo<SignOut>& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace narv::app::testing
