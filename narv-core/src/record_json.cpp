/*
 * Holds small converters between JSON and paths, words, numbers and records. Bad input is reported
 * through the json fail functions with its place in the text, and a path that can't be written as
 * JSON text throws WriteError.
 */
#include <fmt/format.h>

#include "narv/core/record_json.hpp"
#include "narv/platform/utf8.hpp"
#include "record_reading.hpp"

namespace narv::core {

std::string path_text(const std::filesystem::path& path) {
  if (!platform::utf8::is_valid(path.native())) throw WriteError("path contains invalid UTF-8 characters");
  return path.native();
}

std::string shown_path(const std::filesystem::path& path) { return platform::utf8::lossy(path.native()); }

// The length is checked before the record reads anything: with 9 fields, an array of 10 is refused
// at its end, while a shorter one goes on to record.read.
void read_defaulted(const json::Record& record, const json::Node& n, std::size_t fields, json::Record::Form form) {
  if (form == json::Record::Form::ObjectOrArray && n.type() == json::Type::Array && n.items().size() > fields)
    json::fail_at(fmt::format("invalid length {}, expected fewer elements in array", n.items().size()), n.end());
  record.read(n, form);
}

std::vector<std::string> read_words(const json::Node& n) { return json::read_list(n, json::read_string); }

std::uint32_t read_u32(const json::Node& n) {
  if (n.type() != json::Type::Integer) json::fail_type(n, "u32");
  auto v = n.as_uint64();
  // 4294967295 is the largest value accepted; 4294967296 fails here instead of wrapping to 0 in
  // the cast.
  if (!v || *v > 0xFFFFFFFFu)
    json::fail_custom(n, fmt::format("invalid value: integer `{}`, expected u32", n.number_text()));
  return static_cast<std::uint32_t>(*v);
}

}  // namespace narv::core
