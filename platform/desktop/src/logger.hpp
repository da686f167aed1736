#pragma once
// The window layer's logger, shared by its files.
#include <memory>

#include <spdlog/spdlog.h>

#include "narv/platform/log.hpp"

namespace narv::desktop {

// The module's logger, with the same sinks as every other module's (the console's error output
// and the log file), so that what the window refuses or fails at is in the log.
inline std::shared_ptr<spdlog::logger> logger() {
  static auto log = narv::log::get("narv_desktop");
  return log;
}

}  // namespace narv::desktop
