/*
 * Finds the first date in free text and returns it as year-month-day text. The text is cut into
 * tokens, and from each position iso_day tries one all-digit token such as 3/4/2024, then day
 * month year, then month day year. The readers in `dates` each judge one token, and dates::valid
 * checks the calendar and formats the result. The locale variables of the environment matter only
 * when an all-digit date does not begin with a four-digit year.
 */
#include "narv/graph/dates.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "narv/platform/civil_time.hpp"
#include "narv/platform/utf8.hpp"
#include "unicode.hpp"

namespace narv::graph {
namespace dates {
namespace {

constexpr std::array<std::string_view, 12> month_names{"january",   "february", "march",    "april",
                                                       "may",       "june",     "july",     "august",
                                                       "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 4> day_suffixes{"st", "nd", "rd", "th"};
constexpr std::array<std::string_view, 3> month_first_locales{"en_US", "en_PH", "en_CA"};

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An optional sign, then ASCII digits; none when the value does not fit T.
template <class T>
std::optional<T> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // An unsigned T refuses any minus sign, so "-0" gives none as well.
    if (negative && !std::is_signed_v<T>) return std::nullopt;
    s.remove_prefix(1);
  }
  // The digits are checked after one sign has been removed, so a lone sign or a doubled one is
  // refused here.
  if (!all_ascii_digits(s)) return std::nullopt;
  // Parse the magnitude wide enough for either sign, then check the range of T.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: for std::int32_t, -2147483648
    // passes although its magnitude is max() + 1.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) return std::nullopt;
    return static_cast<T>(-static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

// Takes the first of the three variables that is set, not empty and valid UTF-8; one that fails
// any of these checks passes the choice to the next. Empty when none qualifies.
std::string_view locale_value() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value && platform::utf8::is_valid(value)) return value;
  }
  return {};
}

}  // namespace

