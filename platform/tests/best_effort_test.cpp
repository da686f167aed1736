/*
 * Checks that best_effort hands back a result or swallows a failure with one debug record, and
 * that failures outside the chosen type still propagate. The fixture captures log records and
 * opens the logger to debug for each test.
 */
#include "narv/platform/best_effort.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "narv/platform/log.hpp"
#include "narv/testing/log_records.hpp"

namespace narv::platform {
namespace {

class BestEffort : public ::testing::Test {
 protected:
  // Dropped failures are logged at debug, which a logger set to info would filter out before it
  // could be captured.
  void SetUp() override { log::get("narv_platform::best_effort")->set_level(spdlog::level::debug); }
  void TearDown() override { log::get("narv_platform::best_effort")->set_level(spdlog::level::info); }

  // The dropped failures' texts.
  std::vector<std::string> dropped() const {
    std::vector<std::string> out;
    for (const auto& r : records.all()) {
      if (r.target != "narv_platform::best_effort") continue;
      // Checked while collecting, so a record at another level fails whichever test asked for the
      // texts.
      EXPECT_EQ(r.level, spdlog::level::debug) << r.text;
      out.push_back(r.text);
    }
    return out;
  }

  testing::LogRecords records;
};

TEST_F(BestEffort, GivesTheResultOrNoneAndLogsWhatItDroppedWithWhy) {
  EXPECT_EQ(best_effort("a count is only shown", [] { return 5; }), std::optional(5));
  EXPECT_EQ(best_effort("a count is only shown", [] { return std::string("x"); }), std::optional<std::string>("x"));
  // A callable that returns nothing still reports success, as a true value.
  EXPECT_TRUE(best_effort("nothing to lose", [] {}));
  EXPECT_EQ(dropped(), std::vector<std::string>{});

  // The explicit return type is needed: a body that only throws would deduce void, the case the
  // next call covers.
  EXPECT_EQ(best_effort("a count is only shown", []() -> int { throw std::runtime_error("disk full"); }), std::nullopt);
  EXPECT_FALSE(best_effort("the next pass tries again", [] { throw std::invalid_argument("no such row"); }));
  // An int has no what(), so the record carries a fixed text in place of the reason.
  EXPECT_FALSE(best_effort<AnyFailure>("a hint to a peer", [] { throw 42; }));
  EXPECT_EQ(dropped(), (std::vector<std::string>{"dropped, a count is only shown: disk full",
                                                 "dropped, the next pass tries again: no such row",
                                                 "dropped, a hint to a peer: a failure that is no std::exception"}));
}

TEST_F(BestEffort, LetsOtherFailuresGoOnUp) {
  // The template argument narrows what is caught, and runtime_error does not derive from
  // invalid_argument.
  EXPECT_THROW(best_effort<std::invalid_argument>("only a bad argument", [] { throw std::runtime_error("other"); }),
               std::runtime_error);
  EXPECT_THROW(best_effort("only a std::exception", [] { throw 42; }), int);
  // A failure that goes on up is the caller's to report, so it leaves no record here.
  EXPECT_EQ(dropped(), std::vector<std::string>{});
}

}  // namespace
}  // namespace narv::platform
