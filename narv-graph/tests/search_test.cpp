#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "fts_snippet.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

using testing::axis;
using testing::chunk;
using testing::document;

// The words a snippet marks, in order.
std::vector<std::string> marked(const Snippet& snippet) {
  std::vector<std::string> out;
  for (const auto& [from, to] : snippet.marks) out.push_back(snippet.text.substr(from, to - from));
  return out;
}

TEST(FtsPattern, QuotedPrefixTermsOfLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cats and dogs", R"("cats"* OR "and"* OR "dogs"*)"},
      {"Cats", R"("Cats"*)"},
      {"l'été—ça 2024", R"("l"* OR "été"* OR "ça"* OR "2024"*)"},
      {"\"quoted\" NEAR(a b)", R"("quoted"* OR "NEAR"* OR "a"* OR "b"*)"},
      {"x\xff y", R"("x"* OR "y"*)"},
      {"?! -- ...", ""},
      {"", ""},
  };
  for (const auto& [query, pattern] : cases) EXPECT_EQ(fts_pattern(query), pattern) << query;
}

TEST(FtsPattern, SearchesTheFirst64WordsOfALongerQuery) {
  std::string query;
  for (int i = 0; i < 20000; ++i) query += "w" + std::to_string(i) + " ";
  auto pattern = fts_pattern(query);
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += (i ? " OR \"w" : "\"w") + std::to_string(i) + "\"*";
  EXPECT_EQ(pattern, expected);
  EXPECT_EQ(fts_pattern(std::string(63, 'a') + " b c"),
            R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"* OR "b"* OR "c"*)");
}

class SearchTest : public testing::PondTest {
 protected:
  void SetUp() override { store_ = open(); }

  // Filler passages keep bm25 meaningful (on a handful of rows every score is about the same).
  void add_filler(std::size_t n = 20) {
    std::vector<PondChunk> chunks;
    for (std::size_t i = 0; i < n; ++i)
      chunks.push_back(chunk(static_cast<std::int64_t>(i), "filler text number " + std::to_string(i)));
    store_->save(document("/f/filler.txt"), chunks);
  }
  std::vector<std::int64_t> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::int64_t> out;
    for (const auto& h : hits) out.push_back(h.chunk_id);
    return out;
  }
  std::int64_t chunk_id(const std::string& path, std::size_t ord = 0) {
    for (const auto& d : store_->documents())
      if (d.path == path) return store_->chunk_texts(*d.id).at(ord).id;
    throw std::runtime_error("no such document");
  }

  std::shared_ptr<PondStore> store_;
};

TEST_F(SearchTest, WordsOnlyGiveTheFullTextListInBm25Order) {
  add_filler();
  std::vector<PondChunk> chunks;
  for (int i = 0; i < 60; ++i) {
    std::string text = "walrus";
    for (int r = 0; r < i % 7; ++r) text += " walrus";
    text += " and some other words to vary the length " + std::string(static_cast<std::size_t>(i % 5), 'x');
    chunks.push_back(chunk(i, text));
  }
  store_->save(document("/w/walrus.txt"), chunks);
  auto hits = store_->search("walrus", std::nullopt, 0.0f, 100);
  ASSERT_EQ(hits.size(), 50u);
  auto expected = store_->with_connection([](SQLite::Database& db) {
    SQLite::Statement q(
        db, "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'walrus' ORDER BY bm25(chunks_fts) LIMIT 50");
    std::vector<std::int64_t> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
  });
  EXPECT_EQ(ids(hits), expected);
  // A rank function configured in the file (here one that reverses the order) changes nothing.
  raw().exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('rank', 'bm25(-1.0)')");
  EXPECT_EQ(ids(open()->search("walrus", std::nullopt, 0.0f, 100)), expected);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_DOUBLE_EQ(hits[i].score, 1.0 / (61.0 + static_cast<double>(i)));
    ASSERT_TRUE(hits[i].snippet);
    auto words = marked(*hits[i].snippet);
    EXPECT_FALSE(words.empty());
    for (const auto& word : words) EXPECT_EQ(word, "walrus");
    EXPECT_EQ(hits[i].title, "walrus");
    EXPECT_EQ(hits[i].path, "/w/walrus.txt");
  }
  EXPECT_EQ(store_->search("walrus", std::nullopt, 0.0f, 3).size(), 3u);
  EXPECT_TRUE(store_->search("walrus", std::nullopt, 0.0f, 0).empty());
}