// Splits "3rd" into "3" and "rd", ignoring the case of the suffix. The suffix is not matched
// against the number, so "3th" is also 3.
std::optional<std::uint32_t> day(std::string_view token) {
  // The suffix is the longest run of alphabetic characters at the end.
  std::size_t suffix_start = token.size();
  while (suffix_start > 0) {
    std::size_t before = suffix_start;
    if (!unicode::is_alphabetic(platform::utf8::previous_code_point(token, before))) break;
    suffix_start = before;
  }
  const auto suffix = token.substr(suffix_start);
  if (!suffix.empty()) {
    const auto lowered = platform::utf8::lower(suffix);
    if (std::find(day_suffixes.begin(), day_suffixes.end(), lowered) == day_suffixes.end()) return std::nullopt;
  }
  auto number = token.substr(0, suffix_start);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  // parse_integer would itself accept a sign, so this check is what refuses "++3" once the first
  // plus has gone. It also refuses a bare suffix such as "th", where no number is left.
  if (!all_ascii_digits(number)) return std::nullopt;
  auto value = parse_integer<std::uint32_t>(number);
  if (!value || *value < 1 || *value > 31) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> month(std::string_view token) {
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  const auto lowered = platform::utf8::lower(token);
  // Three letters are enough to tell all the month names apart; with two, "ma" would match March
  // before May.
  if (platform::utf8::length(lowered) < 3) return std::nullopt;
  // The token has to be a prefix of the name, so "sept" gives 9. A token longer than the name
  // never equals the cut name, so "marchx" is refused.
  for (std::size_t i = 0; i < month_names.size(); ++i)
    if (month_names[i].substr(0, lowered.size()) == lowered) return static_cast<std::uint32_t>(i + 1);
  return std::nullopt;
}

std::optional<std::int32_t> year(std::string_view token) {
  if (token.size() != 2 && token.size() != 4) return std::nullopt;
  auto value = parse_integer<std::int32_t>(token);
  if (!value) return std::nullopt;
  // Two-character years belong to the 2000s: "24" becomes 2024 and "99" becomes 2099.
  return token.size() == 2 ? 2000 + *value : *value;
}

std::optional<std::string> valid(std::int32_t y, std::uint32_t m, std::uint32_t d) {
  if (!platform::civil::is_valid_date(y, m, d)) return std::nullopt;
  if (y >= 0 && y <= 9999) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  // The width of five includes the sign, so year -5 is written as "-0005" and year 12345 as
  // "+12345".
  return fmt::format("{:+05}-{:02}-{:02}", y, m, d);
}

// Compares prefixes, so "en_US.UTF-8" counts as en_US. With no usable locale the answer is false,
// meaning day first.
bool month_first() {
  const auto value = locale_value();
  for (auto prefix : month_first_locales)
    if (value.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace dates

namespace {

std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Brackets are removed only at the ends of a piece, and pieces left empty are dropped, so ", "
  // between two words makes no token of its own.
  auto push = [&](std::string_view piece) {
    while (!piece.empty() && (piece.front() == '(' || piece.front() == ')')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '(' || piece.back() == ')')) piece.remove_suffix(1);
    if (!piece.empty()) tokens.push_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    // next_code_point moves `at` past the character, so the start of the separator is kept here:
    // the piece ends before it and the next one begins after it, even when a white space takes
    // several bytes.
    const std::size_t here = at;
    const char32_t c = platform::utf8::next_code_point(text, at);
    if (c == U',' || platform::utf8::is_white_space(c)) {
      push(text.substr(start, here - start));
      start = at;
    }
  }
  push(text.substr(start));
  return tokens;
}

std::vector<std::string_view> numeric_parts(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is pushed too. Empty parts are kept, which
  // lets is_numeric_date refuse "1//2".
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '-' || token[i] == '/' || token[i] == '.') {
      parts.push_back(token.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_numeric_date(const std::vector<std::string_view>& parts) {
  if (parts.size() != 3) return false;
  for (auto p : parts)
    if (!dates::all_ascii_digits(p)) return false;
  return true;
}

std::optional<std::string> numeric_day(const std::vector<std::string_view>& parts) {
  std::array<std::uint32_t, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = dates::parse_integer<std::uint32_t>(parts[i]);
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  // A four-digit first part fixes the order as year, month, day, whatever the locale.
  if (parts[0].size() == 4) return dates::valid(static_cast<std::int32_t>(values[0]), values[1], values[2]);
  const auto y = dates::year(parts[2]);
  if (!y) return std::nullopt;
  const bool month_first = dates::month_first();
  const std::uint32_t first_month = month_first ? values[0] : values[1];
  const std::uint32_t first_day = month_first ? values[1] : values[0];
  // The locale's order is tried first and the swapped one second: under en_US, 25/12/2024 has no
  // month 25, so it is read as 2024-12-25.
  if (auto d = dates::valid(*y, first_month, first_day)) return d;
  return dates::valid(*y, first_day, first_month);
}

}  // namespace

std::optional<std::string> iso_day(std::string_view text) {
  const auto tokens = tokens_of(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto parts = numeric_parts(tokens[i]);
    // The first token shaped like a numeric date settles the answer: if it is no real date the
    // result is none, and later tokens are not tried.
    if (is_numeric_date(parts)) return numeric_day(parts);
    if (i + 2 < tokens.size()) {
      if (auto d = dates::day(tokens[i]); d) {
        auto m = dates::month(tokens[i + 1]);
        auto y = dates::year(tokens[i + 2]);
        // Three tokens that read as a date also end the search, so "31 February 2024" gives none.
        if (m && y) return dates::valid(*y, *m, *d);
      }
      if (auto m = dates::month(tokens[i]); m) {
        auto d = dates::day(tokens[i + 1]);
        auto y = dates::year(tokens[i + 2]);
        if (d && y) return dates::valid(*y, *m, *d);
      }
    }
  }
  return std::nullopt;
}

}  // namespace narv::graph
