/*
 * Turns the JSON reply of a document extraction into records. ExtractResponse::parse starts from
 * the raw text and ExtractResponse::read from a parsed node; both reach DocumentResult::read for
 * the results, which hands a content field to Content::read. The fields are bound to a local
 * record first and filled when the final read(n) runs, so the record is only usable after that
 * call.
 */
#include "narv/api/extraction.hpp"

#include "record_fields.hpp"

namespace narv::api {

using namespace fields;

// A single text comes back as a list of one, so callers need not ask which form arrived.
std::vector<std::string> Content::chunks() const {
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
  return {std::get<std::string>(value)};
}

Content Content::read(const json::Node& n) {
  if (n.type() == json::Type::Array) {
    // Stays true for an empty array, which therefore reads as an empty list; a mixed array such as
    // ["a", 1] falls through to the failure at the end.
    bool all_strings = true;
    for (const auto& item : n.items()) all_strings = all_strings && item.type() == json::Type::String;
    if (all_strings) return {json::read_list(n, json::read_string)};
  }
  if (n.type() == json::Type::String) return {n.string()};
  json::fail_custom(n, "data did not match any variant of untagged enum Content");
}

DocumentResult DocumentResult::read(const json::Node& n) {
  DocumentResult r;
  // An entry of chunk_contexts may be without a text, so the list holds optionals.
  auto optional_text = [](const json::Node& v) { return json::read_optional(v, json::read_string); };
  json::Record("struct DocumentResult")
      .required("filename", into(r.filename, json::read_string))
      .required("success", into(r.success, json::read_bool))
      .optional("content", into_opt(r.content, Content::read))
      .optional("error", into_opt(r.error, json::read_string))
      .optional("file_size", into_opt(r.file_size, json::read_i64))
      .optional("processing_time", into_opt(r.processing_time, json::read_f64))
      .optional("page_count", into_opt(r.page_count, json::read_i64))
      .optional("sha256", into_opt(r.sha256, json::read_string))
      .optional("summary", into_opt(r.summary, json::read_string))
      .optional("chunk_contexts", into_opt(r.chunk_contexts, list_of(optional_text)))
      .optional("llm_error", into_opt(r.llm_error, json::read_string))
      .optional("tokens", into_opt(r.tokens, json::read_i64))
      .optional("duration", into_opt(r.duration, json::read_f64))
      .read(n);
  return r;
}

ExtractResponse ExtractResponse::read(const json::Node& n) {
  return {read_results(n, "struct ExtractResponse", DocumentResult::read)};
}

ExtractResponse ExtractResponse::parse(std::string_view body) {
  return json::read_document(body, ExtractResponse::read);
}

}  // namespace narv::api
