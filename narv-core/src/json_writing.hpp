#pragma once
// Writing helpers shared by the records of this library.
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/core/record_json.hpp"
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

// An array of the paths' texts; throws WriteError for a path that is not UTF-8.
inline json::Json path_list(const std::vector<std::filesystem::path>& paths) {
  auto out = json::Json::array();
  for (const auto& p : paths) out.push_back(path_text(p));
  return out;
}

}  // namespace narv::core
