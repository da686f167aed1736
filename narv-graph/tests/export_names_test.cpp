/*
 * Checks the text helpers behind the exports: file names made from titles, note names without
 * clashes, escaping for YAML, CSV and XML, and titles taken from paths. They are called directly
 * on strings, with no pond or folder. Names for entities and documents are built in two calls, and
 * the second is given the names the first one used.
 */
#include <gtest/gtest.h>

#include "narv/graph/export_names.hpp"
#include "narv/graph/parse_title.hpp"

namespace narv::graph {
namespace {

TEST(SafeFilename, Cases) {
  // Ten characters over the 120-character limit, to show the cut for one-byte characters.
  const std::string long_title(130, 'x');
  std::string accents;
  // Each accented letter takes two bytes, so 130 of them are 260 bytes. The 200-byte cap then
  // bites at 100 characters, before the character limit does.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string title, expected;
  };
  // clang-format off
  const Case cases[] = {
      {"a/b: c?", "a b c"},
      {"  Q3\treport  ", "Q3 report"},
      {"###", "Untitled"},
      {"", "Untitled"},
      {long_title, long_title.substr(0, 120)},
      {"x\\y*z\"<>|[]^", "x y z"},
      {"line\nbreak\r\nhere", "line break here"},
      {"non\xC2\xA0" "breaking\xE2\x80\x83space", "non breaking space"},
      {"keeps\x01" "control", "keeps\x01" "control"},
      {"caf\xC3\xA9 \xF0\x9F\x90\x9F", "caf\xC3\xA9 \xF0\x9F\x90\x9F"},
      {".", "Untitled"},
      {"..", "Untitled"},
      {" . . ", ". ."},
      {"../../etc/passwd", ".. .. etc passwd"},
      {std::string("nul\0inside", 10), "nul inside"},
      {accents, accents.substr(0, 200)},  // 100 characters fill the 200-byte cap
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(safe_filename(c.title), c.expected);
  }
}

TEST(UniqueNoteNames, NumbersClashesWithoutRegardToCase) {
  auto entities = unique_note_names(
      {{1, "Report"}, {2, "report"}, {3, "Memo"}, {4, "Memo 2"}, {5, "Memo"}, {6, "Acme"}}, {});
  EXPECT_EQ(entities[1], "Report");
  EXPECT_EQ(entities[2], "report 2");
  EXPECT_EQ(entities[3], "Memo");
  EXPECT_EQ(entities[4], "Memo 2");
  // The second Memo cannot become "Memo 2", since entity 4 has that as its own name, so the count
  // moves on to 3.
  EXPECT_EQ(entities[5], "Memo 3");
  std::vector<std::string> taken;
  for (const auto& [id, name] : entities) taken.push_back(name);
  // Passing the entity names as taken makes ACME clash with Acme. The other two titles differ only
  // in the case of accented letters, so comparing ASCII case alone would miss their clash.
  auto documents = unique_note_names({{10, "ACME"}, {11, "\xC3\x89t\xC3\xA9"}, {12, "\xC3\xA9T\xC3\x89"}}, taken);
  EXPECT_EQ(documents[10], "ACME 2");
  EXPECT_EQ(documents[11], "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(documents[12], "\xC3\xA9T\xC3\x89 2");
}

TEST(Escapes, YamlCsvAndXml) {
  EXPECT_EQ(yaml_quoted(R"(say "hi" \ ok)"), R"("say \"hi\" \\ ok")");
  // The literal is split after \x0c because a hex escape takes in every hex digit that follows,
  // and "feed" starts with three or more of them.
  EXPECT_EQ(yaml_quoted("two\nlines\r\tand\x0c"
                        "feed"),
            "\"two\\nlines\\r\tand\\x0cfeed\"");
  EXPECT_EQ(yaml_quoted("sep\xE2\x80\xA8"
                        "x"),
            "\"sep\\u2028x\"");

  EXPECT_EQ(csv("Acme, Inc."), "\"Acme, Inc.\"");
  EXPECT_EQ(csv("5\" disk"), "\"5\"\" disk\"");
  EXPECT_EQ(csv("a\nb"), "\"a\nb\"");
  EXPECT_EQ(csv("a\rb"), "\"a\rb\"");
  // Semicolons and outer spaces do not call for quotes; the comma, quote, line feed and carriage
  // return above do.
  EXPECT_EQ(csv(" x; y "), " x; y ");

  EXPECT_EQ(xml("R&D <2024> \"q\" 'a'"), "R&amp;D &lt;2024&gt; &quot;q&quot; 'a'");
  // XML 1.0 cannot hold the form feed or \x01, even escaped, so they are dropped while tab and
  // line ends stay.
  EXPECT_EQ(xml("page\x0c"
                "break\ttab\nlf\rcr\x01"),
            "pagebreak\ttab\nlf\rcr");
}

TEST(ParseTitle, NameWithoutTheLastExtension) {
  struct Case {
    std::string path, expected;
  };
  // A dot that starts the name does not begin an extension, and a final slash is ignored.
  const Case cases[] = {
      {"/ponds/Client A.narv", "Client A"},
      {"archive.tar.gz", "archive.tar"},
      {"/x/.bashrc", ".bashrc"},
      {"/x/README", "README"},
      {"/x/dir/", "dir"},
      {"/", ""},
      {"", ""},
      {"/x/..", ""},
      {"trailing.", "trailing"},
      {"/x/caf\xE9.txt", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse::title(c.path), c.expected);
  }
}

}  // namespace
}  // namespace narv::graph
