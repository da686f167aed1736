#pragma once
// The document service's date-times: read leniently into a UTC instant (a text without an offset
// counts as UTC), written as RFC 3339 with three fraction digits and "Z".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/civil_time.hpp"
#include "narv/platform/json.hpp"

namespace narv::api::dates {

// A UTC instant to the nanosecond, for any date a four-digit year can write.
using Instant = platform::civil::Instant;

// None when the text cannot be read as a date-time.
std::optional<Instant> parse_date(std::string_view text);

// Reader of a required date-time field: a JSON string that parse_date reads; otherwise the
// failure "not an ISO 8601 date: {the string as received}".
Instant iso(const json::Node& n);
// Reader of an optional date-time field: null gives none, anything else is read as by `iso`.
std::optional<Instant> iso_opt(const json::Node& n);

// Writer: "2024-05-01T10:00:00.123Z"; digits below the millisecond are dropped.
std::string iso(Instant t);

}  // namespace narv::api::dates
