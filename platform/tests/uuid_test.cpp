/*
 * Checks the parsing, writing and JSON reading of UUIDs against fixed texts, and random ids by
 * their shape and a round trip, since their value cannot be known beforehand.
 */
#include "narv/platform/uuid.hpp"

#include <gtest/gtest.h>

#include "narv/platform/json.hpp"

namespace narv::platform {
namespace {

TEST(Uuid, RandomIdsAreVersionFourAndWrittenLowerCaseHyphenated) {
  auto a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  auto text = a.hyphenated();
  // Stops here on a wrong length, before the fixed indexes are read: 14 is the version digit, 19
  // the variant digit, whose top bits 10 leave 8, 9, a or b.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
}

TEST(Uuid, ParsesEveryWrittenFormAndWritesOne) {
  const std::string lower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (std::string form :
       {lower, std::string("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), std::string("3f2504e04f8941d39a0c0305e82c3301"),
        std::string("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"),
        std::string("urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301")}) {
    SCOPED_TRACE(form);
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->hyphenated(), lower);
    EXPECT_EQ(id->hyphenated_upper(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  }
  // Near misses: braces are refused around the unhyphenated form, and the last text has 33 hex
  // digits, one over.
  for (std::string bad : {"", "../../etc/passwd", "3f2504e0-4f89-41d3-9a0c-0305e82c330",
                          "3f2504e0-4f89-41d3-9a0c-0305e82c33011", "3f2504e0_4f89_41d3_9a0c_0305e82c3301",
                          "{3f2504e04f8941d39a0c0305e82c3301}", "3f2504e0-4f89-41d3-9a0c-0305e82c330g",
                          "3f2504e0-4f89-41d3-9a0c-0305e82c3301/..", "0f8fad5bd9cb469fa16570867728950e0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::parse(bad));
  }
}

TEST(Uuid, ReadsAJsonStringOrFailsAtTheValue) {
  auto id = json::read_document(R"("3F2504E0-4F89-41D3-9A0C-0305E82C3301")", Uuid::read);
  EXPECT_EQ(id.hyphenated(), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  try {
    // In ["x"] the string opens at column 2 and closes at column 4, so the error expected below
    // points at its closing quote.
    json::read_document(R"(["x"])", [](const json::Node& n) { return json::read_list(n, Uuid::read); });
    ADD_FAILURE() << "accepted";
  } catch (const json::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid UUID `x` at line 1 column 4");
  }
}

}  // namespace
}  // namespace narv::platform
