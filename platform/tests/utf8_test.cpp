#include "narv/platform/utf8.hpp"

#include <gtest/gtest.h>

namespace narv::platform::utf8 {
namespace {

TEST(Utf8, TellsWellFormedSequencesFromIllFormedOnes) {
  EXPECT_FALSE(is_valid("\xc3"));
  EXPECT_TRUE(is_valid("é😀"));
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  for (const auto& c : {Case{"a", 1}, Case{"\xc3\xa9", 2}, Case{"\xe2\x82\xac", 3}, Case{"\xf0\x9f\x98\x80", 4},
                        Case{"\x80", 0}, Case{"\xc0\xaf", 0}, Case{"\xe0\x80\xaf", 0}, Case{"\xed\xa0\x80", 0},
                        Case{"\xf4\x90\x80\x80", 0}, Case{"\xe2\x82", 0}, Case{"\xe2\x28\xa1", 0}}) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(sequence_length(c.text, 0), c.length);
    EXPECT_EQ(is_valid(c.text), c.length > 0);
  }
}

TEST(Utf8, LossyReadingReplacesEachIllFormedPart) {
  EXPECT_EQ(lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy(std::string_view("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(lossy("a\xff"
                  "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(lossy("\xe2\x82"
                  "x"),
            "\xef\xbf\xbd"
            "x");                                                            // a cut sequence is one part
  EXPECT_EQ(lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate is three
}

TEST(Utf8, CodePointsBothWays) {
  const std::string text = "a\xc3\xa9\xff\xf0\x9f\x98\x80";
  std::u32string forward;
  for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) { forward += c; });
  EXPECT_EQ(forward, U"a\u00e9\ufffd\U0001F600");
  EXPECT_EQ(length(text), 4u);
  std::size_t at = text.size();
  EXPECT_EQ(previous_code_point(text, at), U'\U0001F600');
  EXPECT_EQ(at, 4u);
  std::string written;
  for (char32_t c : forward) append(written, c);
  EXPECT_EQ(written, lossy(text));
}

TEST(Utf8, CutsATextAfterSoManyCharacters) {
  struct Case {
    std::string_view text;
    std::size_t characters;
    std::string_view cut;
  };
  for (const auto& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc\u2026"}, Case{"é😀é😀", 2, "é😀\u2026"},
                        Case{"", 0, ""}, Case{"a", 0, "\u2026"}}) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(cut(c.text, c.characters), c.cut);
  }
}

TEST(Utf8, WhiteSpaceAndLowerCaseByUnicodesTables) {
  EXPECT_EQ(trim_white_space("\u3000\t a b\u00a0\u2029"), "a b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");  // an invalid byte is no space
  EXPECT_EQ(trim_white_space("\u2028 \u0085"), "");
  EXPECT_FALSE(is_white_space(U'\u200b'));  // zero width space is not White_Space
  EXPECT_EQ(lower("ABC def"), "abc def");
  EXPECT_EQ(lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");  // full mapping, no Turkish rule
  EXPECT_EQ(lower("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace narv::platform::utf8
