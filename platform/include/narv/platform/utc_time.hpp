#pragma once
// The date-times of the system's own records (batches, history, share links, the list of
// ponds): RFC 3339 in UTC with "Z", a fraction of a second only when it is not zero, in 3, 6 or
// 9 digits, the fewest that are exact.
#include <chrono>
#include <string>
#include <string_view>

#include "narv/platform/civil_time.hpp"
#include "narv/platform/json.hpp"

namespace narv::platform {

// Any date of a four-digit year, to the nanosecond.
using UtcTime = civil::Instant;

UtcTime utc_now();

// "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.000000001Z".
std::string format_utc(UtcTime t);

// An RFC 3339 date-time with any offset ("Z", "+02:00"; "T", "t" or a space between date and
// time), converted to UTC; any four-digit year. Throws std::invalid_argument with the reason.
UtcTime parse_utc(std::string_view text);

// A JSON string holding such a date-time; anything else fails at the value.
UtcTime read_utc(const json::Node& n);

}  // namespace narv::platform
