/*
 * Gets one document's summary through a single process_text call on a batch of one, and reports a
 * missing summary as a SummaryError whose kind says where it failed.
 */
#include "narv/api/client.hpp"
#include "narv/api/extraction.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/ingest/summariser.hpp"

namespace narv::ingest {

std::string CloudSummariser::summarise(const std::string& title, const std::string& text, std::stop_token stop) {
  std::vector<api::DocumentResult> results;
  // Only NarvError is translated; any other exception reaches the caller unchanged.
  try {
    results = service_->process_text({api::TextDocument{title, {text}}}, /*summarise=*/true, api::SummaryLength::Short,
                                     /*enrich=*/false, /*window=*/2, std::move(stop));
  } catch (const api::NarvError& e) {
    throw SummaryError(SummaryError::Kind::Service, e.what());
  }
  if (!results.empty()) {
    const auto& first = results.front();
    // A summary wins over an error reported beside it.
    if (first.summary) return *first.summary;
    if (first.llm_error) throw SummaryError(SummaryError::Kind::Model, *first.llm_error);
  }
  throw SummaryError(SummaryError::Kind::NoSummary, "no summary");
}

}  // namespace narv::ingest
