#include "narv/platform/end_signals.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "narv/testing/wait_limit.hpp"

namespace {

// A signal that would end the program becomes its stop, whichever thread it lands on; once the
// EndSignals is gone the signal's earlier handling is back.
TEST(EndSignals, ASignalThatWouldEndTheProgramRequestsItsStopInstead) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    {
      narv::platform::EndSignals signals;
      EXPECT_EQ(signals.signal(), 0);
      EXPECT_EQ(signals.exit_status(7), 7);
      std::thread elsewhere([sig] { ::raise(sig); });
      elsewhere.join();
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      EXPECT_TRUE(stopped.wait_for(lock, signals.token(), narv::testing::kWaitLimit, [] { return false; }) ||
                  signals.token().stop_requested());
      EXPECT_EQ(signals.signal(), sig);
      EXPECT_EQ(signals.exit_status(0), 128 + sig);
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
