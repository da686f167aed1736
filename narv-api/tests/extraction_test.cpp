/*
 * Feeds JSON text to ExtractResponse::parse and checks both the records it builds and the exact
 * wording and position of its failures. Most bodies come from with_result(), which wraps extra
 * fields in a reply with one valid document, and only_result() parses such a reply and returns
 * that document. The tests together fix which fields are required, that null counts as missing for
 * optional ones, that undeclared keys are skipped, and that content may be a list or a single
 * text.
 */
#include "narv/api/extraction.hpp"

#include <gtest/gtest.h>

#include "reading.hpp"

using namespace narv::api;
using narv::api::testing::failure_of_body;

namespace {

// `fields` is empty or starts with a comma, as it is pasted straight after `true`. The fixed text
// before it is 42 characters long, so the first character of `fields` stands in column 43, which
// helps when working out an expected position.
std::string with_result(const std::string& fields) {
  return R"({"results":[{"filename":"a","success":true)" + fields + "}]}";
}

DocumentResult only_result(const std::string& fields) {
  auto r = ExtractResponse::parse(with_result(fields));
  // The count is checked without ending the test; at(0) then throws on an empty list instead of
  // reading past its end.
  EXPECT_EQ(r.results.size(), 1u);
  return r.results.at(0);
}

TEST(ExtractResponse, UnreadableRepliesSayWhyAndWhere) {
  struct Case {
    std::string body, failure;
  };
  // Lines and columns count from 1. A wrong value is reported at its last character:
  // `,"tokens":12.5` adds 14 characters to the 42 of with_result(), hence column 56. A missing
  // field is reported at the closing brace, a duplicate at the end of its second key, and trailing
  // text at its first character that is not white space. Content is the exception inside lists:
  // `["a",1]` fails as a whole at its closing bracket, because neither form matched.
  const std::vector<Case> cases = {
      {"{}", "missing field `results` at line 1 column 2"},
      {R"({"results":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"results":[null]})", "invalid type: null, expected struct DocumentResult at line 1 column 16"},
      {R"({"results":["a"]})", "invalid type: string \"a\", expected struct DocumentResult at line 1 column 15"},
      {R"("a")", "invalid type: string \"a\", expected struct ExtractResponse at line 1 column 3"},
      {R"({"results":[{"success":true}]})", "missing field `filename` at line 1 column 28"},
      {R"({"results":[{"filename":"a"}]})", "missing field `success` at line 1 column 28"},
      {R"({"results":[{"filename":"a","filename":"b","success":true}]})",
       "duplicate field `filename` at line 1 column 38"},
      {R"({"results":[],"results":[]})", "duplicate field `results` at line 1 column 23"},
      {R"({"results":[{"filename":"a","success":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 43"},
      {with_result(R"(,"tokens":12.5)"), "invalid type: floating point `12.5`, expected i64 at line 1 column 56"},
      {with_result(R"(,"page_count":1e1)"), "invalid type: floating point `10.0`, expected i64 at line 1 column 59"},
      {with_result(R"(,"file_size":"3")"), "invalid type: string \"3\", expected i64 at line 1 column 58"},
      {with_result(R"(,"summary":5)"), "invalid type: integer `5`, expected a string at line 1 column 54"},
      {with_result(R"(,"chunk_contexts":[1])"), "invalid type: integer `1`, expected a string at line 1 column 62"},
      {with_result(R"(,"content":["a",1])"),
       "data did not match any variant of untagged enum Content at line 1 column 60"},
      {with_result(R"(,"content":5)"), "data did not match any variant of untagged enum Content at line 1 column 54"},
      {with_result(R"(,"content":{})"), "data did not match any variant of untagged enum Content at line 1 column 55"},
      {R"({"results":[]} x)", "trailing characters at line 1 column 16"},
      {R"({"results":[]}{"results":[]})", "trailing characters at line 1 column 15"},
      {"{\"results\":[]}\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(ExtractResponse::parse, c.body), c.failure) << c.body;
}

TEST(ExtractResponse, ReadsEveryFieldAndSkipsUndeclaredKeys) {
  EXPECT_TRUE(ExtractResponse::parse(" {\"results\": []} \n\t\r ").results.empty());

  auto bare = only_result("");
  EXPECT_EQ(bare.filename, "a");
  EXPECT_TRUE(bare.success);
  // An optional tests true when it holds a value, even a zero or an empty string, so this asks for
  // absence and not for default values.
  EXPECT_FALSE(bare.content || bare.error || bare.file_size || bare.processing_time || bare.page_count || bare.sha256 ||
               bare.summary || bare.chunk_contexts || bare.llm_error || bare.tokens || bare.duration);

  auto full = only_result(
      R"(,"content":["x","y"],"error":"e","file_size":10,"processing_time":3,"page_count":2,"sha256":"ab",)"
      R"("summary":"s","chunk_contexts":[null,"c"],"llm_error":"l","tokens":-4,"duration":1.5,)"
      R"("extra":{"deep":[1,{"x":null}]},"more":[[]])");
  EXPECT_EQ(full.content->chunks(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(full.error, "e");
  EXPECT_EQ(full.file_size, 10);
  EXPECT_EQ(full.processing_time, 3.0);
  EXPECT_EQ(full.page_count, 2);
  EXPECT_EQ(full.sha256, "ab");
  EXPECT_EQ(full.summary, "s");
  // A null inside the list keeps its place as nullopt, so the later contexts do not shift to
  // another position.
  EXPECT_EQ(full.chunk_contexts, (std::vector<std::optional<std::string>>{std::nullopt, "c"}));
  EXPECT_EQ(full.llm_error, "l");
  EXPECT_EQ(full.tokens, -4);
  EXPECT_EQ(full.duration, 1.5);

  // Null is the same as a missing key for these optional fields, whereas `"results":null` is a
  // failure.
  auto nulls = only_result(R"(,"content":null,"error":null,"tokens":null,"chunk_contexts":null)");
  EXPECT_FALSE(nulls.content || nulls.error || nulls.tokens || nulls.chunk_contexts);
}

TEST(Content, TakesTheListFormFirstThenTheTextForm) {
  // The text form yields exactly one chunk, even for an empty text, while an empty list yields
  // none; is_list() tells the two forms apart.
  struct Case {
    std::string json;
    bool list;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {R"(["one","two"])", true, {"one", "two"}},
      {R"([])", true, {}},
      {R"("whole text")", false, {"whole text"}},
      {R"("")", false, {""}},
  };
  for (const auto& c : cases) {
    auto r = only_result(",\"content\":" + c.json);
    // An assertion, because the lines below dereference the optional.
    ASSERT_TRUE(r.content) << c.json;
    EXPECT_EQ(r.content->is_list(), c.list) << c.json;
    EXPECT_EQ(r.content->chunks(), c.chunks) << c.json;
  }
  // Copies are independent.
  Content a{std::vector<std::string>{"x"}};
  Content b = a;
  // Index 0 of the variant is the list form; std::get would throw if the order of the alternatives
  // changed.
  std::get<0>(b.value).push_back("y");
  EXPECT_EQ(a.chunks().size(), 1u);
}

}  // namespace
