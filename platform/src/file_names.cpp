/*
 * Puts a number into a file name, ahead of its extension.
 */
#include "narv/platform/file_names.hpp"

#include <fmt/format.h>

namespace narv::platform::file_names {

std::string numbered(std::string_view name, unsigned long n) {
  if (n <= 1) return std::string(name);
  auto dot = name.rfind('.');
  // A leading dot starts no extension: ".rc" with 2 becomes ".rc 2".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} {}", name, n);
  // "a.tar.gz" with 2 becomes "a.tar 2.gz".
  return fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace narv::platform::file_names