// A large pond's row sizes cost its first question more than the question itself: a store reads
// them as it opens, and its first search takes them while the index is as they were read.
TEST_F(SearchTest, AStoresFirstSearchRanksByTheSizesReadAtItsOpeningUnlessTheIndexChanged) {
  add_filler();
  std::vector<PondChunk> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back(chunk(i, "walrus " + std::string(static_cast<std::size_t>(i), 'x')));
  store_->save(document("/w/walrus.txt"), chunks);
  const auto ranked = [&] {
    return store_->with_connection([](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'walrus' ORDER BY bm25(chunks_fts)");
      std::vector<std::int64_t> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
      return out;
    });
  };
  const auto expected = ranked();

  // Sizes that no search could read, written behind the index's back after the opening.
  auto opened = open();
  raw().exec("UPDATE chunks_fts_docsize SET sz = x'0102'");
  EXPECT_EQ(ids(opened->search("walrus", std::nullopt, 0.0f, 100)), expected);

  // A passage added after the opening: the index changed, so the sizes are read anew.
  raw().exec("UPDATE chunks_fts_docsize SET sz = x'04'");
  auto before_change = open();
  store_->save(document("/w/more.txt"), {chunk(0, "walrus walrus walrus")});
  const auto changed = ranked();
  ASSERT_EQ(changed.size(), expected.size() + 1);
  EXPECT_EQ(ids(before_change->search("walrus", std::nullopt, 0.0f, 100)), changed);
}

TEST_F(SearchTest, HostileQueriesFindWordsOrNothingAndNeverFail) {
  add_filler();
  store_->save(document("/h/ops.txt"),
               {chunk(0, "cats AND dogs NOT birds NEAR the OR gate"), chunk(1, "a star * here")});
  struct Case {
    std::string query;
    bool finds;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"AND NOT", true}, {"OR", true},       {"NEAR(cats dogs)", true}, {"\"cats", true},
      {"cats\"", true},  {"'", false},       {"*", false},              {"a", true},
      {"-cats", true},   {"^cats", true},    {"text:cats", true},       {"chunks_fts:x", false},
      {"(", false},      {"\"\"", false},    {"x\" OR \"y", true},      {"NEAR/2", true},
      {"zebra", false},  {"\xff\xfe", false}, {"   ", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<SearchHit> hits;
    EXPECT_NO_THROW(hits = store_->search(c.query, std::nullopt, 0.0f, 10)) << c.query;
    EXPECT_EQ(!hits.empty(), c.finds) << c.query;
  }
}

class FusionTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    add_filler();
    // The vector list ranks by axis 0; the word "heron" appears in two passages.
    store_->save(document("/v/a.txt"), {chunk(0, "heron one", std::vector<float>{1.0f, 0, 0, 0})});
    store_->save(document("/v/b.txt"), {chunk(0, "plain two", std::vector<float>{0.9f, 0.1f, 0, 0})});
    store_->save(document("/v/c.txt"), {chunk(0, "plain three", std::vector<float>{0.5f, 0.5f, 0, 0})});
    store_->save(document("/v/d.txt"), {chunk(0, "heron four", std::vector<float>{-1.0f, 0, 0, 0})});
  }
};

TEST_F(FusionTest, FirstInBothListsScoresTwoOverSixtyOne) {
  auto hits = store_->search("heron", axis(0), 0.0f, 10);
  ASSERT_GE(hits.size(), 3u);
  EXPECT_EQ(hits[0].chunk_id, chunk_id("/v/a.txt"));
  EXPECT_DOUBLE_EQ(hits[0].score, 2.0 / 61.0);
  EXPECT_TRUE(hits[0].snippet);
  // b is second in the vector list only; d is second in the full-text list only: a tie, by id.
  EXPECT_DOUBLE_EQ(hits[1].score, 1.0 / 62.0);
  EXPECT_DOUBLE_EQ(hits[2].score, 1.0 / 62.0);
  EXPECT_LT(hits[1].chunk_id, hits[2].chunk_id);
  EXPECT_EQ(ids({hits[1], hits[2]}), (std::vector<std::int64_t>{chunk_id("/v/b.txt"), chunk_id("/v/d.txt")}));
  EXPECT_FALSE(hits[1].snippet);
  EXPECT_TRUE(hits[2].snippet);
}

