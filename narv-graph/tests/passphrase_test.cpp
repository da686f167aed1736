/*
 * Checks passphrase hashing against itself and against libargon2. Strings from hash_passphrase
 * must have the expected shape and match their own passphrase but not a near miss, and strings
 * made by either implementation must be accepted by the other. Since hash_passphrase gives a new
 * string at each call, the exact comparison goes through detail::hash_with_salt with a fixed salt.
 * The rest covers strings that don't parse, which give false, and wiping a secret.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <vector>

#include "internal/passphrase_hash.hpp"
#include "narv/graph/passphrase.hpp"

namespace narv::graph {
namespace {

TEST(Passphrase, HashIsArgon2idWithTheFixedParametersAndAFreshSalt) {
  auto first = hash_passphrase("correct horse");
  auto second = hash_passphrase("correct horse");
  // 16 bytes of salt and 32 of hash are 22 and 43 characters of unpadded Base64.
  const std::regex form(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  // regex_match needs the whole string to fit, so Base64 padding or a longer salt would fail here.
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, second);
  for (const auto& phc : {first, second}) {
    EXPECT_TRUE(passphrase_matches(phc, "correct horse"));
    EXPECT_FALSE(passphrase_matches(phc, "correct horsE"));
    EXPECT_FALSE(passphrase_matches(phc, ""));
  }
}

TEST(Passphrase, AgreesWithTheReferenceArgon2Library) {
  const std::string passphrase = "p\xC3\xA4ssphrase with \xE2\x82\xAC";
  const std::array<std::uint8_t, 16> salt{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};

  // Ours, checked and remade by libargon2.
  auto ours = detail::hash_with_salt(passphrase, salt);
  EXPECT_EQ(argon2id_verify(ours.c_str(), passphrase.data(), passphrase.size()), ARGON2_OK);
  std::array<char, 128> reference{};
  // libargon2 takes the passes before the memory, so 2, 19456 here is t=2, m=19456 in the string.
  // The result has 97 characters and a closing null, which fits the 128 bytes.
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, passphrase.data(), passphrase.size(), salt.data(), salt.size(), 32,
                                  reference.data(), reference.size()),
            ARGON2_OK);
  EXPECT_EQ(ours, std::string(reference.data()));

  // libargon2's, with other costs and a longer salt, verified by ours with the string's own parameters.
  const std::string other_salt = "a salt of twenty-four b";
  std::array<char, 160> theirs{};
  ASSERT_EQ(argon2id_hash_encoded(3, 8192, 1, passphrase.data(), passphrase.size(), other_salt.data(),
                                  other_salt.size(), 32, theirs.data(), theirs.size()),
            ARGON2_OK);
  EXPECT_TRUE(passphrase_matches(theirs.data(), passphrase));
  EXPECT_FALSE(passphrase_matches(theirs.data(), "passphrase"));
}

TEST(Passphrase, StringsThatDoNotParseNeverMatch) {
  for (const std::string& bad : std::vector<std::string>{"", "hunter2", "$argon2id$v=19$m=19456,t=2,p=1$",
                                                         "$argon2id$v=19$m=19456,t=2,p=1$!!$!!",
                                                         "$scrypt$ln=4,r=8,p=1$c2FsdA$aGFzaA", std::string(300, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(passphrase_matches(bad, ""));
    // One of the strings is "hunter2" itself, so a fallback to comparing plain text would show up
    // here, as it would above for the empty string.
    EXPECT_FALSE(passphrase_matches(bad, "hunter2"));
  }
}

TEST(Passphrase, WipeClearsTheBuffer) {
  std::string secret = "hunter2";
  // Taken before the wipe, because the string is empty afterwards and its own size no longer
  // reaches the seven old letters.
  const char* data = secret.data();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace narv::graph
