/*
 * Builds an answer of 130,001 bytes in 131 pieces, and checks that an over-long answer came back
 * shortened to whole characters plus the cut notice.
 */
#include "narv/testing/long_answer.hpp"

#include <gtest/gtest.h>

#include "narv/core/chat_answer.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::testing {

std::vector<std::string> answer_past_the_bound() {
  std::string letters;
  for (int i = 0; i < 500; ++i) letters += "\xc3\xa9";
  // One leading byte puts the two-byte letters at odd offsets, so an even bound falls inside a
  // letter.
  std::vector<std::string> pieces = {"x"};
  for (int i = 0; i < 130; ++i) pieces.push_back(letters);
  return pieces;
}

void expect_cut_at_the_bound(const std::string& answer) {
  const std::string cut = core::chat::kAnswerCut;
  // Stops here on a short answer, before the unsigned subtractions below could wrap.
  ASSERT_GT(answer.size(), cut.size());
  EXPECT_EQ(answer.substr(answer.size() - cut.size()), cut);
  const std::string kept = answer.substr(0, answer.size() - cut.size());
  EXPECT_EQ(kept.size(), core::chat::kAnswerBytes - 1);  // the character across the bound goes whole
  EXPECT_TRUE(platform::utf8::is_valid(kept));
}

}  // namespace narv::testing