TEST_F(FusionTest, VectorOnlyHitsPassAStrictThreshold) {
  auto hits = store_->search("", axis(0), 0.5f, 10);
  // c's similarity is exactly 0.5 (left out) and d's is -1; positions still count them.
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{chunk_id("/v/a.txt"), chunk_id("/v/b.txt")}));
  EXPECT_DOUBLE_EQ(hits[1].score, 1.0 / 62.0);
  for (const auto& h : hits) EXPECT_FALSE(h.snippet);
  auto below = store_->search("", axis(0), 0.9f, 10);
  EXPECT_EQ(ids(below), (std::vector<std::int64_t>{chunk_id("/v/a.txt")}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(store_->search("", std::vector<float>{nan, 0, 0, 0}, -1.0f, 10).empty());
}

TEST_F(FusionTest, VectorOfAnotherLengthGivesFullTextHitsOnly) {
  auto hits = store_->search("heron", std::vector<float>{1.0f, 0.0f}, 0.0f, 10);
  EXPECT_EQ(ids(hits).size(), 2u);
  for (const auto& h : hits) EXPECT_TRUE(h.snippet);
  EXPECT_TRUE(store_->search("?!", std::nullopt, 0.0f, 10).empty());
}

TEST_F(FusionTest, PassageDeletedSinceTheIndexLoadedIsLeftOut) {
  auto gone = chunk_id("/v/a.txt");
  raw().exec("DELETE FROM documents WHERE path = '/v/a.txt'");
  auto hits = store_->search("", axis(0), 0.0f, 10);
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{chunk_id("/v/b.txt"), chunk_id("/v/c.txt")}));
  EXPECT_NE(ids(hits).front(), gone);
}

TEST_F(SearchTest, HitJsonHasItsKeysInOrderAndNullPage) {
  add_filler();
  auto with_page = chunk(0, "osprey");
  with_page.page = 3;
  store_->save(document("/j/a.txt"), {with_page, chunk(1, "osprey again")});
  auto hits = store_->search("osprey", std::nullopt, 0.0f, 10);
  ASSERT_EQ(hits.size(), 2u);
  json::Json j = hits;
  std::vector<std::string> keys;
  for (auto& [key, value] : j[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunkId", "documentId", "title", "path", "page", "text", "snippet",
                                            "marks", "score"}));
  for (const auto& hit : j) EXPECT_TRUE(hit["page"] == 3 || hit["page"].is_null());
  SearchHit from_vectors = hits.front();
  from_vectors.snippet.reset();
  json::Json none = from_vectors;
  EXPECT_TRUE(none["snippet"].is_null());
  EXPECT_EQ(none["marks"], json::Json::array());
}

