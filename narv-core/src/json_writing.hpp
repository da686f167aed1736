#pragma once
// Writing helpers shared by the records of this library.
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/core/record_json.hpp"
#include "narv/platform/json_values.hpp"

namespace narv::core {

using json::or_null;

// An array of the paths' texts; throws WriteError for a path that is not UTF-8.
inline json::Json path_list(const std::vector<std::filesystem::path>& paths) {
  auto out = json::Json::array();
  for (const auto& p : paths) out.push_back(path_text(p));
  return out;
}

}  // namespace narv::core
