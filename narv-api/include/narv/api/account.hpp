#pragma once
// The signed-in account as the service describes it.
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/json.hpp"

namespace narv::api {

struct Account {
  bool is_anonymous = false;
  std::optional<std::string> email;
  bool operator==(const Account&) const = default;
};

// {"isAnonymous": bool (required), "email": text or null}; other keys are skipped.
Account read_account(const json::Node& n);
Account read_account(std::string_view body);  // the whole body; throws json::Error
json::Json to_json(const Account& account);   // {"isAnonymous", "email"}, email null when none

}  // namespace narv::api
