#pragma once
// Small writing helpers over the full JSON header, for the .cpp files that build records.
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"

namespace narv::json {

// The written value, or null for none: our records write every key, absent values as null.
template <class T, class Write>
Json or_null(const std::optional<T>& value, Write&& write) {
  return value ? Json(std::forward<Write>(write)(*value)) : Json(nullptr);
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace narv::json
