#include "narv/ingest/chunker.hpp"

#include <string>

#include <fmt/format.h>

#include "narv/platform/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace narv::ingest {
namespace {

using chunker::graphemes;
using chunker::tokens;

ParsedDocument doc(std::vector<std::string> pages) { return {"t", std::move(pages)}; }

TEST(ChunkerTokens, OnePerFourGraphemeClusters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
      "\xF0\x9F\x91\xA6";  // man ZWJ woman ZWJ girl ZWJ boy
  // clang-format off
  struct Case {
    std::string text;
    std::size_t clusters, tokens;
  } cases[] = {
      {"", 0, 1},
      {"abc", 3, 1},
      {"abcdefg", 7, 1},
      {"abcdefgh", 8, 2},
      {std::string(400, 'x'), 400, 100},
      {family, 1, 1},
      {family + family + family + family + family + family + family + family, 8, 2},
      {"e\xCC\x81" "e\xCC\x81", 2, 1},  // e + combining acute, twice
      {"a\r\nb", 3, 1},                 // CR LF is one cluster
      {"\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris", 11, 2},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graphemes(c.text), c.clusters);
    EXPECT_EQ(tokens(c.text), c.tokens);
  }
}

// The clusters ICU's iterator finds walking the whole text.
std::size_t reference_clusters(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  it->setText(icu::UnicodeString::fromUTF8(text));
  std::size_t n = 0;
  while (it->next() != icu::BreakIterator::DONE) ++n;
  return n;
}

TEST(ChunkerTokens, ClusterCountsMatchTheFullIteratorOnMixedText) {
  // clang-format off
  const std::string parts[] = {
      "a", " ", "\r", "\n", "\r\n", "\xC3\xA9",                       // é precomposed
      "\xCC\x81",                                                   // combining acute
      "\xE2\x80\x8D",                                               // zero-width joiner
      "\xF0\x9F\x91\xA8", "\xF0\x9F\x8F\xBD",                         // man, skin tone
      "\xF0\x9F\x87\xAB", "\xF0\x9F\x87\xB7",                         // regional indicators F, R
      "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8", "\xEA\xB0\x80",     // Hangul L, V, T, LV
      "\xD8\x80",                                                   // Arabic number sign (prepend)
      "\xE0\xA4\x95", "\xE0\xA5\x8D", "\xE0\xA4\xBF",                 // Devanagari ka, virama, vowel sign
      "\xE2\x80\x8B", "\xEF\xBF\xBD", "\xE2\x9D\xA4", "\xEF\xB8\x8F",     // ZWSP, U+FFFD, heart, VS16
  };
  // clang-format on
  std::uint32_t seed = 7;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = 1 + round % 12;
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245 + 12345;
      text += parts[(seed >> 16) % std::size(parts)];
    }
    ASSERT_EQ(graphemes(text), reference_clusters(text)) << testing::PrintToString(text);
  }
}

TEST(ChunkerParagraphs, SplitAtBlankLinesTrimmedAndNonEmpty) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"\n\n \n\n", {}},
      {"one", {"one"}},
      {"  one \n\n two\nlines  \n\n\n\nthree", {"one", "two\nlines", "three"}},
      {"a\n\n\nb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto parts = chunker::split_paragraphs(c.text);
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), c.expected) << c.text;
  }
}

TEST(ChunkerSplit, SentencesGroupedWithinTheBudget) {
  // Sentences of 40 clusters (10 tokens each) with a budget of 25 tokens: two to a group.
  std::string sentence = "Lorem ipsum dolor sit amet consectetur. ";  // 40 characters
  std::string paragraph;
  for (int i = 0; i < 5; ++i) paragraph += sentence;
  paragraph.pop_back();
  auto groups = chunker::split(paragraph, 25);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], sentence + sentence.substr(0, 39));
  EXPECT_EQ(groups[1], groups[0]);
  EXPECT_EQ(groups[2], sentence.substr(0, 39));
}

