#pragma once
// What a reader gave: "(readable)" or its failure text.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"

namespace narv::api::testing {

inline std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(readable)";
}

// The failure of `Record::parse(body)`, or "(readable)".
template <class Parse>
std::string failure_of_body(Parse parse, const std::string& body) {
  return failure_of([&] { parse(body); });
}

// The record `record` (JSON text) with `key` set to `value` (JSON text), or removed when `value`
// is empty; written compactly, keys in their order.
inline std::string with(const std::string& record, const std::string& key, const std::string& value) {
  auto j = json::Json::parse(record);
  if (value.empty()) j.erase(key);
  else j[key] = json::Json::parse(value);
  return json::dump(j);
}

// The failure of a one-line body whose only record lacks `key`.
inline std::string missing(const std::string& body, const std::string& key) {
  return "missing field `" + key + "` at line 1 column " + std::to_string(body.size());
}

}  // namespace narv::api::testing
