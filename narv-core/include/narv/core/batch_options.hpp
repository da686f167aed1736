#pragma once
// The options of a whole batch. Read from the page (every absent key takes its default, as an
// object or as an array of the values in key order) and written in the declared key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/client.hpp"
#include "narv/api/options.hpp"
#include "narv/core/share_expiry.hpp"
#include "narv/platform/json.hpp"

namespace narv::core {

// Which copy of a file a share sends.
enum class ShareSource { Redacted, Original };
std::string_view to_string(ShareSource v);
ShareSource read_share_source(const json::Node& n);

struct BatchOptions {
  api::PiiGroup pii_group = api::PiiGroup::CommonPii;
  api::AudioMode audio_mode = api::AudioMode::Bleep;
  bool faces = false;
  api::ImageStyle image_style = api::ImageStyle::Solid;
  std::vector<std::string> include_words;
  std::vector<std::string> keep_words;
  ShareExpiry share_expiry = ShareExpiry::OneDay;
  std::optional<std::int64_t> share_max_downloads;
  ShareSource share_source = ShareSource::Redacted;
  bool enrich_chunks = false;
  std::uint32_t enrich_window = 2;
  api::SummaryLength summary_length = api::SummaryLength::Medium;
  bool combine_summaries = true;

  // The personal-data options of the service's detection and redaction requests.
  api::PiiOptions pii_options() const;

  // Fails with the reader's message ("duplicate field `faces` at line 1 column 25").
  // `form` as for RunOptions.
  static BatchOptions read(const json::Node& n, json::Record::Form form = json::Record::Form::ObjectOrArray);

  friend bool operator==(const BatchOptions&, const BatchOptions&) = default;
};

json::Json to_json(const BatchOptions& options);

}  // namespace narv::core