// A passage's own « and », and bytes that could pass for marks, are its text; only the words the
// query matched are marked, whichever way the snippet is made (from the index's tokens, or by
// FTS5 itself for a pond whose index is not of this layout).
TEST_F(SearchTest, ASnippetShowsThePassageAsWrittenAndMarksOnlyItsMatches) {
  add_filler();
  struct Case {
    std::string passage;
    std::vector<std::string> marked;
  };
  const std::vector<Case> cases = {
      {"« Bonjour », said the walrus.", {"walrus"}},
      {"«walrus» and »walrus«, twice", {"walrus", "walrus"}},
      {"\x01walrus\x02 \x03then\x04 walruses", {"walrus", "walruses"}},
      {"« a walrus »", {"walrus"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    store_->save(document("/s/" + std::to_string(i) + ".txt"), {chunk(0, cases[i].passage)});
  auto check = [&](const std::vector<SearchHit>& hits) {
    ASSERT_EQ(hits.size(), cases.size());
    for (const auto& c : cases) {
      auto hit = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.text == c.passage; });
      ASSERT_NE(hit, hits.end()) << c.passage;
      ASSERT_TRUE(hit->snippet) << c.passage;
      EXPECT_EQ(hit->snippet->text, c.passage);
      EXPECT_EQ(marked(*hit->snippet), c.marked) << c.passage;
    }
  };
  check(store_->search("walrus", std::nullopt, 0.0f, 10));
  // FTS5's own snippets, as a pond whose index is not of this layout has them made.
  auto db = raw();
  SQLite::Statement fts5(db, "SELECT c.id, c.document_id, c.text, " + fts::marked_twice() +
                                 " FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid WHERE chunks_fts MATCH "
                                 "'\"walrus\"*'");
  std::vector<SearchHit> made;
  while (fts5.executeStep()) {
    SearchHit hit;
    hit.text = fts5.getColumn(2).getString();
    hit.snippet = fts::from_markings(fts5.getColumn(3).getString(), fts5.getColumn(4).getString());
    made.push_back(std::move(hit));
  }
  check(made);
}

// The pages count a string's characters in UTF-16 code units: a mark after a character past
// U+FFFF starts one further on than the characters before it.
TEST_F(SearchTest, HitJsonCountsMarksAsThePagesCountText) {
  add_filler();
  store_->save(document("/u/a.txt"), {chunk(0, "😀 é « walrus »")});
  auto hits = store_->search("walrus", std::nullopt, 0.0f, 10);
  ASSERT_EQ(hits.size(), 1u);
  json::Json j = hits.front();
  EXPECT_EQ(j["snippet"], "😀 é « walrus »");
  EXPECT_EQ(j["marks"], json::Json::parse("[[7, 13]]"));
}

// FTS5's two markings of one text give its text and marks, whatever bytes the text holds.
TEST(SnippetMarkings, TheTwoMarkingsDifferOnlyWhereTheMarksAre) {
  struct Case {
    std::string first, second, text;
    std::vector<std::pair<std::size_t, std::size_t>> marks;
  };
  // The marks' bytes written as the test reads them: ( and ) for the first marking's, [ and ]
  // for the second's.
  auto bytes = [](std::string text) {
    for (auto& c : text) c = c == '(' ? '\x01' : c == ')' ? '\x02' : c == '[' ? '\x03' : c == ']' ? '\x04' : c;
    return text;
  };
  const std::vector<Case> cases = {
      {"a (b) c", "a [b] c", "a b c", {{2, 3}}},
      {"(x)(y)", "[x][y]", "xy", {{0, 1}, {1, 2}}},
      // The text's own mark-like bytes are the same in both.
      {"((w)) [", "[(w]) [", "(w) [", {{0, 2}}},
      {"([w)]", "[[w]]", "[w]", {{0, 2}}},
      {"« Bonjour »", "« Bonjour »", "« Bonjour »", {}},
      // A close with no open (a match running past the window), an empty mark.
      {"…a b)…", "…a b]…", "…a b…", {}},
      {"a()b", "a[]b", "ab", {}},
      // Not two markings of one text: the rest is text.
      {"a(b",
       "a\x05"
       "b",
       "a(b",
       {}},
      {"", "", "", {}},
  };

  for (const auto& c : cases) {
    auto made = fts::from_markings(bytes(c.first), bytes(c.second));
    EXPECT_EQ(made.text, bytes(c.text)) << c.first;
    EXPECT_EQ(made.marks, c.marks) << c.first;
  }
}

// A pond of 16 documents of 250 passages: questions' common words that match most passages,
// words whose stems and prefixes reach other words, repeated words, and rows whose scores tie;
// short passages (many equal scores) and long ones of several sentences (snippets that pick a
// window), with a few texts made to test the snippet's edges; each passage with a vector. And
// 600 queries of those words.
class VariedPondTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    std::mt19937 turns(13);
    std::uniform_real_distribution<float> coordinate(-1, 1);
    auto vector = [&] {
      std::vector<float> v(4);
      for (auto& x : v) x = coordinate(turns);
      return v;
    };
    const std::vector<std::string> common = {"the",   "of",   "and", "to", "in",    "what", "did",  "say",
                                             "about", "them", "is",  "a",  "there", "then", "these"};
    const std::vector<std::string> stems = {
        "report",     "reports",   "reporting", "reported", "running", "runs",  "ran", "café",  "Cafe", "CAFÉS",
        "connection", "connected", "theme",     "thesis",   "2024",    "20240", "x1",  "naïve", "ĳssel"};
    std::vector<std::string> rare;
    for (int i = 0; i < 300; ++i) rare.push_back("w" + std::to_string(i * 7919 % 1000));
    auto word = [&] {
      auto r = random() % 10;
      return r < 6   ? common[random() % common.size()]
             : r < 8 ? stems[random() % stems.size()]
                     : rare[random() % rare.size()];
    };
    auto sentence = [&](int words) {
      std::string text;
      for (int n = 0; n < words; ++n) text += (n ? " " : "") + word();
      return text + (random() % 3 ? ". " : random() % 2 ? ": " : "  \n");
    };
    for (int d = 0; d < 16; ++d) {
      std::vector<PondChunk> chunks;
      for (int i = 0; i < 250; ++i) {
        std::string text;
        if (d % 3) {
          // Few lengths and words: many rows score alike.
          for (int n = 0, words = 4 + static_cast<int>(random() % 4); n < words; ++n) text += word() + " ";
        } else {
          for (int n = 0, sentences = 1 + static_cast<int>(random() % 8); n < sentences; ++n)
            text += sentence(3 + static_cast<int>(random() % 12));
        }
        chunks.push_back(chunk(i, text, vector()));
      }
      store_->save(document("/t/" + std::to_string(d) + ".txt"), chunks);
    }
    store_->save(document("/t/edges.txt"),
                 {chunk(0, std::string("w7 before a NUL\0w7 after it, and w14 too", 40)),
                  chunk(1, "   w7 w14 w21 after leading blanks"), chunk(2, "w7.w14:w21. w7 : w14 .  w21"),
                  chunk(3, std::string(40, 'x') + " " + std::string(30, 'w') + " w7 " + std::string(5, 'y')),
                  chunk(4,
                        "the the the the the the the the the the the the the the the the the the the the the the "
                        "the the the w7 the the the the the the the the the w14")});
    queries = {"what did the w7 say about w14 in the w21",
               "the",
               "them the",
               "w0",
               "in of and",
               "zzz",
               "the w7 w7",
               "report",
               "repo",
               "café cafe",
               "w7 w14 w21",
               "connect",
               "the w7",
               "ra",
               "x",
               "2024",
               "ꭰ w7",
               "ǅ",
               "w"};
    auto query = [&] {
      std::string q;
      auto r = random() % 4;
      if (r == 0) return "what did the " + word() + " say about " + word() + " in the " + word();
      for (int n = 0, words = 1 + static_cast<int>(random() % (r == 1 ? 2 : 9)); n < words; ++n) {
        auto w = word();
        if (random() % 8 == 0) w = w.substr(0, 1 + random() % w.size());  // a word being typed
        q += (n ? " " : "") + w;
      }
      return q;
    };
    while (queries.size() < 600) queries.push_back(query());
  }

  // FTS5's own ranked query with its snippets, for a pattern and a number of rows.
  static std::string ranked_query() {
    return "SELECT rowid, " + fts::marked_twice() +
           " FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rank MATCH 'bm25()' ORDER BY rank LIMIT ?2";
  }

  // The rows of that query (a statement of ranked_query()), reset once read.
  static std::vector<KeywordMatch> ranked_rows(SQLite::Statement& ranked, const std::string& pattern,
                                               std::size_t rows) {
    ranked.reset();
    ranked.bind(1, pattern);
    ranked.bind(2, static_cast<std::int64_t>(rows));
    std::vector<KeywordMatch> out;
    while (ranked.executeStep())
      out.push_back({ranked.getColumn(0).getInt64(),
                     fts::from_markings(ranked.getColumn(1).getString(), ranked.getColumn(2).getString())});
    ranked.reset();
    return out;
  }

  std::mt19937 random{11};
  std::vector<std::string> queries;
};

