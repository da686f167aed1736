#pragma once
// Input/output failures around pond files and exports, reported as the database layer's
// invalid-path error: "Invalid path: {the system's text} (os error {number})".
#include <system_error>

#include "narv/graph/store_error.hpp"

namespace narv::graph {

StoreError io(const std::error_code& failure);
// From a caught exception: a std::system_error gives its code, anything else its text.
StoreError io(const std::exception& failure);

}  // namespace narv::graph
