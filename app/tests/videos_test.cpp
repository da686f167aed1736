#include "app_testing.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(VideoCommands, RefreshRepliesTheListAsItStands) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/jobs", Reply::json("[" + job("j1", "talk.mp4", "", 1) + "]"));
  app.service.on("GET", "/api/v1/jobs", Reply::json(R"({"detail":"down"})", 503));
  auto first = reply_of(app.call("jobs_refresh"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "j1");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
  auto second = reply_of(app.call("jobs_refresh"));  // the reload fails: the list as it was
  EXPECT_EQ(second, first);
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
}

TEST(VideoCommands, RefreshAfterSignOutRepliesAnEmptyList) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/jobs", Reply::json("[" + job("j1", "talk.mp4", "", 1) + "]"));
  app.call("jobs_refresh");
  app.call("sign_out");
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
  EXPECT_EQ(refused.value, "That job has finished");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
}

TEST(VideoCommands, DownloadNamesTheFileSafelyAndNeverOverwrites) {
  struct Case {
    const char* name;
    std::string filename;
    std::string result_name;
    std::vector<std::string> files;  // the two downloads' names
  };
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
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(app.handle->events().empty());
  }
}

TEST(VideoCommands, DownloadFailuresAreTheServiceSentence) {
  AppHarness app({.device_key = "k"});
  app.service.on("GET", "/api/v1/jobs/j1", Reply::json(R"({"id":"j1"})"));
  auto unreadable = app.call("job_download", R"({"id":"j1"})");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value.rfind("The narv's answer didn't make sense (", 0), 0u) << unreadable.value;
  app.service.on("GET", "/api/v1/jobs/j2", Reply::json(job("j2", "a.mp4", "", 1)));
  app.service.on("GET", "/api/v1/jobs/j2/result/0", Reply::json(R"({"detail":"The result has expired"})", 410));
  auto expired = app.call("job_download", R"({"id":"j2"})");
  EXPECT_EQ(expired.value, "The result has expired");
}

}  // namespace
}  // namespace narv::app::testing
