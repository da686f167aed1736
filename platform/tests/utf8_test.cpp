#include <gtest/gtest.h>

#include "narv/platform/utf8.hpp"

namespace narv::platform {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x90\x9F", "caf\xC3\xA9 \xF0\x9F\x90\x9F"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // a cut-off character is one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x90", r},
      {"\xC0\xAF", r + r},                   // overlong forms are two bad bytes
      {"\xED\xA0\x80", r + r + r},           // surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},   // past U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace narv::platform
