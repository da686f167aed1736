// What the search model's runtime leaves behind when a program embeds with it: nothing in the
// user's home, and no connection anywhere. The runtime we ship has telemetry of its own (a device
// id under ~/.cache, a database of events, uploads to its maker's collector, on a thread with its
// own HTTP client); a local pond must not talk to anyone. A program of its own, with a home of its
// own: the runtime reads its switches once, when the process makes its first environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"
#include "tiny_model.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

TEST(ModelRuntime, AnEmbeddingLeavesNoTraceOfTheRuntimesTelemetryInTheHome) {
  narv::testing::TempDir root;
  const fs::path models = root.path() / "models";
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  embed::testing::install_tiny_model(models);

  process::Options options;
  options.time_limit = narv::testing::kWaitLimit;
  // Any upload would go to a port of this computer that nobody listens on, never out.
  options.environment = {{"HOME", home.string()},
                         {"XDG_CACHE_HOME", (home / ".cache").string()},
                         {"https_proxy", "http://127.0.0.1:9"},
                         {"HTTPS_PROXY", "http://127.0.0.1:9"}};
  auto out = process::run(NARV_DEV_PROGRAM, {"embed", "--models", models.string(), "a lighthouse by the harbour"},
                          options);
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out.rfind("[[", 0), 0u) << out.out.substr(0, 200);

  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(home)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << "left in the home: " << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace narv::app::testing