// Step 1 of the split as written: whole texts re-counted by the full iterator at every sentence.
std::vector<std::string> reference_groups(const std::string& paragraph, std::size_t budget) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  auto text = icu::UnicodeString::fromUTF8(paragraph);
  it->setText(text);
  std::vector<std::string> groups;
  std::string current;
  auto trimmed = [](const std::string& t) { return std::string(platform::utf8::trim_white_space(t)); };
  for (int32_t start = 0, end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string sentence;
    text.tempSubStringBetween(start, end).toUTF8String(sentence);
    if (!current.empty() && std::max<std::size_t>(1, reference_clusters(current + sentence) / 4) > budget) {
      groups.push_back(trimmed(current));
      current.clear();
    }
    current += sentence;
  }
  if (!current.empty()) groups.push_back(trimmed(current));
  return groups;
}

TEST(ChunkerSplit, GroupsMatchRecountingAtEverySentence) {
  // clang-format off
  const std::string parts[] = {"Word ", "e\xCC\x81t\xC3\xA9 ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ",
                               "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "a. ", "Done! ", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xBF. ",
                               "\xCC\x81", "Why? ", "\xE3\x80\x82"};
  // clang-format on
  std::uint32_t seed = 3;
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::string paragraph = "Start ";
    for (int k = 0; k < 60; ++k) {
      seed = seed * 1103515245 + 12345;
      paragraph += parts[(seed >> 16) % std::size(parts)];
    }
    paragraph += "end.";
    const std::size_t budget = 3 + round % 8;
    auto expected = reference_groups(paragraph, budget);
    // Only groups within twice the budget come back whole; the rest are cut further.
    bool all_whole = true;
    for (const auto& g : expected) all_whole = all_whole && tokens(g) <= 2 * budget;
    if (!all_whole) continue;
    auto groups = chunker::split(paragraph, budget);
    ASSERT_EQ(std::vector<std::string>(groups.begin(), groups.end()), expected) << paragraph;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

TEST(ChunkerSplit, ALongSingleSentenceIsCutOnlyPastTwiceTheBudget) {
  // 3000 characters: 750 tokens, under 2 x 400: one piece. 4000: runs of 1600 clusters.
  auto sentence = [](std::size_t n) {
    std::string s;
    while (s.size() + 6 < n) s += "lorem ";
    s.resize(n - 1, 'x');
    return s + ".";
  };
  auto three = sentence(3000);
  auto pieces = chunker::split(three, 400);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], three);

  auto four = sentence(4000);
  pieces = chunker::split(four, 400);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 1600u);
  EXPECT_EQ(pieces[1].size(), 1600u);
  EXPECT_EQ(pieces[2].size(), 800u);
  EXPECT_EQ(std::string(pieces[0]) + std::string(pieces[1]) + std::string(pieces[2]), four);

  // The same through the chunker: one passage of 750 tokens; three pieces of 400, 400, 200.
  Chunker chunker(400, true);
  auto one = chunker.chunks(doc({three}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].token_count, 750);
  auto cut = chunker.chunks(doc({four}));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].text, std::string(pieces[0]));
  EXPECT_EQ(cut[1].text, std::string(pieces[0]) + "\n\n" + std::string(pieces[1]));
  EXPECT_EQ(cut[2].text, std::string(pieces[1]) + "\n\n" + std::string(pieces[2]));
}

TEST(ChunkerSplit, HardCutCountsClustersNotBytes) {
  // 4 x budget clusters per run, each cluster here two code points (e + combining acute).
  std::string cluster = "e\xCC\x81";
  std::string text;
  for (int i = 0; i < 90; ++i) text += cluster;  // 90 clusters: 22 tokens, over 2 x 10
  auto pieces = chunker::split(text, 10);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(graphemes(pieces[0]), 40u);
  EXPECT_EQ(graphemes(pieces[1]), 40u);
  EXPECT_EQ(graphemes(pieces[2]), 10u);
}

