/*
 * Pins the Base64 codec to known pairs, to round trips of all byte values, and to the refusal of
 * any text the encoder would not itself produce.
 */
#include "narv/platform/base64.hpp"

#include <gtest/gtest.h>

using narv::platform::decode_base64_strict;
using narv::platform::encode_base64;

namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  for (const auto& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
        Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}, Case{std::string_view("\xFB\xFF\x00", 3), "+/8A"}}) {
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    EXPECT_EQ(decode_base64_strict(c.text), std::string(c.bytes)) << c.text;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The lengths 253 to 256 leave 1, 2, 0 and 1 bytes over after groups of three, so each padding
  // form is met.
  for (std::size_t cut = 253; cut <= 256; ++cut)
    EXPECT_EQ(decode_base64_strict(encode_base64(bytes.substr(0, cut))), bytes.substr(0, cut));
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  for (const char* text : {"Zg", "Zg=", "Zm8", "Zm9vY", "Zg==\n", "Zm9v\nYmFy", " Zm9v", "Zm9v ", "Zm 9v", "-_8A",
                           "+_8A", "Zg=a", "Z===", "====", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Zm8=\r\n"}) {
    EXPECT_EQ(decode_base64_strict(text), std::nullopt) << text;
  }
  // The explicit length carries the NUL into the decoder; eight characters is a multiple of four,
  // so length alone cannot cause the refusal.
  EXPECT_EQ(decode_base64_strict(std::string_view("Zm9v\0AAA", 8)), std::nullopt);
}

}  // namespace
