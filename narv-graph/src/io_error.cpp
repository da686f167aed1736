#include "narv/graph/io_error.hpp"

#include <fmt/format.h>

namespace narv::graph {

StoreError io(const std::error_code& failure) {
  return StoreError::invalid_path(fmt::format("{} (os error {})", failure.message(), failure.value()));
}

StoreError io(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) return io(system->code());
  return StoreError::invalid_path(failure.what());
}

}  // namespace narv::graph
