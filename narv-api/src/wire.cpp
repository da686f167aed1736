/*
 * Builds the query pairs and JSON bodies of the service's requests and turns JSON reading and
 * writing failures into NarvError. The builders do no input or output: they take options and
 * values and give back a Query or a SortedJson, and body_text makes the final text of a body.
 * Their treatment of unset options differs by operation, some leaving the key out and others
 * sending null or the plain value, so check the builder before relying on a key.
 */
#include "wire.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/error.hpp"
#include "narv/platform/log.hpp"

namespace narv::api::wire {

Query extract_query(const ExtractOptions& o) {
  // These two pairs are sent whatever the options say; the rest appear only when switched on. With
  // enrichment and a window of 2 the query ends in enrich=true and window=2, and without it the
  // window is not sent.
  Query q{{"for_ai", "true"}, {"chunks", o.chunks ? "true" : "false"}};
  if (o.enrich) {
    q.emplace_back("enrich", "true");
    q.emplace_back("window", std::to_string(o.window));
  }
  if (o.summarise) {
    q.emplace_back("summarise", "true");
    q.emplace_back("summary_length", std::string(to_string(o.summary_length)));
  }
  if (o.count_tokens) q.emplace_back("count_tokens", "true");
  return q;
}

Query redact_query(Query q, const PiiOptions& o) {
  // Each word gets a pair of its own under the same key, added after the pairs passed in.
  for (const auto& word : o.exclude_words) q.emplace_back("exclude_words", word);
  q.emplace_back("audio", std::string(to_string(o.audio)));
  if (o.faces) q.emplace_back("image_style", std::string(to_string(o.image_style)));
  return q;
}

json::SortedJson process_text_body(const std::vector<TextDocument>& documents, bool summarise, SummaryLength length,
                                   bool enrich, std::uint32_t window) {
  json::SortedJson docs = json::SortedJson::array();
  for (const auto& d : documents) docs.push_back(d.to_json());
  // Unlike extract_query, the window and summary length are sent even when enrich and summarise
  // are false.
  return {{"documents", std::move(docs)},
          {"enrich", enrich},
          {"summarise", summarise},
          {"summary_length", to_string(length)},
          {"window", window}};
}

json::SortedJson combine_summaries_body(const std::vector<std::pair<std::string, std::string>>& items,
                                        SummaryLength length) {
  json::SortedJson list = json::SortedJson::array();
  for (const auto& [filename, summary] : items) list.push_back({{"filename", filename}, {"summary", summary}});
  return {{"items", std::move(list)}, {"length", to_string(length)}};
}

json::SortedJson text_body(const std::string& text) { return {{"text", text}}; }

json::SortedJson create_share_body(std::int64_t expires_in, std::optional<std::int64_t> max_downloads) {
  // No limit is sent as an explicit null; the key is there in both cases.
  return {{"expires_in", expires_in},
          {"max_downloads", max_downloads ? json::SortedJson(*max_downloads) : json::SortedJson(nullptr)}};
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == limit) return text.substr(0, i);
  }
  return text;
}

json::SortedJson graph_body(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                            const std::vector<KindSpec>& relation_types) {
  // Counted in characters, not bytes: a passage of four-byte characters may keep 32,000 bytes.
  constexpr std::size_t kPassageLimit = 8000;
  std::vector<std::string> cut;
  cut.reserve(chunks.size());
  for (const auto& c : chunks) cut.emplace_back(first_characters(c, kPassageLimit));
  return extract_graph_body(cut, entity_types, relation_types);
}

json::SortedJson video_job_body(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                const VideoJobOptions& options) {
  // JSON has no way to write infinity or NaN, so an unknown duration of that kind goes out as
  // null.
  return {{"duration_seconds",
           std::isfinite(duration_seconds) ? json::SortedJson(duration_seconds) : json::SortedJson(nullptr)},
          {"filename", filename},
          {"kind", "video-redact"},
          {"options", options.to_json()},
          {"size_bytes", size_bytes}};
}

}  // namespace narv::api::wire

namespace narv::api::wire {

NarvError unreadable(const json::Error& e) {
  log::get("narv_api::client")
      ->warn("a reply could not be read (line {} column {})", e.position().line, e.position().column);
  return NarvError::unreadable();
}

std::string body_text(const json::SortedJson& body) {
  try {
    return json::dump(body);
  } catch (const std::runtime_error& e) {
    // Callers thus meet the same error type here as for a failed request, with the writer's reason
    // in it.
    throw NarvError::bad_answer(e.what());
  }
}

}  // namespace narv::api::wire
