#pragma once
// The records the pages receive, held against their one declaration, app/contract/page_records.json
// (from which the pages' types are made at build time): a reply, an event's payload or a stream's
// message that a writer made differs from what the pages are typed to read is a problem named by
// where in the value it is.
//
// The declaration is a JSON object of groups ("records", "replies", "events", "streams"), each
// naming its schemas. A schema is written in a small subset of JSON Schema, and any other keyword
// is refused when the declaration is read, so that no rule is quietly left unchecked: `type` (one
// or a list), `enum`, `const`, `properties` with `required` and `additionalProperties` (false or a
// schema; an object that lists properties must say which others it admits), `items`, `anyOf`,
// `$ref` to "#/GROUP/NAME", `format` "uuid" (lower-case hyphenated) or "date-time" (RFC 3339), and
// the notes `description` and `$comment`.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace narv::testing {

class PageRecords {
 public:
  // The declaration in the source tree, read once; a declaration that is not well formed fails
  // the program with what is wrong.
  static const PageRecords& declared();
  // Throws std::invalid_argument saying what is wrong with a declaration that is not well formed.
  static PageRecords parse(std::string_view text);

  // What is wrong with the JSON text `json` as `what` ("replies/pond_search", "events/ponds",
  // "records/PondView", "streams/pond_ask"), each problem saying where ("at [0].progress: ...");
  // none when it is as declared. A `what` that is not declared is a problem too.
  std::vector<std::string> problems(std::string_view what, std::string_view json) const;

  // The names a group declares, in byte order.
  std::vector<std::string> names(std::string_view group) const;

 private:
  struct Document;
  explicit PageRecords(std::shared_ptr<const Document> document);
  std::shared_ptr<const Document> document_;
};

// Fails the running test, listing the problems, when the JSON text `json` is not as the
// declaration in the source tree says `what` is.
void expect_declared(std::string_view what, std::string_view json);

}  // namespace narv::testing
