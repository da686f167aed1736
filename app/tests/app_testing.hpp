#pragma once
// Shared by the application's tests: reading answers and events, the service's replies, a hot-folder rule.
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/testing/app_harness.hpp"
#include "narv/testing/fake_service.hpp"

namespace narv::app::testing {

using narv::testing::AppHarness;
using narv::testing::Reply;
using nlohmann::json;

inline json parse(const std::string& text) { return json::parse(text); }

// The answer's value as JSON; fails the test when the call was rejected.
inline json reply_of(const Outcome& outcome) {
  EXPECT_TRUE(outcome.ok) << outcome.value;
  return outcome.ok ? json::parse(outcome.value) : json();
}

// Waits until a request for `path` has come to `service`.
inline void wait_for_path(const narv::testing::FakeService& service, const std::string& path) {
  for (std::size_t count = 1;; ++count) {
    auto requests = service.wait_for_requests(count);
    if (requests.size() < count) return;  // the wait failed the test
    for (const auto& r : requests)
      if (r.path == path) return;
  }
}

inline constexpr const char* kAccount = R"({"isAnonymous":false,"email":"ada@example.com"})";

inline std::string job(const std::string& id, const std::string& filename, const std::string& result_name,
                       int result_parts, const std::string& status = "done") {
  std::string name = result_name.empty() ? "null" : "\"" + result_name + "\"";
  return R"({"id":")" + id + R"(","kind":"video-redact","status":")" + status + R"(","filename":")" + filename +
         R"(","size_bytes":10,"part_size":10,"parts":1,"duration_seconds":1.0,"progress":1.0,)"
         R"("queue_position":null,"error":null,"result_parts":)" +
         std::to_string(result_parts) + R"(,"result_name":)" + name +
         R"(,"has_captions":false,"created_at":"2024-05-01T10:00:00Z","finished_at":null,"expires_at":null})";
}

// A hot-folder rule that extracts what comes into `watch`, its results in watch/out.
inline json hot_folder_rule(const std::string& id, const std::string& name, const std::filesystem::path& watch,
                            bool enabled) {
  return {{"id", id},
          {"name", name},
          {"watch", watch.string()},
          {"output", (watch / "out").string()},
          {"operations", {"extract"}},
          {"options", json::object()},
          {"enabled", enabled}};
}

}  // namespace narv::app::testing
