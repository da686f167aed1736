/*
 * Drives the app's video job commands (jobs_refresh, job_cancel, job_download) against scripted
 * HTTP replies and checks both what each command answers and which events the page would receive.
 * A test builds its own AppHarness and scripts the routes with app.service.on before making the
 * calls that need them. Event checks look at the whole list collected so far by app.handle, so an
 * unchanged list after a second call proves that the call published nothing. One test goes further
 * and cancels a job while a batch is carrying it.
 */
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app_testing.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(VideoCommands, RefreshRepliesTheListAsItStands) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/jobs", Reply::json("[" + job("j1", "talk.mp4", "", 1) + "]"));
  // Replies for one route are used in the order they were added: the first refresh gets j1, the
  // second gets this 503.
  app.service.on("GET", "/api/v1/jobs", Reply::json(R"({"detail":"down"})", 503));
  auto first = reply_of(app.call("jobs_refresh"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "j1");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
  auto second = reply_of(app.call("jobs_refresh"));  // the reload fails: the list as it was
  EXPECT_EQ(second, first);
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
}

TEST(VideoCommands, KeepsTheNewestJobsNewestFirstWithTheirNamesCut) {
  // With 50 more than the limit, j0 to j49 must drop out and j50 is the oldest job left.
  AppHarness app({.device_key = "k"});
  // More jobs than are kept, oldest first, each with a name far longer than a file's.
  const std::size_t listed = AppState::kKeptJobs + 50;
  std::string list = "[";
  for (std::size_t i = 0; i < listed; ++i) {
    auto one = job(fmt::format("j{}", i), std::string(10'000, 'n') + ".mp4", "", 1);
    const std::string when = "2024-05-01T10:00:00Z";
    // One minute per job makes every time distinct, so the order is decided by time alone: job 125
    // gets 02:05. The template must contain this exact time, since replace throws when find comes
    // back with npos.
    one.replace(one.find(when), when.size(), fmt::format("2024-05-01T{:02}:{:02}:00Z", i / 60, i % 60));
    list += (i ? "," : "") + one;
  }
  app.service.on("GET", "/api/v1/jobs", Reply::json(list + "]"));
  auto kept = reply_of(app.call("jobs_refresh"));
  ASSERT_EQ(kept.size(), AppState::kKeptJobs);
  EXPECT_EQ(kept[0]["id"], fmt::format("j{}", listed - 1));
  EXPECT_EQ(kept[kept.size() - 1]["id"], fmt::format("j{}", listed - AppState::kKeptJobs));
  // The limit counts the characters before the ellipsis, and the cut takes the ".mp4" with it.
  EXPECT_EQ(kept[0]["filename"], std::string(AppState::kJobNameCharacters, 'n') + "\u2026");
  EXPECT_EQ(json::parse(app.handle->events_named("jobs").back().payload), kept);
}

TEST(VideoCommands, RefreshAfterSignOutRepliesAnEmptyList) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/jobs", Reply::json("[" + job("j1", "talk.mp4", "", 1) + "]"));
  app.call("jobs_refresh");
  app.call("sign_out");
  // The first refresh had put j1 in the list, so an empty array here also shows that signing out
  // dropped what was held.
  EXPECT_EQ(reply_of(app.call("jobs_refresh")), json::array());
}

TEST(VideoCommands, CancelReloadsTheListOnlyWhenTheServiceAccepted) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/jobs/j1/cancel", Reply::json(job("j1", "talk.mp4", "", 0)));
  app.service.on("POST", "/api/v1/jobs/j2/cancel", Reply::json(R"({"detail":"That job has finished"})", 409));
  app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
  EXPECT_EQ(app.call("job_cancel", R"({"id":"j1"})").value, "null");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
  auto refused = app.call("job_cancel", R"({"id":"j2"})");
  EXPECT_FALSE(refused.ok);
  // The service's detail sentence comes through as the error itself, and the event list below
  // stays at the single reload of the accepted cancel.
  EXPECT_EQ(refused.value, "That job has finished");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
}