// The full-text candidates are the rows, order and snippets of FTS5's own ranked query, for 600
// queries. The index is changed halfway by another connection and later by the store itself, so
// what the search keeps of it between queries is seen to follow.
TEST_F(VariedPondTest, KeywordCandidatesAreThoseOfTheRankedQuery) {
  auto db = raw();
  SQLite::Statement ranked(db, ranked_query());
  SQLite::Statement scores(db,
                           "SELECT count(*) - count(DISTINCT s) FROM (SELECT bm25(chunks_fts) s FROM chunks_fts "
                           "WHERE chunks_fts MATCH ?1 ORDER BY s LIMIT 51)");
  int tied = 0, windows = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& q = queries[i];
    if (i == queries.size() / 2) {
      // Another connection changes the index; this store must see it.
      db.exec("DELETE FROM chunks WHERE id % 7 = 0");
      db.exec(
          "INSERT INTO chunks(document_id, ord, text, token_count) SELECT document_id, ord + 1000, text || ' w7', 1 "
          "FROM chunks WHERE id % 11 = 0");
    }
    if (i == queries.size() * 3 / 4) {
      ranked.reset();  // the raw connection's reads end, so the store may write
      scores.reset();
      store_->save(document("/t/late.txt"), {chunk(0, "w7 w14 w21 late"), chunk(1, "the w7")});
    }
    auto pattern = fts_pattern(q);
    if (pattern.empty()) continue;
    const auto expected = ranked_rows(ranked, pattern, 50);
    for (const auto& match : expected) windows += match.snippet.text.find("…") != std::string::npos;
    ASSERT_EQ(store_->keyword_search(q), expected) << q;
    if (i % 4) continue;
    scores.reset();
    scores.bind(1, pattern);
    scores.executeStep();
    tied += scores.getColumn(0).getInt() > 0;
  }
  EXPECT_GT(tied, 25);       // the table does hold ties at the cut
  EXPECT_GT(windows, 1000);  // and snippets cut out of longer passages
}

