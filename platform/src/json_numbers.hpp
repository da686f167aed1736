#pragma once
#include <string>
#include <string_view>

namespace narv::json::detail {

// A finite double in its shortest round-trip digits, laid out as our peers write floats:
// "1.0", "0.001", "1234.5", "1e20", "1.5e-7".
std::string shortest_double(double v);

// A JSON number's text read as a correctly rounding reader reads it: the nearest double, a
// subnormal or a zero of the number's sign below the smallest one, and an infinity of its sign
// beyond the largest (which the reader refuses as out of range).
double read_double(std::string_view text);

}  // namespace narv::json::detail