// The passages of the pages given to a stream in parts of the given sizes, in turn (each moved
// on to the next character's start), with the page numbers a document of one page leaves out.
std::vector<graph::PondChunk> streamed(const Chunker& chunker, const std::vector<std::string>& pages,
                                       const std::vector<std::size_t>& sizes) {
  std::vector<graph::PondChunk> out;
  ChunkStream stream(chunker, [&](graph::PondChunk chunk) { out.push_back(std::move(chunk)); });
  std::size_t k = 0;
  for (const auto& page : pages) {
    stream.page();
    for (std::size_t at = 0; at < page.size();) {
      std::size_t end = std::min(page.size(), at + sizes[k++ % sizes.size()]);
      while (end < page.size() && (static_cast<unsigned char>(page[end]) & 0xC0) == 0x80) ++end;
      stream.text(std::string_view(page).substr(at, end - at));
      at = end;
    }
  }
  stream.finish();
  if (pages.size() <= 1)
    for (auto& chunk : out) chunk.page.reset();
  return out;
}

void expect_same(const std::vector<graph::PondChunk>& whole, const std::vector<graph::PondChunk>& parts,
                 const std::string& what) {
  ASSERT_EQ(parts.size(), whole.size()) << what;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(parts[i].text, whole[i].text) << "passage " << i << " of " << what;
    ASSERT_EQ(parts[i].page, whole[i].page) << i;
    ASSERT_EQ(parts[i].ord, whole[i].ord) << i;
    ASSERT_EQ(parts[i].token_count, whole[i].token_count) << i;
  }
}

// Text read in parts of any size is cut exactly as the whole text: over-long paragraphs cut at
// their sentences as they become certain, sentences over twice the budget cut into runs, blank
// lines and CR LF split across parts, sentence marks whose meaning waits on the text after them.
TEST(ChunkStream, PartsOfAnySizeGiveThePassagesOfTheWholeText) {
  // clang-format off
  const std::string parts[] = {
      "Word ", "word ", "Alice ", "e\xCC\x81t\xC3\xA9 ", "a. ", "B. ", "Done! ", "Why? ", "etc. ", "3.14 ",
      "U.S. ", "e.g. ", "(see below). ", "\"Quoted.\" ", "12 345 ", "--- ", "\n", "\n\n", "\r\n", "\r\n\r\n",
      "  ", "\t", "\xCC\x81", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
      "\xE3\x80\x82", "\xE4\xB8\xAD\xE6\x96\x87", "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xBF. ", "\r",
      "longwordwithoutanybreakatall", "0123456789", "...", "; ", "x"};
  // clang-format on
  std::uint32_t seed = 11;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t budget = 2 + next() % 12;
    const bool overlap = next() % 4 != 0;
    std::vector<std::string> pages(1 + next() % 3);
    for (auto& page : pages) {
      const int length = 20 + static_cast<int>(next() % 400);
      for (int k = 0; k < length; ++k) {
        // Stretches of one fragment too: long sentences, long runs without letters.
        const auto& part = parts[next() % std::size(parts)];
        for (int times = next() % 10 == 0 ? 30 : 1; times > 0; --times) page += part;
      }
    }
    const Chunker chunker(static_cast<std::uint32_t>(budget), overlap);
    const auto whole = chunker.chunks(doc(pages));
    for (std::vector<std::size_t> sizes : {std::vector<std::size_t>{1}, {3, 1, 7}, {64}, {1000}, {5, 250}}) {
      expect_same(whole, streamed(chunker, pages, sizes), fmt::format("round {} with parts of {}", round, sizes[0]));
      if (HasFatalFailure()) return;
    }
  }
}

// However long a paragraph, a stream holds only its unfinished rest: the sentences after the
// last passage cut, or the last run of a sentence that never ends.
TEST(ChunkStream, HoldsOnlyTheUnfinishedRestOfAParagraph) {
  const Chunker chunker(50, true);
  std::string sentences, endless;
  for (int i = 0; i < 40000; ++i) sentences += fmt::format("Sentence {} says a few words. ", i);
  for (int i = 0; i < 200000; ++i) endless += "word ";
  for (const auto* text : {&sentences, &endless}) {
    std::size_t passages = 0, most = 0;
    ChunkStream stream(chunker, [&](graph::PondChunk) { ++passages; });
    stream.page();
    for (std::size_t at = 0; at < text->size(); at += 4096) {
      stream.text(std::string_view(*text).substr(at, 4096));
      most = std::max(most, stream.held());
    }
    stream.finish();
    EXPECT_GT(passages, 1000u);
    EXPECT_LT(most, 64u << 10) << text->size();
  }
}

