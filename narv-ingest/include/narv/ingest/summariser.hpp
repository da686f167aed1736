#pragma once
// The short summary stored with each document of a service-enhanced pond. Local ponds have no
// summariser. summarise() blocks the calling task and fails by throwing SummaryError, whose
// text says why there is no summary; the ingestor stores none then and goes on.
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace narv::core {
class NarvService;
}

namespace narv::ingest {

class SummaryError : public std::runtime_error {
 public:
  enum class Kind {
    Service,    // the request failed: the service error's text
    Model,      // the service answered without a summary, saying why
    NoSummary,  // "no summary"
  };
  SummaryError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class Summariser {
 public:
  virtual ~Summariser() = default;
  // The summary of a document's text (already masked where the pond masks personal data).
  virtual std::string summarise(const std::string& title, const std::string& text, std::stop_token stop = {}) = 0;
};

// Asks the document service's text processing for a short summary, one document a call, and
// keeps nothing between calls.
class CloudSummariser final : public Summariser {
 public:
  explicit CloudSummariser(std::shared_ptr<core::NarvService> service) : service_(std::move(service)) {}
  std::string summarise(const std::string& title, const std::string& text, std::stop_token stop = {}) override;

 private:
  std::shared_ptr<core::NarvService> service_;
};

}  // namespace narv::ingest
