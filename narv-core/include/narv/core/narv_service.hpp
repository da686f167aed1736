#pragma once
// The document service as the document operations see it: its 22 operations and nothing else.
// Held as std::shared_ptr<NarvService> by the batch, the quick runner, the video job runner, the
// hot folders and pond reading; `client_service` gives the one implementation over NarvClient,
// and tests use the scriptable fake of narv-testing.
//
// Every operation is a blocking call, made from a task of the runtime; any number may run at
// once. Each fails only by throwing api::NarvError, except `chat`, which returns its stream at once
// (failures arrive as its items), and `wake_worker` and `warm_language_model`, which never fail.
// A stop request abandons the exchange; the call then throws NarvError (Offline).
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "narv/api/chat.hpp"
#include "narv/api/error.hpp"
#include "narv/api/extract_options.hpp"
#include "narv/api/options.hpp"

namespace narv::api {
struct FileUpload;
struct PiiOptions;
struct TextDocument;
struct DocumentResult;
struct PiiResult;
struct PiiEntity;
struct RedactionResult;
struct StoredDocument;
struct ShareLink;
struct KindSpec;
struct GraphExtraction;
struct VideoJobOptions;
struct VideoJob;
class NarvClient;
}  // namespace narv::api

namespace narv::core {

using api::ExtractOptions;
using api::NarvError;

class NarvService {
 public:
  virtual ~NarvService() = default;

  // 1. The "results" of the reply, one per file, in the order sent.
  virtual std::vector<api::DocumentResult> extract(const std::vector<api::FileUpload>& files,
                                                   const ExtractOptions& options, std::stop_token stop = {}) = 0;
  // 2.
  virtual std::vector<api::DocumentResult> process_text(std::vector<api::TextDocument> documents, bool summarise,
                                                        api::SummaryLength summary_length, bool enrich,
                                                        std::uint32_t window, std::stop_token stop = {}) = 0;
  // 3. items: (file name, summary) pairs. The combined summary.
  virtual std::string combine_summaries(const std::vector<std::pair<std::string, std::string>>& items,
                                        api::SummaryLength length, std::stop_token stop = {}) = 0;
  // 4.
  virtual std::vector<api::PiiResult> detect_pii(const std::vector<api::FileUpload>& files,
                                                 const api::PiiOptions& options, std::stop_token stop = {}) = 0;
  // 5.
  virtual std::vector<api::PiiEntity> detect_pii_in_text(const std::string& text, api::PiiGroup group,
                                                         std::stop_token stop = {}) = 0;
  // 6.
  virtual std::vector<api::RedactionResult> redact(const std::vector<api::FileUpload>& files,
                                                   const api::PiiOptions& options, std::stop_token stop = {}) = 0;
  // 7.
  virtual api::StoredDocument store_document(const api::FileUpload& file, std::stop_token stop = {}) = 0;
  // 8. max_downloads: none for no limit.
  virtual api::ShareLink create_share(const std::string& document_id, std::int64_t expires_in,
                                      std::optional<std::int64_t> max_downloads, std::stop_token stop = {}) = 0;
  // 9.
  virtual std::vector<api::ShareLink> shares(const std::string& document_id, std::stop_token stop = {}) = 0;
  // 10.
  virtual void revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop = {}) = 0;
  // 11. Returns at once; nothing is sent until the stream is first asked for an item.
  virtual std::unique_ptr<api::ChatStream> chat(std::vector<api::ChatDocument> documents,
                                                std::vector<api::ChatMessage> messages,
                                                std::optional<std::string> conversation_summary,
                                                std::optional<std::string> continuation_token) = 0;
  // 12.
  virtual api::GraphExtraction extract_graph(const std::vector<std::string>& chunks,
                                             const std::vector<api::KindSpec>& entity_types,
                                             const std::vector<api::KindSpec>& relation_types,
                                             std::stop_token stop = {}) = 0;
  // 13, 14. Never fail: every failure is dropped.
  virtual void wake_worker(std::stop_token stop = {}) = 0;
  virtual void warm_language_model(std::stop_token stop = {}) = 0;
  // 15. duration_seconds: not finite when unknown.
  virtual api::VideoJob create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                         const api::VideoJobOptions& options, std::stop_token stop = {}) = 0;
  // 16. data: the part's bytes.
  virtual void upload_job_part(const std::string& job_id, std::uint32_t part, std::string data,
                               std::stop_token stop = {}) = 0;
  // 17-20.
  virtual api::VideoJob start_video_job(const std::string& job_id, std::stop_token stop = {}) = 0;
  virtual api::VideoJob video_job(const std::string& job_id, std::stop_token stop = {}) = 0;
  virtual std::vector<api::VideoJob> video_jobs(std::stop_token stop = {}) = 0;
  virtual api::VideoJob cancel_video_job(const std::string& job_id, std::stop_token stop = {}) = 0;
  // 21. One part of the job's result file, as bytes.
  virtual std::string video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop = {}) = 0;
  // 22. The captions in WebVTT.
  virtual std::string video_job_captions(const std::string& job_id, std::stop_token stop = {}) = 0;
};

// The service interface carried out by the document service's client.
std::shared_ptr<NarvService> client_service(std::shared_ptr<const api::NarvClient> client);

}  // namespace narv::core
