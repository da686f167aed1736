/*
 * Checks that option values are read from their exact JSON strings and written back unchanged, and
 * that near misses are refused with the list of allowed values. A table pairs the strings of each
 * kind with a type-erased function, so one loop serves enums of different types. Failures are
 * compared as whole text, column included, so a change of wording or position in the reader shows
 * up here.
 */
#include "narv/api/options.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using narv::api::testing::failure_of;

namespace {

struct Kind {
  std::vector<std::string_view> values;
  std::function<std::string_view(const json::Node&)> read_and_write;  // reads, then writes back
  std::string expected;                                               // the list named in a reading failure
};

// E is deduced from the reader passed in and then selects the to_string overload. If the reader
// throws, nothing is written and the failure reaches failure_of unchanged.
template <class E>
std::function<std::string_view(const json::Node&)> round_trip(E (*read)(const json::Node&)) {
  return [read](const json::Node& n) { return to_string(read(n)); };
}

TEST(OptionKinds, ReadAndWriteTheirExactStrings) {
  const std::vector<Kind> kinds = {
      {{"short", "medium", "long"}, round_trip(read_summary_length), "expected one of `short`, `medium`, `long`"},
      {{"common_pii", "personal_identifiers", "financial", "government_ids", "online_identifiers"},
       round_trip(read_pii_group),
       "expected one of `common_pii`, `personal_identifiers`, `financial`, `government_ids`, `online_identifiers`"},
      {{"bleep", "mute"}, round_trip(read_audio_mode), "expected `bleep` or `mute`"},
      {{"solid", "pixelate"}, round_trip(read_image_style), "expected `solid` or `pixelate`"},
  };
  for (const auto& kind : kinds) {
    for (auto value : kind.values) {
      EXPECT_EQ(kind.read_and_write(json::parse("\"" + std::string(value) + "\"")), value);
      // Another case, a hyphen for the underscore, or white space is another value.
      std::string capital(value);
      // Subtracting 32 capitalises an ASCII lower-case letter, `s` (115) to `S` (83), so a value
      // added to the table must begin with one.
      capital[0] = static_cast<char>(capital[0] - 32);
      std::string hyphen(value);
      for (char& c : hyphen) c = c == '_' ? '-' : c;
      // The added space keeps the second string wrong even where there is no underscore to
      // replace, as in `mute`. The expected column is that of the closing quote: `"Short"` is 7
      // bytes with its quotes, so column 7.
      for (const auto& wrong : {capital, hyphen + " ", " " + std::string(value)}) {
        const std::string text = "\"" + wrong + "\"";
        EXPECT_EQ(
            failure_of([&] { kind.read_and_write(json::parse(text)); }),
            "unknown variant `" + wrong + "`, " + kind.expected + " at line 1 column " + std::to_string(text.size()));
      }
    }
    // A value that is not a string gets a shorter message, without the list of the kind.
    EXPECT_EQ(failure_of([&] { kind.read_and_write(json::parse("1")); }), "expected value at line 1 column 1");
  }
  // Declared order is the written order.
  EXPECT_EQ(to_string(SummaryLength::Medium), "medium");
  EXPECT_EQ(to_string(PiiGroup::CommonPii), "common_pii");
  EXPECT_EQ(to_string(PiiGroup::OnlineIdentifiers), "online_identifiers");
  EXPECT_EQ(to_string(AudioMode::Mute), "mute");
  EXPECT_EQ(to_string(ImageStyle::Pixelate), "pixelate");
}

}  // namespace
