#pragma once
// The service's answers to redact, store_document, create_share and shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/dates.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/url.hpp"

namespace narv::api {

// Each record reads from an object or from an array of its values in declared order.
struct RedactionResult {
  std::string filename;
  bool success = false;
  std::optional<std::string> redacted_content;  // the redacted file in Base64, as received
  std::optional<std::string> original_format;
  std::int64_t redactions_count = 0;
  std::optional<std::string> error;
  std::optional<std::string> transcript_vtt;  // WebVTT text, not encoded
  std::optional<double> duration;

  static RedactionResult read(const json::Node& n);  // "struct RedactionResult"
};

// One result per uploaded file, in upload order.
struct RedactionResponse {
  std::vector<RedactionResult> results;

  static RedactionResponse read(const json::Node& n);     // "struct RedactionResponse"
  static RedactionResponse parse(std::string_view body);  // Throws json::Error.
};

struct StoredDocument {
  std::string id;
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  dates::Instant created_at{};

  static StoredDocument read(const json::Node& n);  // "struct StoredDocument"
  static StoredDocument parse(std::string_view body);
};

struct ShareLink {
  std::string id;
  std::string document_id;
  dates::Instant created_at{};
  dates::Instant expires_at{};
  std::optional<std::int64_t> max_downloads;  // none: no download limit
  std::int64_t download_count = 0;
  // Only an https address (or http on this machine) is read; anything else fails the record.
  std::optional<platform::Url> url;
  std::optional<std::string> token;

  static ShareLink read(const json::Node& n);  // "struct ShareLink"
  static ShareLink parse(std::string_view body);
  // The reply of `shares`: a JSON array of links.
  static std::vector<ShareLink> parse_list(std::string_view body);
};

}  // namespace narv::api
