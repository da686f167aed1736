// Writers for Json (declared key order) and SortedJson (byte-sorted keys), compact or pretty.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_numbers.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::json {

namespace detail {

// Lays out the shortest digits that read back as the same double. The value must be finite:
// to_chars writes infinities and NaN without an exponent, and the parsing below relies on finding
// the 'e'. Zero gives "0.0" and negative zero "-0.0".
std::string shortest_double(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.234e+05"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // digits × 10^k with k = exponent - (length - 1); kk is where the decimal point falls.
  int length = static_cast<int>(digits.size());
  int k = exponent - (length - 1);
  // This equals exponent + 1: 1234.5 comes as 1.2345e+03, so digits is "12345", k is -1, kk is 4,
  // and the point falls after "1234".
  int kk = length + k;
  std::string out;
  // Whole numbers up to 16 digits get a trailing ".0", so they still read as floats: 1e15 has kk
  // 16 and is written out in full, while 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values are padded with -kk zeros: 0.00012 has kk -3 and gives "0." + "000" + "12". At
    // kk -5 the exponent form takes over, so 0.000001 becomes "1e-6".
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

}  // namespace detail

namespace {

void write_string(std::string& out, std::string_view s) {
  // Checked before anything is appended, so a throw leaves `out` as this call found it.
  if (!platform::utf8::is_valid(s)) throw std::runtime_error("a JSON string holds invalid UTF-8");
  out += '"';
  // Runs that need no escape go in whole: a batch's long texts are almost all such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped; as
    // unsigned they pass through as plain UTF-8.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    // The next run starts after the escaped byte: for a"b, "a" is flushed at index 1, run becomes
    // 2, and the final append adds "b".
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of the value. A negative
// indent means compact output.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(d * indent), ' ');
  };
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case T::number_float: {
      double d = v.template get<double>();
      // JSON has no form for NaN or infinities.
      out += std::isfinite(d) ? detail::shortest_double(d) : "null";
      return;
    }
    case T::string: write_string(out, v.template get_ref<const std::string&>()); return;
    case T::binary: throw std::runtime_error("binary values cannot be written as JSON");
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, indent, depth + 1);
      }
      // Back at the container's own depth, so the closing bracket lines up with the line that
      // opened it.
      newline(depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump_with(const J& v, int indent) {
  // Built locally, so a throw midway hands no partial text to the caller.
  std::string out;
  write(out, v, indent, 0);
  return out;
}

}  // namespace

std::string dump(const Json& value) { return dump_with(value, -1); }
std::string dump(const SortedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const SortedJson& value) { return dump_with(value, 2); }
// Adds the surrounding quotes too, and throws on invalid UTF-8.
void append_string(std::string& out, std::string_view text) { write_string(out, text); }

}  // namespace narv::json
