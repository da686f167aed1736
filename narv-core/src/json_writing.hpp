#pragma once
// Writing helpers shared by the records of this library.
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"

namespace narv::core {

// The written value, or null for none.
template <class T, class Write>
json::Json or_null(const std::optional<T>& value, Write&& write) {
  return value ? json::Json(std::forward<Write>(write)(*value)) : json::Json(nullptr);
}

template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace narv::core
