/*
 * Checks how redaction results, stored documents and share links are read from JSON text. Valid
 * bodies are parsed and compared field by field; broken ones go through `failure_of_body`, and the
 * text it returns must match exactly, line and column included. Many bodies are one of the three
 * constants below with a single value changed or removed by `with`. The tests share nothing but
 * these constants, so they can run in any order.
 */
#include "narv/api/storage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using narv::api::testing::failure_of_body;
using narv::api::testing::missing;
using narv::api::testing::with;

namespace {

constexpr const char* kResult =
    R"({"filename":"a.pdf","success":true,"redacted_content":"QUJD","original_format":"pdf","redactions_count":2,)"
    R"("error":null,"transcript_vtt":"WEBVTT\n","duration":3})";

// The expected columns in the StoredDocument test are counted in this text: `size_bytes` has its
// value at column 77. A longer or shorter value before it shifts them all.
constexpr const char* kDocument =
    R"({"id":"d1","filename":"a.pdf","content_type":"application/pdf","size_bytes":5,"sha256":"ab",)"
    R"("created_at":"2024-05-01T10:00:00Z"})";

constexpr const char* kShare =
    R"({"id":"s1","document_id":"d1","created_at":"2024-05-01T10:00:00Z","expires_at":"2024-05-02T10:00:00Z",)"
    R"("max_downloads":3,"download_count":1,"url":"https://Files.EXAMPLE.com/s/abc","token":"t"})";

TEST(RedactionResponse, ReadsResultsFromObjectsAndArrays) {
  // The first result is an object, the second an array of the same eight values in key order. The
  // extra key `status` must be ignored, not refused.
  auto r = RedactionResponse::parse(std::string(R"({"results":[)") + kResult +
                                    R"(,["b.mp4",false,null,null,0,"no",null,null]],"status":"ok"})");
  ASSERT_EQ(r.results.size(), 2u);
  const auto& a = r.results[0];
  EXPECT_EQ(a.filename, "a.pdf");
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.redacted_content, "QUJD");
  EXPECT_EQ(a.original_format, "pdf");
  EXPECT_EQ(a.redactions_count, 2);
  EXPECT_EQ(a.error, std::nullopt);
  // The raw string holds the two-character JSON escape; it becomes a real newline only when the
  // reply is decoded.
  EXPECT_EQ(a.transcript_vtt, "WEBVTT\n");
  // A whole number is accepted for this floating-point field. The reverse does not hold: `2.0` for
  // `redactions_count` is refused in the next test.
  EXPECT_EQ(a.duration, 3.0);
  const auto& b = r.results[1];
  EXPECT_EQ(b.filename, "b.mp4");
  EXPECT_FALSE(b.success);
  EXPECT_EQ(b.redacted_content, std::nullopt);
  EXPECT_EQ(b.error, "no");
  EXPECT_TRUE(RedactionResponse::parse(R"({"results":[]})").results.empty());
  // The outer array is the response written as its single value, and the inner one is that value,
  // an empty list of results.
  EXPECT_TRUE(RedactionResponse::parse(R"([[]])").results.empty());
  // Content that is not canonical Base64 is still readable here; the redaction step refuses it.
  EXPECT_EQ(RedactionResponse::parse(
                R"({"results":[{"filename":"a","success":true,"redactions_count":0,"redacted_content":"QU\nJD"}]})")
                .results[0]
                .redacted_content,
            "QU\nJD");
}

