/*
 * Reads and writes the batch options as a JSON record and derives the PII request options from
 * them. Both directions work from one key list; keys particular to a batch are handled here and
 * the others go to the shared option fields.
 */
#include "narv/core/batch_options.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "option_fields.hpp"
#include "record_reading.hpp"

namespace narv::core {
namespace {

// The position in this list is the enum's value in both directions, so 0 is "redacted". Reordering
// it means reordering the enum.
const std::vector<std::string_view> kShareSources{"redacted", "original"};
constexpr std::array<std::string_view, 13> kKeys{"piiGroup",        "audioMode",    "faces",        "imageStyle",
                                                 "includeWords",    "keepWords",    "shareExpiry",  "shareMaxDownloads",
                                                 "shareSource",     "enrichChunks", "enrichWindow", "summaryLength",
                                                 "combineSummaries"};

}  // namespace

std::string_view to_string(ShareSource v) { return kShareSources.at(static_cast<std::size_t>(v)); }

ShareSource read_share_source(const json::Node& n) {
  return static_cast<ShareSource>(json::read_variant(n, kShareSources));
}

BatchOptions BatchOptions::read(const json::Node& n, json::Record::Form form) {
  return option_fields::read_record<BatchOptions>(
      "struct BatchOptions", kKeys, n,
      [](std::string_view key, BatchOptions& o) -> std::function<void(const json::Node&)> {
        using N = const json::Node&;
        // The returned function writes into `o` by reference and so is usable only while that
        // object lives.
        if (key == "shareSource") return [&o](N v) { o.share_source = read_share_source(v); };
        if (key == "enrichChunks") return [&o](N v) { o.enrich_chunks = json::read_bool(v); };
        if (key == "enrichWindow") return [&o](N v) { o.enrich_window = read_u32(v); };
        if (key == "combineSummaries") return [&o](N v) { o.combine_summaries = json::read_bool(v); };
        return option_fields::reader(key, o);
      },
      form);
}

api::PiiOptions BatchOptions::pii_options() const {
  api::PiiOptions p;
  p.include_words = include_words;
  // Words to keep are the ones the PII request excludes, hence the change of name.
  p.exclude_words = keep_words;
  p.faces = faces;
  p.audio = audio_mode;
  p.image_style = image_style;
  p.category_group = pii_group;
  return p;
}

json::Json to_json(const BatchOptions& o) {
  // A key with its own branch here needs the matching one in `read`, or the record won't survive a
  // round trip.
  return option_fields::write_record(kKeys, o, [](std::string_view key, const BatchOptions& b) -> json::Json {
    if (key == "shareSource") return to_string(b.share_source);
    if (key == "enrichChunks") return b.enrich_chunks;
    if (key == "enrichWindow") return b.enrich_window;
    if (key == "combineSummaries") return b.combine_summaries;
    return option_fields::value(key, b);
  });
}

}  // namespace narv::core