TEST(VideoCommands, CancellingAJobTheBatchCarriesEndsItsVideoAndFreesTheWorkbench) {
  // A service that takes the cancel and yet says "running" ever after; real waits between the
  // status requests, which the cancel cuts short.
  AppHarness app({.sleeper = runtime::real_sleeper(), .device_key = "k", .configure = [](AppConfig& c) {
                    // The file added below is ten bytes of text, so a fixed answer stands in for
                    // measuring it.
                    c.probe = [](const fs::path&, std::stop_token) { return std::optional<double>(2.0); };
                  }});
  app.service.on("POST", "/api/v1/jobs", Reply::json(job("j1", "clip.mp4", "", 0, "uploading")));
  app.service.on("POST", "/api/v1/jobs/j1/parts/0", Reply::json("{}"));
  app.service.on("POST", "/api/v1/jobs/j1/start", Reply::json(job("j1", "clip.mp4", "", 0, "running")));
  app.service.on("GET", "/api/v1/jobs/j1", Reply::json(job("j1", "clip.mp4", "", 0, "running")));
  app.service.on("POST", "/api/v1/jobs/j1/cancel", Reply::json(job("j1", "clip.mp4", "", 0, "cancelled")));
  app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"note.txt","success":true,"content":"hello"}]})"));
  // Gives back the matching event, which tests as false if none came. The predicate is captured by
  // copy, so the waiting lambda doesn't depend on the caller's argument.
  auto batch_where = [&](std::function<bool(const json&)> test) {
    return app.handle->wait_for("batch", [test](const std::string& payload) { return test(json::parse(payload)); });
  };
  // The redaction's state of the batch's one file: its status and message, "" where there is none.
  auto redaction = [](const json& b) {
    std::map<std::string, std::string> out;
    // The contains check has to come first, because operator[] on a const json must not be given a
    // missing key. An empty map is enough for the callers: indexing it yields "", which matches
    // none of their conditions.
    if (b["items"].size() != 1 || !b["items"][0]["ops"].contains("pii-redact")) return out;
    for (const char* key : {"status", "message"}) {
      const auto& v = b["items"][0]["ops"]["pii-redact"][key];
      out[key] = v.is_string() ? v.get<std::string>() : "";
    }
    return out;
  };

  app.call("batch_add", json({{"paths", {app.file("clip.mp4", "0123456789").string()}}}).dump());
  app.call("batch_set_selected", R"({"selected":["pii-redact"]})");
  ASSERT_EQ(app.call("batch_run", R"({"resume":false})").value, "null");
  // batch_run replies before the work is over, so the test waits until the batch is following j1;
  // the cancel has to meet a job already under way.
  ASSERT_TRUE(batch_where([&](const json& b) { return redaction(b)["message"].starts_with("Working on it"); }));

  ASSERT_EQ(app.call("job_cancel", R"({"id":"j1"})").value, "null");
  // Both conditions are needed: running is also false when no run has started, and the error alone
  // doesn't show that the workbench is free.
  auto ended = batch_where(
      [&](const json& b) { return !b["running"].get<bool>() && redaction(b)["status"] == "error"; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(redaction(json::parse(ended->payload))["message"], "Cancelled");

  // The workbench is free again: a new batch runs.
  app.call("batch_clear");
  app.call("batch_add", json({{"paths", {app.file("note.txt", "hello").string()}}}).dump());
  app.call("batch_set_selected", R"({"selected":["extract"]})");
  EXPECT_EQ(app.call("batch_run", R"({"resume":false})").value, "null");
  // Payloads of the cancelled batch can't satisfy this, as its one file was only given pii-redact.
  EXPECT_TRUE(batch_where([](const json& b) {
    return !b["running"].get<bool>() && b["items"].size() == 1 && b["items"][0]["ops"].contains("extract") &&
           b["items"][0]["ops"]["extract"]["status"] == "done";
  }));
}

TEST(VideoCommands, DownloadNamesTheFileSafelyAndNeverOverwrites) {
  struct Case {
    const char* name;
    std::string filename;
    std::string result_name;
    std::vector<std::string> files;  // the two downloads' names
  };
  // Only the last component of the service's name is used, so "../../etc/cron.d/x.mp4" becomes
  // x.mp4. An empty name or ".." leaves nothing usable, and the name is built from the source
  // instead: clip.mp4 gives clip_redacted.mp4. The second download puts " 2" before the extension.
  const Case cases[] = {
      {"the service's result name", "talk.mp4", "talk_redacted.mp4", {"talk_redacted.mp4", "talk_redacted 2.mp4"}},
      {"without a result name", "talk.mp4", "", {"talk_redacted.mp4", "talk_redacted 2.mp4"}},
      {"a path from the service", "talk.mp4", "../../etc/cron.d/x.mp4", {"x.mp4", "x 2.mp4"}},
      {"dot-dot alone", "clip.mp4", "..", {"clip_redacted.mp4", "clip_redacted 2.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.device_key = "k"});
    app.service.on("GET", "/api/v1/jobs/j1", Reply::json(job("j1", c.filename, c.result_name, 2)));
    app.service.on("GET", "/api/v1/jobs/j1/result/0", Reply::text("part one ", 200, "video/mp4"));
    app.service.on("GET", "/api/v1/jobs/j1/result/1", Reply::text("part two", 200, "video/mp4"));
    // The harness is new for each case, so the folder starts out missing and the first download
    // has to create it.
    ASSERT_FALSE(fs::exists(app.paths.outputs()));
    for (const auto& expected : c.files) {
      auto path = reply_of(app.call("job_download", R"({"id":"j1"})"));
      EXPECT_EQ(fs::path(path.get<std::string>()), app.paths.outputs() / expected);
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(app.paths.outputs())) {
      (void)e;
      ++files;
    }
    // Counting everything in the folder also catches a partial file left beside the two results.
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(app.handle->events().empty());
  }
}

TEST(VideoCommands, DownloadFailuresAreTheServiceSentence) {
  AppHarness app({.device_key = "k"});
  // Valid JSON, but without the job's other fields, which counts as an unreadable answer.
  app.service.on("GET", "/api/v1/jobs/j1", Reply::json(R"({"id":"j1"})"));
  auto unreadable = app.call("job_download", R"({"id":"j1"})");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value, "The narv's answer didn't make sense");
  app.service.on("GET", "/api/v1/jobs/j2", Reply::json(job("j2", "a.mp4", "", 1)));
  // Here the job itself reads well and the failure comes from fetching its part; that reply's
  // detail is what the caller sees.
  app.service.on("GET", "/api/v1/jobs/j2/result/0", Reply::json(R"({"detail":"The result has expired"})", 410));
  auto expired = app.call("job_download", R"({"id":"j2"})");
  EXPECT_EQ(expired.value, "The result has expired");
}

}  // namespace
}  // namespace narv::app::testing
