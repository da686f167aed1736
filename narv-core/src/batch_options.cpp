#include "narv/core/batch_options.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "option_fields.hpp"
#include "record_reading.hpp"

namespace narv::core {
namespace {

const std::vector<std::string_view> kShareSources{"redacted", "original"};
constexpr std::array<std::string_view, 13> kKeys{"piiGroup",     "audioMode",         "faces",       "imageStyle",
                                                 "includeWords", "keepWords",         "shareExpiry", "shareMaxDownloads",
                                                 "shareSource",  "enrichChunks",      "enrichWindow", "summaryLength",
                                                 "combineSummaries"};

}  // namespace

std::string_view to_string(ShareSource v) { return kShareSources.at(static_cast<std::size_t>(v)); }

ShareSource read_share_source(const json::Node& n) {
  return static_cast<ShareSource>(json::read_variant(n, kShareSources));
}

BatchOptions BatchOptions::read(const json::Node& n) {
  BatchOptions o;
  json::Record record("struct BatchOptions");
  for (auto key : kKeys) {
    using N = const json::Node&;
    std::function<void(N)> read;
    if (key == "shareSource") read = [&](N v) { o.share_source = read_share_source(v); };
    else if (key == "enrichChunks") read = [&](N v) { o.enrich_chunks = json::read_bool(v); };
    else if (key == "enrichWindow") read = [&](N v) { o.enrich_window = read_u32(v); };
    else if (key == "combineSummaries") read = [&](N v) { o.combine_summaries = json::read_bool(v); };
    else read = option_fields::reader(key, o);
    record.optional(std::string(key), std::move(read), false);
  }
  read_defaulted(record, n, kKeys.size());
  return o;
}

api::PiiOptions BatchOptions::pii_options() const {
  api::PiiOptions p;
  p.include_words = include_words;
  p.exclude_words = keep_words;
  p.faces = faces;
  p.audio = audio_mode;
  p.image_style = image_style;
  p.category_group = pii_group;
  return p;
}

json::Json to_json(const BatchOptions& o) {
  json::Json out = json::Json::object();
  for (auto key : kKeys) {
    auto& slot = out[std::string(key)];
    if (key == "shareSource") slot = to_string(o.share_source);
    else if (key == "enrichChunks") slot = o.enrich_chunks;
    else if (key == "enrichWindow") slot = o.enrich_window;
    else if (key == "combineSummaries") slot = o.combine_summaries;
    else slot = option_fields::value(key, o);
  }
  return out;
}

}  // namespace narv::core
