/*
 * Gives callers one object for talking to the document service, with the plain records they fill
 * in for it. A NarvClient holds the base address, a shared HTTP client and a callable that
 * supplies the device key. Its general calls work on path segments, query pairs and bodies and
 * give back raw strings, while most named operations give back typed records. Some results feed
 * later calls, such as a document's id for sharing or a job's id for its parts.
 */
#pragma once
// Stand-ins for the client core until it lands; replaced at that merge.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "narv/api/account.hpp"
#include "narv/api/chat.hpp"
#include "narv/api/extract_options.hpp"
#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/options.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/url.hpp"

namespace narv::api {

// One file to send. `size` is a stored number that does not follow later changes on disk, so make
// the record again after the file is rewritten.
struct FileUpload {
  std::filesystem::path path;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  static FileUpload make(const std::filesystem::path& path);  // throws std::filesystem::filesystem_error
};

// No words to include or exclude is an empty list here, whereas VideoJobOptions marks it with an
// absent one.
struct PiiOptions {
  std::vector<std::string> include_words;
  std::vector<std::string> exclude_words;
  bool faces = false;
  AudioMode audio = AudioMode::Bleep;
  ImageStyle image_style = ImageStyle::Solid;
  PiiGroup category_group = PiiGroup::CommonPii;
};

struct TextDocument {
  std::string filename;
  std::vector<std::string> chunks;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

http::Settings http_settings();

class NarvClient {
 public:
  using KeyProvider = std::function<std::optional<std::string>()>;
  // Taking a callable instead of a key leaves room for the key to change during the client's life;
  // none stands for no device key.
  NarvClient(platform::Url base_url, KeyProvider device_key);

  static platform::Url production_url();

  http::Request request(http::Method method, const std::vector<std::string>& segments, const QueryPairs& query) const;
  // A default stop token has no stop source behind it, so a call made with it cannot be cancelled
  // by its caller.
  std::string send(const http::Request& request, std::stop_token stop = {}) const;
  std::string post_json(const std::vector<std::string>& segments, const json::SortedJson& body,
                        std::stop_token stop = {}) const;
  std::string upload(const std::vector<std::string>& segments, const QueryPairs& query, const std::string& field,
                     const std::vector<FileUpload>& files, std::stop_token stop = {}) const;
  static QueryPairs pii_query(const PiiOptions& options);

  const platform::Url& base_url() const { return base_url_; }
  // Copy the pointer to keep the HTTP client beyond this object's life; the reference itself ends
  // with it.
  const std::shared_ptr<http::Client>& http() const { return http_; }

  // The operations of the document service.
  std::vector<DocumentResult> extract(const std::vector<FileUpload>& files, const ExtractOptions& options,
                                      std::stop_token stop = {}) const;
  // `enrich` and `window` convert to each other silently, so swapping them still compiles; check
  // their order at the call.
  std::vector<DocumentResult> process_text(std::vector<TextDocument> documents, bool summarise,
                                           SummaryLength summary_length, bool enrich, std::uint32_t window,
                                           std::stop_token stop = {}) const;
  std::string combine_summaries(const std::vector<std::pair<std::string, std::string>>& items, SummaryLength length,
                                std::stop_token stop = {}) const;
  std::vector<PiiResult> detect_pii(const std::vector<FileUpload>& files, const PiiOptions& options,
                                    std::stop_token stop = {}) const;
  // Offsets in the result count code points, not bytes of `text`: in UTF-8 "é Ann", the name is at
  // offset 2 but at byte 3.
  std::vector<PiiEntity> detect_pii_in_text(const std::string& text, PiiGroup group, std::stop_token stop = {}) const;
  std::vector<RedactionResult> redact(const std::vector<FileUpload>& files, const PiiOptions& options,
                                      std::stop_token stop = {}) const;
  StoredDocument store_document(const FileUpload& file, std::stop_token stop = {}) const;
  // `document_id` is the id of a StoredDocument. Without `max_downloads` the link has no download
  // limit.
  ShareLink create_share(const std::string& document_id, std::int64_t expires_in,
                         std::optional<std::int64_t> max_downloads, std::stop_token stop = {}) const;
  std::vector<ShareLink> shares(const std::string& document_id, std::stop_token stop = {}) const;
  void revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop = {}) const;
  // The caller owns the stream. Unlike the other service operations, this one takes no stop token.
  std::unique_ptr<ChatStream> chat(std::vector<ChatDocument> documents, std::vector<ChatMessage> messages,
                                   std::optional<std::string> conversation_summary,
                                   std::optional<std::string> continuation_token) const;
  GraphExtraction extract_graph(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                                const std::vector<KindSpec>& relation_types, std::stop_token stop = {}) const;
  void wake_worker(std::stop_token stop = {}) const;
  void warm_language_model(std::stop_token stop = {}) const;
  // The returned job carries the id for the later job calls, and `part_size` and `parts` for
  // cutting up the upload. Use is_final on a fetched job to tell when polling can end.
  VideoJob create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                            const VideoJobOptions& options, std::stop_token stop = {}) const;
  void upload_job_part(const std::string& job_id, std::uint32_t part, std::string data, std::stop_token stop = {}) const;
  VideoJob start_video_job(const std::string& job_id, std::stop_token stop = {}) const;
  VideoJob video_job(const std::string& job_id, std::stop_token stop = {}) const;
  std::vector<VideoJob> video_jobs(std::stop_token stop = {}) const;
  VideoJob cancel_video_job(const std::string& job_id, std::stop_token stop = {}) const;
  std::string video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop = {}) const;
  std::string video_job_captions(const std::string& job_id, std::stop_token stop = {}) const;
  Account account(std::stop_token stop = {}) const;
  void forget_device(std::stop_token stop = {}) const;

 private:
  platform::Url base_url_;
  std::shared_ptr<http::Client> http_;
  KeyProvider device_key_;
};

}  // namespace narv::api
