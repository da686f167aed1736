/*
 * Checks the tokenizer on the tiny test model: encode() turns text into ids, tokens() turns them
 * back into readable pieces, and these are compared with expected strings. The fixture reads the
 * four files and builds one tokenizer for the whole suite, so its tests share it. They cover
 * cleaning, splitting and word pieces, the limit of 512 ids and the special ids. A separate test
 * builds tokenizers from unusable JSON and checks the reason they give.
 */
#include "narv/embed/tokenizer.hpp"

#include <gtest/gtest.h>

#include "tiny_model.hpp"

namespace narv::embed {
namespace {

// The leading :: is needed: inside narv::embed a plain `testing` means narv::embed::testing, where
// read_tiny lives.
class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order is that of TokenizerFiles' members, which are filled by position below.
    files_ = new std::string[4]{testing::read_tiny("tokenizer.json"), testing::read_tiny("config.json"),
                                testing::read_tiny("special_tokens_map.json"),
                                testing::read_tiny("tokenizer_config.json")};
    tokenizer_ = new Tokenizer(TokenizerFiles{files_[0], files_[1], files_[2], files_[3]});
  }
  static void TearDownTestSuite() {
    // The tokenizer goes before the texts it was made from, so they are there for its whole life.
    delete tokenizer_;
    delete[] files_;
  }

  // The pieces between [CLS] and [SEP], joined by blanks.
  static std::string pieces(std::string_view text) {
    auto tokens = tokenizer_->tokens(tokenizer_->encode(text));
    EXPECT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens.front(), "[CLS]");
    EXPECT_EQ(tokens.back(), "[SEP]");
    std::string out;
    // Skips the first and last token. Empty text encodes to [CLS] and [SEP] alone, so the loop
    // doesn't run and the result is "".
    for (std::size_t i = 1; i + 1 < tokens.size(); ++i) out += (out.empty() ? "" : " ") + tokens[i];
    return out;
  }

  static inline std::string* files_ = nullptr;
  static inline Tokenizer* tokenizer_ = nullptr;
};

TEST_F(TokenizerTest, Goldens) {
  // `pieces` leaves out the end tokens. In the row with "[sep] [Sep]", each is split into a
  // bracket, a word and a bracket, none of them known, which gives six [UNK].
  struct Case {
    const char* what;
    std::string text;
    std::string pieces;
  };
  // clang-format off
  const Case cases[] = {
      {"lower-casing", "Hello WORLD", "hello world"},
      {"accents stripped", "Café naïve", "cafe naive"},
      {"accent stripped before lower-casing", "\xC4\xB0", "i"},  // U+0130 dotted capital I
      {"each character lower-cased alone (no final sigma)", "ΟΔΟΣ", "οδο ##σ"},
      {"Chinese characters spaced", "中国人", "中 国 人"},
      {"Chinese beside Latin", "hello中国", "hello 中 国"},
      {"punctuation split", "hello,world!", "hello , world !"},
      {"ASCII symbols split as punctuation", "$fish", "$ fish"},
      {"word pieces", "unaffable", "un ##aff ##able"},
      {"a suffix piece", "searching rivers", "search ##ing river ##s"},
      {"a word that cannot be cut", "unaffz", "[UNK]"},
      {"an unknown word among known ones", "the blorp river", "the [UNK] river"},
      {"white space of every kind", " hello\tworld\r\n\u00A0fish\u2003water ", "hello world fish water"},
      {"control characters dropped, not split", "hel\x01lo wor\x7Fld", "hello world"},
      {"format characters dropped", "hel\u200Blo", "hello"},
      {"invalid UTF-8 dropped", "hello\xFF world", "hello world"},
      {"the longest word that is cut", std::string(100, 'x'), [] {
         // One x and 99 continuation pieces stand for the 100 letters. The next row has one letter
         // more and becomes a single [UNK].
         std::string s = "x";
         for (int i = 0; i < 99; ++i) s += " ##x";
         return s;
       }()},
      {"an over-long word", std::string(101, 'x'), "[UNK]"},
      {"an over-long word counts characters, not bytes", "the " + std::string(50, 'x') + "中", "the " + [] {
         // One x and 49 continuation pieces make the 50 letters; the Chinese character follows as
         // a word of its own.
         std::string s = "x";
         for (int i = 0; i < 49; ++i) s += " ##x";
         return s;
       }() + " 中"},
      {"special tokens written out", "fish[SEP]water [MASK]", "fish [SEP] water [MASK]"},
      {"special tokens are matched before lower-casing", "[sep] [Sep]", "[UNK] [UNK] [UNK] [UNK] [UNK] [UNK]"},
      {"nothing", "", ""},
      {"blanks only", "  \n ", ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.pieces) << c.what;
}

TEST_F(TokenizerTest, TruncatesAt512WithItsEndToken) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "fish ";
  // 600 words and two end tokens would be 602 ids, so 90 words are dropped and 510 stay.
  auto ids = tokenizer_->encode(text);
  ASSERT_EQ(ids.size(), 512u);
  auto tokens = tokenizer_->tokens(ids);
  EXPECT_EQ(tokens.front(), "[CLS]");
  // Index 510 is the last place before [SEP] at 511: the cut drops words, not the end token.
  EXPECT_EQ(tokens[510], "fish");
  EXPECT_EQ(tokens.back(), "[SEP]");
  EXPECT_EQ(tokenizer_->max_length(), 512u);

  // Exactly 510 words fit whole; a word cut into pieces is cut at the limit too.
  std::string fits;
  for (int i = 0; i < 510; ++i) fits += "fish ";
  EXPECT_EQ(tokenizer_->encode(fits).size(), 512u);
  // "unaffable" adds three pieces, 515 ids with the end tokens, and is cut back to 512.
  EXPECT_EQ(tokenizer_->encode(fits + "unaffable").size(), 512u);
}

TEST_F(TokenizerTest, SpecialIdsAndTypes) {
  // Goes from the id back to its text, so the test doesn't depend on the number the vocabulary
  // gives [PAD].
  EXPECT_EQ(tokenizer_->tokens({tokenizer_->pad_id()}), std::vector<std::string>{"[PAD]"});
  EXPECT_EQ(tokenizer_->type_id(), 0);
}

TEST(TokenizerFilesTest, UnusableFilesAreRefusedWithAReason) {
  // Empty objects are acceptable for these three files, so what is refused in each row is its
  // tokenizer.json.
  std::string config = "{}", special = "{}", tok_config = "{}";
  struct Case {
    std::string tokenizer_json;
    std::string reason;
  };
  // Without an unk_token, [UNK] is what the vocabulary must hold. The last row names "a", which is
  // there, so its normaliser is what gets it refused.
  const Case cases[] = {
      {"not json", "tokenizer.json is not JSON"},
      {R"({"model":{"type":"BPE","vocab":{"a":0}}})", "does not describe a WordPiece model"},
      {R"({"model":{"type":"WordPiece","vocab":{}}})", "holds no vocabulary"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", "the unknown-word token [UNK] is not in the vocabulary"},
      {R"({"model":{"type":"WordPiece","unk_token":"a","vocab":{"a":0}},"normalizer":{"type":"NFC"}})",
       "a normaliser other than BERT's"},
  };
  for (const auto& c : cases) {
    try {
      Tokenizer t(TokenizerFiles{c.tokenizer_json, config, special, tok_config});
      ADD_FAILURE() << c.reason;
    } catch (const TokenizerError& e) {
      // Looks for the reason inside the message, which may say more around it.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace narv::embed
