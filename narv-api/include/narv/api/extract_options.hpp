#pragma once
#include <cstdint>

#include "narv/api/options.hpp"

namespace narv::api {

// The options of one extract call.
struct ExtractOptions {
  bool chunks = false;                                   // the text cut into chunks instead of one text
  bool enrich = false;                                   // chunk contexts from the service
  std::uint32_t window = 0;                              // the enrichment window, sent when `enrich` is set
  bool summarise = false;                                // a summary of each document
  SummaryLength summary_length = SummaryLength::Medium;  // sent when `summarise` is set
  bool count_tokens = false;                             // the documents' token counts
  bool operator==(const ExtractOptions&) const = default;
};

}  // namespace narv::api
