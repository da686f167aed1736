#pragma once
// What a reader gave: "(readable)" or its failure text.
#include <functional>
#include <string>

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

}  // namespace narv::api::testing
