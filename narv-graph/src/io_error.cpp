#include "narv/graph/io_error.hpp"

#include <fmt/format.h>

namespace narv::graph {

StoreError io(const std::error_code& failure) {
  // Only the system's own errors have a number of the system's.
  if (failure.category() != std::generic_category() && failure.category() != std::system_category())
    return StoreError::invalid_path(failure.message());
  return StoreError::invalid_path(fmt::format("{} (os error {})", failure.message(), failure.value()));
}

StoreError io(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return io(system->code());
  return StoreError::invalid_path(failure.what());
}

}  // namespace narv::graph
