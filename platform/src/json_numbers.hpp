#pragma once
#include <string>

namespace narv::json::detail {

// A finite double in its shortest round-trip digits, laid out as our peers write floats:
// "1.0", "0.001", "1234.5", "1e20", "1.5e-7".
std::string shortest_double(double v);

}  // namespace narv::json::detail
