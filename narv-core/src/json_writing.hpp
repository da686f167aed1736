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

// An array of the paths' texts, each written by `text` (path_text by default: a path that is not
// UTF-8 throws WriteError; shown_path replaces its invalid bytes).
inline json::Json path_list(const std::vector<std::filesystem::path>& paths,
                            std::string (*text)(const std::filesystem::path&) = path_text) {
  auto out = json::Json::array();
  for (const auto& p : paths) out.push_back(text(p));
  return out;
}

}  // namespace narv::core
