#include "narv/ingest/cloud_parser.hpp"

#include "narv/api/client.hpp"
#include "narv/api/extraction.hpp"
#include "narv/core/file_kinds.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest {

bool CloudParser::can_parse(const std::filesystem::path& path) const { return core::file_kinds::is_extractable(path); }

ParsedDocument CloudParser::parse(const SourceFile& source, std::stop_token stop) const {
  const auto& path = source.name;
  api::FileUpload file;
  try {
    // The bytes sent are those of `source.bytes`; the service knows the file by its own name.
    file = api::FileUpload::describe(source.bytes);
    file.filename = platform::utf8::lossy(path.filename().native());
    file.mime_type = api::FileUpload::mime_type_for(path);
  } catch (const std::filesystem::filesystem_error& e) {
    throw ParseError::failed(e.code().message());
  }
  // The document's text, not its chunk list; no enrichment, summary or token count.
  api::ExtractOptions options;
  std::vector<api::DocumentResult> results;
  try {
    results = service_->extract({file}, options, stop);
  } catch (const api::NarvError& e) {
    throw ParseError::cloud(e);
  } catch (const std::exception& e) {
    throw ParseError::failed(e.what());
  }
  if (results.empty()) throw ParseError::failed("no answer");
  const auto& first = results.front();
  if (!first.success || !first.content) throw ParseError::failed(first.error.value_or("extraction failed"));
  ParsedDocument document{parse::title(path), first.content->chunks()};
  if (!has_text(document.pages)) throw ParseError::empty();
  return document;
}

}  // namespace narv::ingest
