#pragma once
// The keys that run options and batch options share, read and written the same way in both,
// and the reading and writing of a whole options record from its list of keys.
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_writing.hpp"
#include "narv/api/options.hpp"
#include "narv/core/share_expiry.hpp"
#include "record_reading.hpp"

namespace narv::core::option_fields {

template <class Options>
std::function<void(const json::Node&)> reader(std::string_view key, Options& o) {
  using N = const json::Node&;
  if (key == "piiGroup") return [&o](N v) { o.pii_group = api::read_pii_group(v); };
  if (key == "faces") return [&o](N v) { o.faces = json::read_bool(v); };
  if (key == "imageStyle") return [&o](N v) { o.image_style = api::read_image_style(v); };
  if (key == "audioMode") return [&o](N v) { o.audio_mode = api::read_audio_mode(v); };
  if (key == "includeWords") return [&o](N v) { o.include_words = read_words(v); };
  if (key == "keepWords") return [&o](N v) { o.keep_words = read_words(v); };
  if (key == "summaryLength") return [&o](N v) { o.summary_length = api::read_summary_length(v); };
  if (key == "shareExpiry") return [&o](N v) { o.share_expiry = ShareExpiry::read(v); };
  if (key == "shareMaxDownloads") return [&o](N v) { o.share_max_downloads = json::read_optional(v, json::read_i64); };
  throw std::logic_error("no shared option key");
}

template <class Options>
json::Json value(std::string_view key, const Options& o) {
  if (key == "piiGroup") return api::to_string(o.pii_group);
  if (key == "faces") return o.faces;
  if (key == "imageStyle") return api::to_string(o.image_style);
  if (key == "audioMode") return api::to_string(o.audio_mode);
  if (key == "includeWords") return o.include_words;
  if (key == "keepWords") return o.keep_words;
  if (key == "summaryLength") return api::to_string(o.summary_length);
  if (key == "shareExpiry") return o.share_expiry.seconds();
  if (key == "shareMaxDownloads") return or_null(o.share_max_downloads);
  throw std::logic_error("no shared option key");
}

// Every key optional with its default, as an object or (in the ObjectOrArray form) as an array of
// the values in key order.
// `reader(key, options)` gives the reader of one key's value into `options`.
template <class Options, std::size_t N, class Reader>
Options read_record(const std::string& name, const std::array<std::string_view, N>& keys, const json::Node& n,
                    Reader&& reader, json::Record::Form form) {
  Options o;
  json::Record record(name);
  for (auto key : keys) record.optional(std::string(key), reader(key, o), false);
  read_defaulted(record, n, N, form);
  return o;
}

// Every key in list order; `value(key, options)` gives one key's value.
template <class Options, std::size_t N, class Value>
json::Json write_record(const std::array<std::string_view, N>& keys, const Options& o, Value&& value) {
  json::Json out = json::Json::object();
  for (auto key : keys) out[std::string(key)] = value(key, o);
  return out;
}

}  // namespace narv::core::option_fields
