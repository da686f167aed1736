/*
 * Writes both texts to one debug line, through a logger fetched on the first call and then kept.
 */
#include "narv/platform/best_effort.hpp"

#include "narv/platform/log.hpp"

namespace narv::platform::detail {

void log_dropped(std::string_view why, std::string_view what) {
  static const auto logger = log::get("narv_platform::best_effort");
  logger->debug("dropped, {}: {}", why, what);
}

}  // namespace narv::platform::detail
