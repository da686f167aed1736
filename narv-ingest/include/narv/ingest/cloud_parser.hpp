#pragma once
// The reader of service-enhanced ponds: the file goes to the document service's text
// extraction, and each piece of content the service returns becomes a page.
#include <memory>

#include "narv/core/narv_service.hpp"
#include "narv/ingest/document_parser.hpp"

namespace narv::ingest {

class CloudParser final : public DocumentParser {
 public:
  explicit CloudParser(std::shared_ptr<core::NarvService> service) : service_(std::move(service)) {}

  // The kinds the service extracts (documents, pictures, video and audio).
  bool can_parse(const std::filesystem::path& path) const override;
  ParsedDocument parse(const SourceFile& file, std::stop_token stop = {}) const override;

 private:
  std::shared_ptr<core::NarvService> service_;
};

}  // namespace narv::ingest
