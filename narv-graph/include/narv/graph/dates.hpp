#pragma once
// Calendar dates spelled in free text, given as ISO days ("2024-03-05"). Numeric dates such as
// 03/04/2024 are read month first in the locales that write them so (en_US, en_PH, en_CA, from
// LC_ALL, LC_TIME or LANG, read at every call), day first elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace narv::graph {

// The ISO day of the first group of tokens shaped like a date; none when there is none, or
// when that group is an impossible date (even if a valid one follows).
std::optional<std::string> iso_day(std::string_view text);

namespace dates {

// Readers of single tokens.
std::optional<std::uint32_t> day(std::string_view token);    // 5, 05, 5th, 21st, +3; 1 to 31
std::optional<std::uint32_t> month(std::string_view token);  // Jan, janu, Sept., SEPTEMBER
std::optional<std::int32_t> year(std::string_view token);    // 2024, or 24 for 2024

// The ISO day of a real proleptic Gregorian date, else none.
std::optional<std::string> valid(std::int32_t year, std::uint32_t month, std::uint32_t day);

// Whether the current locale variables read numeric dates month first.
bool month_first();

}  // namespace dates
}  // namespace narv::graph
