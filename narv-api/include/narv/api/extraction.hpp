#pragma once
// The reply of the service's two text operations, extract and process_text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::api {

// One document's text: a list of chunk texts, or one text.
struct Content {
  std::variant<std::vector<std::string>, std::string> value;

  bool is_list() const { return value.index() == 0; }
  // The list form's texts, or the text form's one text as a list of one.
  std::vector<std::string> chunks() const;

  // An array of strings gives the list form, a string the text form; anything else fails with
  // "data did not match any variant of untagged enum Content".
  static Content read(const json::Node& n);
  bool operator==(const Content&) const = default;
};

struct DocumentResult {
  std::string filename;
  bool success = false;
  std::optional<Content> content;
  std::optional<std::string> error;
  std::optional<std::int64_t> file_size;
  std::optional<double> processing_time;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> sha256;
  std::optional<std::string> summary;
  std::optional<std::vector<std::optional<std::string>>> chunk_contexts;
  std::optional<std::string> llm_error;
  std::optional<std::int64_t> tokens;
  std::optional<double> duration;

  static DocumentResult read(const json::Node& n);  // "struct DocumentResult"
};

// One result per document of the request, in request order.
struct ExtractResponse {
  std::vector<DocumentResult> results;

  static ExtractResponse read(const json::Node& n);  // "struct ExtractResponse"
  // A whole reply body. Throws json::Error.
  static ExtractResponse parse(std::string_view body);
};

}  // namespace narv::api