// A search makes the snippets of its hits alone, once fusion has chosen them: each hit is the
// one the full-text list with all its snippets gives. Without a vector the hits are FTS5's
// ranked query's first rows, whole; with one, those of fusing the whole list with its snippets.
// A search that makes no snippets gives the same hits in the same order, with none.
TEST_F(VariedPondTest, HitsCarryTheSnippetsOfTheWholeFullTextList) {
  auto without_snippets = [](std::vector<SearchHit> hits) {
    for (auto& hit : hits) hit.snippet.reset();
    return hits;
  };
  auto db = raw();
  SQLite::Statement ranked(db, ranked_query());
  SQLite::Statement row(db,
                        "SELECT c.document_id, c.page, c.text, d.title, d.path FROM chunks c JOIN documents d ON "
                        "d.id = c.document_id WHERE c.id = ?1");
  std::mt19937 pick(17);
  std::uniform_real_distribution<float> coordinate(-1, 1);
  const std::size_t limits[] = {1, 8, 25, 60};
  int compared = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& q = queries[i];
    auto pattern = fts_pattern(q);
    for (std::size_t limit : {limits[i % 4], limits[(i + 1) % 4]}) {
      std::vector<SearchHit> expected;
      if (!pattern.empty()) {
        for (auto& match : ranked_rows(ranked, pattern, std::min<std::size_t>(limit, 50))) {
          SearchHit hit;
          hit.chunk_id = match.chunk_id;
          hit.snippet = std::move(match.snippet);
          hit.score = 1.0 / (60.0 + static_cast<double>(expected.size() + 1));
          row.reset();
          row.bind(1, hit.chunk_id);
          EXPECT_TRUE(row.executeStep());
          hit.document_id = row.getColumn(0).getInt64();
          if (!row.getColumn(1).isNull()) hit.page = row.getColumn(1).getInt64();
          hit.text = row.getColumn(2).getString();
          hit.title = row.getColumn(3).getString();
          hit.path = row.getColumn(4).getString();
          expected.push_back(std::move(hit));
        }
      }
      ASSERT_EQ(store_->search(q, std::nullopt, 0.0f, limit), expected) << q << " " << limit;
      ASSERT_EQ(store_->search(q, std::nullopt, 0.0f, limit, Snippets::None), without_snippets(expected))
          << q << " " << limit;
      std::vector<float> near(4);
      for (auto& x : near) x = coordinate(pick);
      const float threshold = coordinate(pick);
      const auto fused = store_->search(q, near, threshold, limit);
      ASSERT_EQ(fused, store_->search(store_->keyword_search(q), near, threshold, limit)) << q << " " << limit;
      ASSERT_EQ(store_->search(q, near, threshold, limit, Snippets::None), without_snippets(fused))
          << q << " " << limit;
      compared += !expected.empty();
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace narv::graph
