#pragma once
// The query pairs and JSON bodies of the service operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narv/api/client.hpp"
#include "narv/api/error.hpp"
#include "narv/api/extract_options.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/json.hpp"

namespace narv::api::wire {

Query extract_query(const ExtractOptions& options);
// `pii_pairs`: the detection pairs of the same options; exclusions, audio and picture style follow.
Query redact_query(Query pii_pairs, const PiiOptions& options);

json::SortedJson process_text_body(const std::vector<TextDocument>& documents, bool summarise, SummaryLength length,
                                   bool enrich, std::uint32_t window);
json::SortedJson combine_summaries_body(const std::vector<std::pair<std::string, std::string>>& items,
                                        SummaryLength length);
json::SortedJson text_body(const std::string& text);
json::SortedJson create_share_body(std::int64_t expires_in, std::optional<std::int64_t> max_downloads);
// Passages cut to their first 8,000 characters.
json::SortedJson graph_body(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                            const std::vector<KindSpec>& relation_types);
json::SortedJson video_job_body(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                const VideoJobOptions& options);

// The first `limit` Unicode scalar values of UTF-8 text (the whole text when it is shorter).
std::string_view first_characters(std::string_view text, std::size_t limit);

}  // namespace narv::api::wire

namespace narv::api::wire {

// The unreadable-answer failure of a reply the reader refused; only where the reader stopped is
// logged, since its description can quote the reply.
NarvError unreadable(const json::Error& e);

// A request body as compact JSON; text that cannot be written (not UTF-8) is a BadAnswer.
std::string body_text(const json::SortedJson& body);

// Reads a whole reply body with `read` (a callable taking the parsed root node). The reader
// takes the body over, so a large reply is held once.
template <class F>
auto read_reply(std::string body, F&& read) {
  try {
    return read(json::parse(std::move(body)));
  } catch (const json::Error& e) {
    throw unreadable(e);
  }
}

}  // namespace narv::api::wire
