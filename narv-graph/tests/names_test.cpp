#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "narv/graph/names.hpp"
#include "similarity.hpp"

namespace narv::graph {
namespace {

struct NormalisedCase {
  const char* name;
  const char* kind;
  const char* expected;
};

TEST(Normalised, GivesTheCanonicalNameOfEachKind) {
  const NormalisedCase cases[] = {
      {"Dr. José García", "Person", "jose garcia"},
      {"Mr Dr Smith", "Person", "smith"},
      {"O'Brien", "Person", "o brien"},
      {"The", "Topic", "the"},
      {"Acme Holdings Co., Ltd.", "Organization", "acme holdings"},
      {"Company", "Organization", "company"},
      {"Acme Ltd", "Person", "acme ltd"},
      {"5 March 2024", "Date", "2024-03-05"},
      {"Spring 2024", "Date", "spring 2024"},
      {"\xEF\xAC\x81nance", "Topic", "finance"},  // the fi ligature
      {"", "Person", ""},
      {"?!--", "Person", ""},
      {"  Jane   DOE  ", "Person", "jane doe"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "Topic", "abc"},  // full-width letters
      {"STRASSE", "Place", "strasse"},
      {"Jean-Luc", "Person", "jean luc"},
      {"Acme Ltd", "organization", "acme ltd"},  // kinds compare exactly
      {"Ltd Inc", "Organization", "ltd"},
      {"5 March 2024", "Topic", "5 march 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.name, c.kind), c.expected) << c.name << " as " << c.kind;
}

TEST(Folded, DropsMarksAndDecomposesCompatibilityForms) {
  EXPECT_EQ(folded("Çà\xE2\x84\xA2"), "CaTM");  // Ç à ™
  EXPECT_EQ(folded("Zoë"), "Zoe");
}

TEST(JaroWinkler, GivesTheExactValues) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"martha", "marhta", 0.9611111111111111},
      {"jonathan", "jonathon", 0.95},
      {"abcxyz", "abcpqr", 0.7666666666666666},
      {"", "", 0.0},
      {"abc", "", 0.0},
      {"abc", "xyz", 0.0},
      {"same", "same", 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(jaro_winkler(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(JaroWinkler, CountsGraphemeClustersNotBytes) {
  // e + combining acute is one cluster; so is a flag made of two regional indicators.
  EXPECT_EQ(jaro_winkler("e\xCC\x81", "\xC3\xA9"), 0.0);
  EXPECT_EQ(jaro_winkler("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x"), 1.0);
  // With clusters, "é" vs "e" differ in one of four positions: the same as a plain letter.
  EXPECT_EQ(jaro_winkler("caf\xC3\xA9", "cafe"), jaro_winkler("cafx", "cafe"));
}

TEST(MightBeSame, FollowsWordsThenSpelling) {
  struct Case {
    const char* a;
    const char* b;
    const char* kind;
    bool expected;
  };
  // clang-format off
  const Case cases[] = {
      {"john smith", "smith", "Person", true},
      {"smith", "john smith", "Person", true},
      {"jo", "jo smith", "Person", false},
      {"jonathan", "jonathon", "Person", true},
      {"martha", "marhta", "Person", true},
      {"2024-03-05", "2024-03-06", "Date", false},
      {"100 eur", "100", "Amount", false},
      {"acme", "acme", "Organization", false},
      {"", "acme", "Organization", false},
      {"abcxyz", "abcpqr", "Topic", false},
      {"anna", "anne", "Person", false},  // under five clusters: words only
      {"jon smith", "john smith", "Person", true},
      {"smith jones", "jones smith", "Person", true},  // equal word sets
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(might_be_same(c.a, c.b, c.kind), c.expected) << c.a << " / " << c.b;
}

// The cache serves many comparisons from prepared names and must answer as a fresh test does.
TEST(NameCache, AnswersLikeTheFreshTest) {
  std::mt19937 random(7);
  const char* parts[] = {"jon", "john", "jonathan", "smith", "smyth", "anna",   "ann",   "garcía", "garcia", "li",
                         "de",  "la",   "cruz",     "o",     "brien", "obrien", "marie", "mary",   "müller", "muller"};
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    std::string name;
    const int words = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < words; ++w) {
      if (w) name += ' ';
      name += parts[random() % std::size(parts)];
    }
    names.push_back(name);
  }
  similarity::NameCache cache(64);  // small, so that it is emptied on the way too
  for (const auto& a : names)
    for (const auto& b : names) {
      ASSERT_EQ(cache.might_be_same(a, b, "Person"), might_be_same(a, b, "Person")) << a << " / " << b;
      ASSERT_EQ(cache.jaro_winkler(a, b), jaro_winkler(a, b)) << a << " / " << b;
    }
  // Stored names by id; ids are reused for other texts halfway, as after a reset.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto probe = cache.probe(names[i], "Person");
    for (std::size_t j = 0; j < names.size(); ++j) {
      const auto& other = names[(j + (i > names.size() / 2 ? 7 : 0)) % names.size()];
      ASSERT_EQ(probe.might_be_same(static_cast<std::int64_t>(j), other), might_be_same(names[i], other, "Person"))
          << names[i] << " / " << other;
    }
  }
}

// A pond with more names than the cache's capacity keeps them known from one addition to the
// next instead of reading them all again each time; what else it holds empties it once that is
// most of it.
TEST(NameCache, KeepsItsKindsNamesPastItsCapacity) {
  similarity::NameCache cache(100);
  cache.learn_kind("Person");
  for (std::int64_t id = 1; id <= 300; ++id) {
    cache.remember("Person", id, "jane number " + std::to_string(id));
    cache.make_room();
    ASSERT_TRUE(cache.knows_kind("Person")) << id;
  }
  for (int i = 0; i < 300 && cache.knows_kind("Person"); ++i)
    cache.might_be_same("free text " + std::to_string(i), "other text " + std::to_string(i), "Person");
  EXPECT_FALSE(cache.knows_kind("Person"));
  EXPECT_LE(cache.size(), 2u);  // the last pair's
}

// The names of a kind as a pass meets them, each compared with those before it: the kind's
// indexes give what comparing with every earlier name gives, having compared far fewer.
TEST(NameCache, FindsInAKindWhatComparingWithEveryNameFinds) {
  std::mt19937 random(11);
  const char* first[] = {"anna", "jon",  "john",  "jonathan", "marie", "mary", "olaf", "ingrid", "pedro", "li",
                         "ravi", "noor", "sofia", "sophia",   "erik",  "eric", "zoe",  "lukas",  "lucas", "mei"};
  const char* last[] = {"smith",   "smyth",  "garcia", "berg",       "bergstrom", "muller",
                        "mueller", "obrien", "okafor", "nakamura",   "kowalski",  "dubois",
                        "rossi",   "jensen", "hansen", "de la cruz", "van dijk"};
  // A name of one to three parts, with now and then a letter dropped, doubled or changed: pairs
  // of both rules, words and spelling.
  auto name = [&] {
    std::string n = first[random() % std::size(first)];
    if (random() % 4) n += std::string(" ") + last[random() % std::size(last)];
    if (random() % 5 == 0) n += std::string(" ") + last[random() % std::size(last)];
    if (random() % 3 == 0) {
      const auto at = random() % n.size();
      switch (random() % 3) {
        case 0: n.erase(at, 1); break;
        case 1: n.insert(at, 1, n[at]); break;
        default: n[at] = static_cast<char>('a' + random() % 26);
      }
    }
    if (random() % 10 == 0) n += " " + std::to_string(random() % 100);
    // Now and then a long one, whose word subsets are too many to look up one by one.
    if (random() % 50 == 0)
      for (int w = 0; w < 11; ++w) n += std::string(" ") + (w % 2 ? first : last)[random() % 17];
    return n;
  };
  similarity::NameCache cache, reference;  // the reference answers as the fresh test (above)
  cache.learn_kind("Person");
  std::vector<std::string> known;
  std::size_t compared = 0, proposals = 0;
  for (std::int64_t id = 1; id <= 3000; ++id) {
    const auto n = name();
    std::vector<std::pair<std::string, std::int64_t>> expected;
    for (std::size_t i = 0; i < known.size(); ++i)
      if (reference.might_be_same(n, known[i], "Person"))
        expected.emplace_back(known[i], static_cast<std::int64_t>(i + 1));
    std::sort(expected.begin(), expected.end());
    std::vector<std::int64_t> ids;
    for (const auto& e : expected) ids.push_back(e.second);
    ASSERT_EQ(cache.similar_in_kind("Person", n), ids) << n;
    compared += cache.compared();
    proposals += ids.size();
    cache.remember("Person", id, n);
    known.push_back(n);
  }
  EXPECT_GT(proposals, 3000u);
  // Comparing with every name before it would be 4,498,500 comparisons.
  EXPECT_LT(compared, 3000u * 2999u / 2 / 10);
}

}  // namespace
}  // namespace narv::graph
