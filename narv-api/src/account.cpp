/*
 * Reads the account reply from a JSON node or a whole body, and writes an account back under the
 * same two keys.
 */
#include "narv/api/account.hpp"

#include <nlohmann/json.hpp>

namespace narv::api {

Account read_account(const json::Node& n) {
  Account account;
  json::Record("struct Account")
      .required("isAnonymous", [&](const json::Node& v) { account.is_anonymous = json::read_bool(v); })
      .optional("email", [&](const json::Node& v) { account.email = json::read_optional(v, json::read_string); })
      .read(n);
  return account;
}

Account read_account(std::string_view body) {
  return json::read_document(body, [](const json::Node& n) { return read_account(n); });
}

json::Json to_json(const Account& account) {
  json::Json out = json::Json::object();
  out["isAnonymous"] = account.is_anonymous;
  // An absent email is written as null, so the object has both keys in either case.
  out["email"] = account.email ? json::Json(*account.email) : json::Json(nullptr);
  return out;
}

}  // namespace narv::api