TEST(RedactionResponse, UnreadableRepliesSayWhyAndWhere) {
  struct Case {
    std::string body, failure;
  };
  // An empty replacement removes the key together with its value, instead of leaving an empty
  // value behind.
  const std::string no_count = with(kResult, "redactions_count", "");
  // The first result is complete, so the failure has to come from the second. Its expected text is
  // built from the body without the final `]}`, which then ends at the brace closing the
  // incomplete object.
  const std::string two_results = std::string(R"({"results":[)") + kResult + "," + no_count + "]}";
  // The columns follow a pattern: a wrong scalar is reported at its last character, a short array
  // at its closing bracket, and surplus values at their first character. In `[[],1]` the surplus
  // `1` is column 5.
  const std::vector<Case> cases = {
      {"{}", "missing field `results` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct RedactionResponse with 1 element at line 1 column 2"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {R"({"results":[]} [])", "trailing characters at line 1 column 16"},
      {R"("done")", "invalid type: string \"done\", expected struct RedactionResponse at line 1 column 6"},
      {R"({"results":[7]})", "invalid type: integer `7`, expected struct RedactionResult at line 1 column 13"},
      {two_results, missing(two_results.substr(0, two_results.size() - 2), "redactions_count")},
      {R"({"results":[{"filename":"a","success":true,"redactions_count":2.0}]})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 65"},
      {R"({"results":[{"filename":"a","success":true,"redactions_count":1,"success":false}]})",
       "duplicate field `success` at line 1 column 73"},
      {R"({"results":[{"filename":null,"success":true,"redactions_count":1}]})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"results":[["a",true,null,null,1,null,null]]})",
       "invalid length 7, expected struct RedactionResult with 8 elements at line 1 column 44"},
      {R"({"results":[["a",true,null,null,1,null,null,null,"x"]]})", "trailing characters at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(RedactionResponse::parse, c.body), c.failure) << c.body;
}

TEST(StoredDocument, NeedsEveryKey) {
  auto d = StoredDocument::parse(kDocument);
  EXPECT_EQ(d.id, "d1");
  EXPECT_EQ(d.filename, "a.pdf");
  EXPECT_EQ(d.content_type, "application/pdf");
  EXPECT_EQ(d.size_bytes, 5);
  EXPECT_EQ(d.sha256, "ab");
  EXPECT_EQ(dates::iso(d.created_at), "2024-05-01T10:00:00.000Z");
  auto array = StoredDocument::parse(R"(["d2","b","text/plain",0,"cd","2024-05-01T10:00:00"])");
  EXPECT_EQ(array.id, "d2");
  // The array's date has no zone while the object's ends in `Z`; equality means that a date
  // without a zone is read as UTC.
  EXPECT_EQ(array.created_at, d.created_at);

  // Each key is removed in turn from an otherwise valid body, so a field that became optional by
  // mistake would show up here by name.
  for (const char* key : {"id", "filename", "content_type", "size_bytes", "sha256", "created_at"}) {
    const auto body = with(kDocument, key, "");
    EXPECT_EQ(failure_of_body(StoredDocument::parse, body), missing(body, key));
  }
  struct Case {
    std::string body, failure;
  };
  // With the value starting at column 77, `5.5` ends at 79 and the nineteen digits of
  // 9223372036854775808 end at 95. That number is one above the largest signed 64-bit integer, so
  // it must be refused, not wrapped.
  const std::vector<Case> cases = {
      {R"(["d2","b","text/plain",0,"cd"])",
       "invalid length 5, expected struct StoredDocument with 6 elements at line 1 column 30"},
      {with(kDocument, "created_at", R"("May 1st")"), "not an ISO 8601 date: May 1st at line 1 column 114"},
      {with(kDocument, "size_bytes", "5.5"), "invalid type: floating point `5.5`, expected i64 at line 1 column 79"},
      {with(kDocument, "size_bytes", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 95"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(StoredDocument::parse, c.body), c.failure) << c.body;
}

TEST(ShareLink, ReadsLinksAndTheirAddress) {
  auto s = ShareLink::parse(kShare);
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.document_id, "d1");
  EXPECT_EQ(dates::iso(s.expires_at), "2024-05-02T10:00:00.000Z");
  EXPECT_EQ(s.max_downloads, 3);
  EXPECT_EQ(s.download_count, 1);
  ASSERT_TRUE(s.url);
  // The address is normalized on reading: the host becomes lower case, while the path stays as it
  // was.
  EXPECT_EQ(s.url->str(), "https://files.example.com/s/abc");
  EXPECT_EQ(s.token, "t");

  // For `max_downloads` and `url`, an absent key and an explicit null must give the same empty
  // optional.
  EXPECT_EQ(ShareLink::parse(with(kShare, "max_downloads", "")).max_downloads, std::nullopt);
  EXPECT_EQ(ShareLink::parse(with(kShare, "max_downloads", "null")).max_downloads, std::nullopt);
  EXPECT_EQ(ShareLink::parse(with(kShare, "url", "")).url, std::nullopt);
  EXPECT_EQ(ShareLink::parse(with(kShare, "url", "null")).url, std::nullopt);
  // An address without a path gains the root slash.
  EXPECT_EQ(ShareLink::parse(with(kShare, "url", R"("https://example.com")")).url->str(), "https://example.com/");
  // Plain http is accepted for this loopback address, although the next test expects it to be
  // refused for `files.example.com`.
  EXPECT_EQ(ShareLink::parse(with(kShare, "url", R"("http://127.0.0.1:8080/s/x")")).url->str(),
            "http://127.0.0.1:8080/s/x");
  EXPECT_EQ(ShareLink::parse(R"(["s","d","2024-05-01T10:00:00Z","2024-05-02T10:00:00Z",null,0,null,null])").url,
            std::nullopt);

  auto list = ShareLink::parse_list(std::string("[") + kShare + "," + kShare + "]");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(ShareLink::parse_list("[]").empty());
}

TEST(ShareLink, UnreadableRepliesSayWhyAndWhere) {
  struct Case {
    std::string body, failure;
  };
  // These columns are counted in `kShare`. The value of `max_downloads` starts at column 119, so
  // `-3` ends at 120 and `1.0` at 121; a refused address is reported at its closing quote.
  const std::vector<Case> cases = {
      {with(kShare, "expires_at", "null"), "invalid type: null, expected a string at line 1 column 83"},
      {with(kShare, "created_at", ""), missing(with(kShare, "created_at", ""), "created_at")},
      {with(kShare, "download_count", ""), missing(with(kShare, "download_count", ""), "download_count")},
      {with(kShare, "url", R"("/s/abc")"), "relative URL without a base at line 1 column 153"},
      {with(kShare, "url", R"("http://files.example.com/s/abc")"),
       "not an https URL: http://files.example.com/s/abc at line 1 column 177"},
      {with(kShare, "url", R"("https://exa mple.com/")"), "invalid domain character at line 1 column 168"},
      {with(kShare, "max_downloads", "1.0"), "invalid type: floating point `1.0`, expected i64 at line 1 column 121"},
      {with(kShare, "max_downloads", "-3"), "invalid value: a download limit below zero at line 1 column 120"},
      {R"(["s","d","2024-05-01T10:00:00Z","2024-05-02T10:00:00Z",null,0])",
       "invalid length 6, expected struct ShareLink with 8 elements at line 1 column 62"},
      {R"(["s","d","2024-05-01T10:00:00Z","2024-05-02T10:00:00Z",null,0,null,null,1])",
       "trailing characters at line 1 column 73"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(ShareLink::parse, c.body), c.failure) << c.body;

  // A top-level object in place of the list is reported at column 0, before any character counts
  // as read.
  EXPECT_EQ(failure_of_body(ShareLink::parse_list, R"({"shares":[]})"),
            "invalid type: map, expected a sequence at line 1 column 0");
  // `kShare` is 191 characters long: with the opening bracket it ends at column 192, the comma is
  // 193, and the empty array closes at 195.
  EXPECT_EQ(failure_of_body(ShareLink::parse_list, std::string("[") + kShare + ",[]]"),
            "invalid length 0, expected struct ShareLink with 8 elements at line 1 column 195");
}

}  // namespace