TEST(Chunker, WorkedExample) {
  // Pieces of 4, 5, 3 and 6 estimated tokens on pages 1, 1, 2, 2 with a budget of 10.
  const std::string a(16, 'a'), b(20, 'b'), c(12, 'c'), d(24, 'd');
  auto passages = Chunker(10, true).chunks(doc({a + "\n\n" + b, c + "\n\n" + d}));
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].text, a + "\n\n" + b);
  EXPECT_EQ(passages[0].page, 1);
  EXPECT_EQ(passages[1].text, b + "\n\n" + c);
  EXPECT_EQ(passages[1].page, 2);
  EXPECT_EQ(passages[2].text, c + "\n\n" + d);
  EXPECT_EQ(passages[2].page, 2);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    EXPECT_EQ(passages[i].ord, static_cast<std::int64_t>(i));
    EXPECT_EQ(passages[i].token_count, static_cast<std::int64_t>(tokens(passages[i].text)));
    EXPECT_FALSE(passages[i].embedding);
  }
  // Without overlap nothing repeats.
  auto plain = Chunker(10, false).chunks(doc({a + "\n\n" + b, c + "\n\n" + d}));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].text, a + "\n\n" + b);
  EXPECT_EQ(plain[1].text, c + "\n\n" + d);
  EXPECT_EQ(plain[1].page, 2);
}

TEST(Chunker, EdgeCases) {
  Chunker chunker(10, true);
  EXPECT_TRUE(chunker.chunks(doc({})).empty());
  EXPECT_TRUE(chunker.chunks(doc({"\n\n\n", "  \r\n\r\n  "})).empty());

  // One page: no page numbers; everything fits: one passage, never one of the carried piece alone.
  auto one = chunker.chunks(doc({"short one\n\nshort two"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "short one\n\nshort two");
  EXPECT_EQ(one[0].page, std::nullopt);

  // Windows line ends split exactly like line feeds.
  const std::string lf = std::string(30, 'x') + "\n\n" + std::string(30, 'y') + "\nz\n\n" + std::string(30, 'w');
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = chunker.chunks(doc({lf}));
  auto b = chunker.chunks(doc({crlf}));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].text, b[i].text);

  // A paragraph of exactly the budget stays whole; one token more is split at its sentences.
  const std::string exact = "Aaaaaaaaaaaaaaaaaa. Bbbbbbbbbbbbbbbbbbb.";  // 40 clusters
  ASSERT_EQ(tokens(exact), 10u);
  auto whole = chunker.chunks(doc({exact}));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].text, exact);
  auto split = chunker.chunks(doc({exact + " Cccc."}));  // 46 clusters: 11 tokens
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].text, "Aaaaaaaaaaaaaaaaaa. Bbbbbbbbbbbbbbbbbbb.");
  EXPECT_EQ(split[1].text, "Aaaaaaaaaaaaaaaaaa. Bbbbbbbbbbbbbbbbbbb.\n\nCccc.");
}

TEST(Chunker, PagesNumberedAndOrdWithoutGaps) {
  std::vector<std::string> pages;
  for (int p = 0; p < 5; ++p) pages.push_back(std::string(60, static_cast<char>('a' + p)));
  auto passages = Chunker(20, true).chunks(doc(pages));
  ASSERT_EQ(passages.size(), 5u);
  EXPECT_EQ(passages[0].page, 1);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    EXPECT_EQ(passages[i].ord, static_cast<std::int64_t>(i));
    EXPECT_EQ(passages[i].page, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(passages[1].text, pages[0] + "\n\n" + pages[1]);
}

}  // namespace
}  // namespace narv::ingest
