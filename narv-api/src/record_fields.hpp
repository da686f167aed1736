#pragma once
// Field readers for the `json::Record` tables of the service's records.
#include <functional>
#include <optional>

#include "narv/api/dates.hpp"
#include "narv/platform/json.hpp"

namespace narv::api::fields {

using Field = std::function<void(const json::Node&)>;

// Stores what `read` gives into `field`: `into(r.name, json::read_string)`.
template <class T, class F>
Field into(T& field, F read) {
  return [&field, read](const json::Node& n) { field = read(n); };
}

// For optional fields: null gives none, anything else is read by `read`.
template <class T, class F>
Field into_opt(std::optional<T>& field, F read) {
  return [&field, read](const json::Node& n) { field = json::read_optional(n, read); };
}

// A reader of an array whose items are read by `item`.
template <class F>
auto list_of(F item) {
  return [item](const json::Node& n) { return json::read_list(n, item); };
}

// The "results" list of a reply record named `name`.
template <class F>
auto read_results(const json::Node& n, std::string name, F item,
                  json::Record::Form form = json::Record::Form::ObjectOnly) {
  decltype(json::read_list(n, item)) results;
  json::Record(std::move(name)).required("results", into(results, list_of(item))).read(n, form);
  return results;
}

inline dates::Instant read_date(const json::Node& n) { return dates::iso(n); }
inline std::optional<dates::Instant> read_date_opt(const json::Node& n) { return dates::iso_opt(n); }

}  // namespace narv::api::fields
