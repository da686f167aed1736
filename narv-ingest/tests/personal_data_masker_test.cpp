/*
 * Checks that personal details in a text are replaced by their kind in brackets, such as [Phone],
 * and that people's names are replaced only when asked for. Tables of sentences go through two
 * maskers, one for each setting, while the digit check for cards and the list of patterns are also
 * tested directly. The last tests share one masker between threads and feed texts to a stream in
 * small parts. The stream is compared with mask() on the whole text, so its results are only as
 * right as the tables show mask() to be.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "narv/ingest/personal_data_masker.hpp"

using namespace narv::ingest;

namespace {

// Both results are written out even where they are equal, which pins down that masking names
// changes nothing else in that text.
struct Case {
  std::string text;
  std::string details;    // masked without names
  std::string and_names;  // masked with names
};

// One pair of maskers serves every row, so a result must not depend on the texts masked before it.
void check(const std::vector<Case>& cases) {
  const PersonalDataMasker details(false), names(true);
  for (const auto& c : cases) {
    EXPECT_EQ(details.mask(c.text), c.details) << c.text;
    EXPECT_EQ(names.mask(c.text), c.and_names) << c.text;
  }
}

}  // namespace

// Titles and greetings stay and only the name after them goes. The rows also fix what is no
// detail: a postcode in small letters, dates, a company's name, and two name words parted by a
// line break. An address takes the full stop after "Street" with it, while the one after an IBAN
// stays.
TEST(PersonalDataMasker, TheSentencesWithAndWithoutNames) {
  check({
      {"Dr John Smith called on 020 7946 0958 about 221b Baker Street, London NW1 6XE.",
       "Dr John Smith called on [Phone] about [Address], London [Postcode].",
       "Dr [Person] called on [Phone] about [Address], London [Postcode]."},
      {"SSN 123-45-6789 and sort code 12-34-56", "SSN [SSN] and sort code [SortCode]",
       "SSN [SSN] and sort code [SortCode]"},
      {"SW1A 1AA", "[Postcode]", "[Postcode]"},
      {"sw1a 1aa", "sw1a 1aa", "sw1a 1aa"},
      {"on 2024-03-03 and 12.03.2024", "on 2024-03-03 and 12.03.2024", "on 2024-03-03 and 12.03.2024"},
      {"Dear John Smith, thanks", "Dear John Smith, thanks", "Dear [Person], thanks"},
      {"Mr Smith met Emma Watson and Acme Ltd.", "Mr Smith met Emma Watson and Acme Ltd.",
       "Mr [Person] met [Person] and Acme Ltd."},
      {"John\nSmith", "John\nSmith", "John\nSmith"},
      {"mail ann.lee+x@example.co.uk now", "mail [Email] now", "mail [Email] now"},
      {"IBAN GB82 WEST 1234 5698 7654 32.", "IBAN [IBAN].", "IBAN [IBAN]."},
      {"NI QQ 12 34 56 C ok", "NI [NationalInsurance] ok", "NI [NationalInsurance] ok"},
      {"call +44 (20) 7946-0958!", "call [Phone]!", "call [Phone]!"},
      {"10 Downing Street.", "[Address]", "[Address]"},
      {"nothing here", "nothing here", "nothing here"},
      {"", "", ""},
  });
}

// With 4111 1111 1111 1111 the Luhn sum is 30, a multiple of ten; a last digit of 2 makes it 31,
// and the text stays as it was, since sixteen digits are too many for a phone as well. A space or
// hyphen after the number is taken along when a letter follows, giving "[Card]and", but stays
// before a full stop.
TEST(PersonalDataMasker, CardNumbersPassTheLuhnCheck) {
  check({
      {"card 4111 1111 1111 1111 and more", "card [Card]and more", "card [Card]and more"},
      {"card 4111-1111-1111-1111-x", "card [Card]x", "card [Card]x"},
      {"card 4111 1111 1111 1111.", "card [Card].", "card [Card]."},
      {"card 4111 1111 1111 1111 .", "card [Card] .", "card [Card] ."},
      {"card 4111 1111 1111 1111", "card [Card]", "card [Card]"},
      {"card 4111 1111 1111 1112 and", "card 4111 1111 1111 1112 and", "card 4111 1111 1111 1112 and"},
  });
}

// Tries both bounds from either side. The run of 14 digits stays whole: masking its first 13 would
// leave one digit of it behind the bracket.
TEST(PersonalDataMasker, PhonesHoldNineToThirteenDigits) {
  check({
      {"tel 12 345 678", "tel 12 345 678", "tel 12 345 678"},                    // 8
      {"tel 12 345 6789", "tel [Phone]", "tel [Phone]"},                         // 9
      {"tel 12345 67890 123", "tel [Phone]", "tel [Phone]"},                     // 13
      {"tel 12345 67890 1234", "tel 12345 67890 1234", "tel 12345 67890 1234"},  // 14
  });
}

// Where two findings overlap, one is replaced over its full length and the other is dropped, so no
// bracket ends up inside another and no half of a detail is left over.
TEST(PersonalDataMasker, OverlapsFollowTheSpanOrderAndNeverLeaveAPartialReplacement) {
  check({
      // The e-mail address holds a phone-like number; the earlier, longer span wins whole.
      {"x 0201234567@corp.example.com y", "x [Email] y", "x [Email] y"},
      // A name inside an address stays inside the address.
      {"at 12 Dr Smith Road today", "at [Address] today", "at [Address] today"},
      // A phone span that starts inside the postcode is dropped.
      {"EC1A 1BB 0207 946 0958", "[Postcode] [Phone]", "[Postcode] [Phone]"},
  });
}

// The masker's output is well-formed even for ill-formed input, and details next to a bad byte are
// still found. The first literal is split after \xff because the D of "Dr" is a hex digit and
// would be read as part of the escape.
TEST(PersonalDataMasker, IllFormedTextIsReadWithReplacementCharacters) {
  const PersonalDataMasker names(true);
  EXPECT_EQ(names.mask("\xff"
                       "Dr John Smith \xc3 020 7946 0958"),
            "\uFFFD"
            "Dr [Person] \uFFFD [Phone]");
  // E9 opens a sequence of three bytes, but the text ends there: the cut sequence gives one
  // replacement character and isn't dropped.
  EXPECT_EQ(names.mask("caf\xe9"), "caf\uFFFD");
}

// Length and sum are separate conditions. 4222222222222 and the same number with one 2 less both
// sum to 40, yet the second fails for having 12 digits; likewise zeros sum to 0 and pass with 19
// digits but not with 20.
TEST(Luhn, ChecksThirteenToNineteenDigits) {
  struct Case {
    const char* text;
    bool passes;
  } cases[] = {
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1112", false},
      {"79927398713", false},   // passes the sum, but has 11 digits
      {"4222222222222", true},  // 13 digits
      {"422222222222", false},  // 12
      {"6011000990139424", true},
      {"3530111333300000", true},
      {"1234567812345670", true},
      {"1234567812345678", false},
      {"0000000000000000000", true},      // 19
      {"00000000000000000000", false},    // 20
      {"a4b1c1d1 1111 1111 1111", true},  // other characters are ignored
      {"٤١١١١١١١١١١١١١١١", false},        // only ASCII digits count
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(masking::luhn(c.text), c.passes) << c.text;
}

// An exact comparison, so adding, dropping or moving a pattern fails here. Person is not in the
// list: names are found by other means than these patterns.
TEST(MaskingPatterns, AreNineInTheirOrder) {
  std::vector<std::string> kinds;
  for (const auto& p : masking::patterns()) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"Email", "IBAN", "Card", "NationalInsurance", "SSN", "SortCode",
                                             "Postcode", "Phone", "Address"}));
}

TEST(PersonalDataMasker, SharedPatternsServeSeveralThreadsAtOnce) {
  const std::string text =
      "Dr John Smith, 221b Baker Street, London NW1 6XE, 020 7946 0958, ann@example.com, 4111 1111 1111 1111. ";
  std::string page;
  // The long page keeps each call busy for a while, so that the calls are likely to overlap.
  for (int i = 0; i < 200; ++i) page += text;
  const PersonalDataMasker masker(true);
  std::vector<std::string> got(6);
  {
    // The threads are joined where this block ends, so the results are complete before they are
    // compared below.
    std::vector<std::jthread> threads;
    // Each thread writes only its own element of got, which has its full size beforehand and never
    // moves its strings.
    for (auto& out : got) threads.emplace_back([&] { out = masker.mask(page); });
  }
  const std::string one = "Dr [Person], [Address], London [Postcode], [Phone], [Email], [Card]. ";
  std::string want;
  for (int i = 0; i < 200; ++i) want += one;
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// A text masked in parts of any size, as a stream of a long file's text, comes out exactly as
// the whole text masked at once: a detail cut between two parts is still found whole, one that
// a later part turns into another kind or into none is decided by the later part.
TEST(MaskStream, PartsOfAnySizeGiveTheMaskedWholeText) {
  // clang-format off
  const std::string fragments[] = {
      "Dr John Smith called ", "on 020 7946 0958 ", "about 221b Baker Street, London NW1 6XE. ", "SSN 123-45-6789 ",
      "sort code 12-34-56 ", "SW1A 1AA ", "Dear John Smith, thanks ", "Mr Smith met Emma Watson and Acme Ltd. ",
      "John\nSmith ", "mail ann.lee+x@example.co.uk now ", "IBAN GB82 WEST 1234 5698 7654 32. ",
      "NI QQ 12 34 56 C ok ", "call +44 (20) 7946-0958! ", "10 Downing Street. ", "card 4111 1111 1111 1111 ",
      "4111-1111-1111-1112 ", "x 0201234567@corp.example.com y ", "EC1A 1BB 0207 946 0958 ", "1", "2 ", "@", ".",
      "\xC3\xA9", "\xE4\xB8\xAD ", "\n\n", "Alice", " Martin", "caf\xC3\xA9 "};
  // clang-format on
  std::uint32_t seed = 7;
  // A small generator with a fixed seed gives the same texts on every run, so a failure can be
  // repeated. The unsigned product wraps by definition, and only the upper 16 bits are used.
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (const bool names : {false, true}) {
    const PersonalDataMasker masker(names);
    for (int round = 0; round < 60; ++round) {
      std::string text;
      // Joins 5 to 84 fragments. Those without a closing space, such as "1", "@" or "Alice", run
      // into their neighbours and form details that no fragment holds by itself.
      for (int k = 0, n = 5 + static_cast<int>(next() % 80); k < n; ++k)
        text += fragments[next() % std::size(fragments)];
      const auto whole = masker.mask(text);
      for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
        std::string out;
        MaskStream stream(masker, [&](std::string_view part) { out += part; });
        for (std::size_t at = 0; at < text.size();) {
          // The end moves on past continuation bytes, so a part never cuts a character: at size 1,
          // the two bytes of C3 A9 still go in together.
          std::size_t end = std::min(text.size(), at + size);
          while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
          stream.text(std::string_view(text).substr(at, end - at));
          at = end;
        }
        // Must come before the comparison: the stream can hold back text that later parts might
        // still change, and only the end settles it.
        stream.end();
        ASSERT_EQ(out, whole) << fmt::format("names {}, round {}, parts of {}: {}", names, round, size, text);
        EXPECT_LT(stream.held(), 1u);
      }
    }
  }
}
