// The service interface carried out by NarvClient: every operation is handed to the client.
#include "narv/api/client.hpp"
#include "narv/core/narv_service.hpp"

namespace narv::core {
namespace {

// The methods keep no state between calls and add no lock, retry or check of their own. They catch
// nothing either, so an exception thrown by the client reaches the caller unchanged, and a stop
// token goes on to the client, which alone can act on it. An operation added to the interface
// needs an override here that passes its arguments in the order the client takes them.
class ClientService : public NarvService {
 public:
  // The client must not be null: nothing checks it here, and the methods dereference c_ directly.
  explicit ClientService(std::shared_ptr<const api::NarvClient> client) : c_(std::move(client)) {}

  std::vector<api::DocumentResult> extract(const std::vector<api::FileUpload>& files, const ExtractOptions& options,
                                           std::stop_token stop) override {
    return c_->extract(files, options, stop);
  }
  // The documents come by value so that they can be moved on to the client without a copy made
  // here. A caller that still needs its list must pass a copy.
  std::vector<api::DocumentResult> process_text(std::vector<api::TextDocument> documents, bool summarise,
                                                api::SummaryLength summary_length, bool enrich, std::uint32_t window,
                                                std::stop_token stop) override {
    return c_->process_text(std::move(documents), summarise, summary_length, enrich, window, stop);
  }
  std::string combine_summaries(const std::vector<std::pair<std::string, std::string>>& items,
                                api::SummaryLength length, std::stop_token stop) override {
    return c_->combine_summaries(items, length, stop);
  }
  std::vector<api::PiiResult> detect_pii(const std::vector<api::FileUpload>& files, const api::PiiOptions& options,
                                         std::stop_token stop) override {
    return c_->detect_pii(files, options, stop);
  }
  // Works on plain text with a single group, where detect_pii takes uploads and a whole set of
  // options.
  std::vector<api::PiiEntity> detect_pii_in_text(const std::string& text, api::PiiGroup group,
                                                 std::stop_token stop) override {
    return c_->detect_pii_in_text(text, group, stop);
  }
  std::vector<api::RedactionResult> redact(const std::vector<api::FileUpload>& files, const api::PiiOptions& options,
                                           std::stop_token stop) override {
    return c_->redact(files, options, stop);
  }
  api::StoredDocument store_document(const api::FileUpload& file, std::stop_token stop) override {
    return c_->store_document(file, stop);
  }
  // An absent max_downloads is passed on as absent: no default is put in, and expires_in is not
  // checked for its range.
  api::ShareLink create_share(const std::string& document_id, std::int64_t expires_in,
                              std::optional<std::int64_t> max_downloads, std::stop_token stop) override {
    return c_->create_share(document_id, expires_in, max_downloads, stop);
  }
  std::vector<api::ShareLink> shares(const std::string& document_id, std::stop_token stop) override {
    return c_->shares(document_id, stop);
  }
  // There is no return value, so a failure could show itself here only as an exception from the
  // client.
  void revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop) override {
    c_->revoke_share(document_id, share_id, stop);
  }
  // The only operation without a stop token. The caller owns the returned stream through its
  // unique_ptr.
  std::unique_ptr<api::ChatStream> chat(std::vector<api::ChatDocument> documents,
                                        std::vector<api::ChatMessage> messages,
                                        std::optional<std::string> conversation_summary,
                                        std::optional<std::string> continuation_token) override {
    // All four arguments were taken by value and are given up here; nothing may read them after
    // this call.
    return c_->chat(std::move(documents), std::move(messages), std::move(conversation_summary),
                    std::move(continuation_token));
  }
  api::GraphExtraction extract_graph(const std::vector<std::string>& chunks,
                                     const std::vector<api::KindSpec>& entity_types,
                                     const std::vector<api::KindSpec>& relation_types, std::stop_token stop) override {
    return c_->extract_graph(chunks, entity_types, relation_types, stop);
  }
  void wake_worker(std::stop_token stop) override { c_->wake_worker(stop); }
  void warm_language_model(std::stop_token stop) override { c_->warm_language_model(stop); }
  // Carries only the name, size and duration of the video, not its bytes: those go through
  // upload_job_part under a job id.
  api::VideoJob create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                 const api::VideoJobOptions& options, std::stop_token stop) override {
    return c_->create_video_job(filename, size_bytes, duration_seconds, options, stop);
  }
  // The part's bytes are moved through, so this layer makes no second copy of them. The part
  // number is passed as given; counting the parts is up to the caller.
  void upload_job_part(const std::string& job_id, std::uint32_t part, std::string data, std::stop_token stop) override {
    c_->upload_job_part(job_id, part, std::move(data), stop);
  }
  api::VideoJob start_video_job(const std::string& job_id, std::stop_token stop) override {
    return c_->start_video_job(job_id, stop);
  }
  api::VideoJob video_job(const std::string& job_id, std::stop_token stop) override {
    return c_->video_job(job_id, stop);
  }
  std::vector<api::VideoJob> video_jobs(std::stop_token stop) override { return c_->video_jobs(stop); }
  api::VideoJob cancel_video_job(const std::string& job_id, std::stop_token stop) override {
    return c_->cancel_video_job(job_id, stop);
  }
  // One call fetches one part. Nothing here loops over the parts or joins them.
  std::string video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop) override {
    return c_->video_job_result(job_id, part, stop);
  }
  std::string video_job_captions(const std::string& job_id, std::stop_token stop) override {
    return c_->video_job_captions(job_id, stop);
  }

 private:
  // Shared ownership keeps the client alive for as long as the service exists, even if its creator
  // lets go of it. Being const, it offers only the client's const methods.
  std::shared_ptr<const api::NarvClient> c_;
};

}  // namespace

// The class is local to this source, so this function is the way to get one, seen from outside
// only as a NarvService.
std::shared_ptr<NarvService> client_service(std::shared_ptr<const api::NarvClient> client) {
  return std::make_shared<ClientService>(std::move(client));
}

}  // namespace narv::core
