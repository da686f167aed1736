#include "narv/app/published.hpp"

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/testing/wait_limit.hpp"

namespace narv::app {
namespace {

// Hears each event and reads the value back while it does, from another thread as a page's
// command would: a value still locked shows as a read that does not come back.
struct ReadingBack {
  explicit ReadingBack(const Published<std::optional<std::string>>& value) : value(value) {}
  ~ReadingBack() {
    for (auto& reader : readers) reader.join();
  }

  void publish(std::string_view event, const json::Json& payload) const {
    heard.push_back({std::string(event), payload, std::nullopt});
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto read = answer->get_future();
    readers.emplace_back([this, answer] { answer->set_value(value.get()); });
    if (read.wait_for(narv::testing::kWaitLimit) == std::future_status::ready) heard.back().read_back = read.get();
  }

  struct Heard {
    std::string event;
    json::Json payload;
    std::optional<std::optional<std::string>> read_back;  // none: the read did not come back
  };
  const Published<std::optional<std::string>>& value;
  mutable std::vector<Heard> heard;
  mutable std::vector<std::thread> readers;
};

TEST(Published, ItsListenerReadsTheNewValueBackInsideTheEvent) {
  Published<std::optional<std::string>> activity("activity", [](const std::optional<std::string>& text) {
    return text ? json::Json(*text) : json::Json(nullptr);
  });
  ReadingBack listener(activity);
  activity.set("busy", listener);
  activity.set(std::nullopt, listener);

  ASSERT_EQ(listener.heard.size(), 2u);
  const std::optional<std::string> expected[] = {"busy", std::nullopt};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& heard = listener.heard[i];
    EXPECT_EQ(heard.event, "activity");
    EXPECT_EQ(heard.payload, expected[i] ? json::Json(*expected[i]) : json::Json(nullptr));
    ASSERT_TRUE(heard.read_back) << "the value was still locked while its event was heard";
    EXPECT_EQ(*heard.read_back, expected[i]);
  }
}

}  // namespace
}  // namespace narv::app
