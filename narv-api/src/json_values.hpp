#pragma once
// Helpers for the records that we write.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"

namespace narv::api::fields {

// The value, or null for none.
template <class J = json::Json, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// An array of the items' own documents.
template <class J, class T>
J array_of(const std::vector<T>& items) {
  J out = J::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace narv::api::fields
