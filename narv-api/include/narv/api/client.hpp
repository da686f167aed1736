#pragma once
// The one client of the document service: builds authenticated requests under the service base
// URL, sends them through the shared HTTP client, and turns every failure into a NarvError.
// Immutable after construction and shared by every user; it holds no lock and no state of a call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narv/api/account.hpp"
#include "narv/api/chat.hpp"
#include "narv/api/error.hpp"
#include "narv/api/extract_options.hpp"
#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/options.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/url.hpp"

namespace narv::api {

// The current device key, or none when signed out. Asked once for every request; copies share
// what the function captured. It must never block for long nor throw.
using DeviceKeyProvider = std::function<std::optional<std::string>()>;

// A provider that always gives `key` (tools and tests).
DeviceKeyProvider fixed_device_key(std::optional<std::string> key);

// Ordered query pairs; a key may repeat.
using Query = std::vector<std::pair<std::string, std::string>>;

// A local file described for upload.
struct FileUpload {
  std::filesystem::path path;
  std::string filename;    // the path's last component, invalid UTF-8 replaced by U+FFFD
  std::string mime_type;   // guessed from the extension
  std::uint64_t size = 0;  // the length when the file was described

  // Reads the file's metadata (following symbolic links); throws std::filesystem::filesystem_error.
  // The file is not opened: a later change is noticed when it is uploaded.
  static FileUpload describe(const std::filesystem::path& path);
  // The media type for the path's extension, "application/octet-stream" when unknown.
  static std::string mime_type_for(const std::filesystem::path& path);

  // {"path", "filename", "mime_type", "size"}; the path's bytes that are not valid UTF-8 are
  // replaced by U+FFFD, as in `filename`, so that a file named on another system still shows.
  json::Json to_json() const;

  // Opens the file to send it, as it was described. A file that is gone, unreadable, not a
  // regular file (a folder, a FIFO: nothing waits for a writer) or of another size now is refused
  // with cannot_read, before anything is sent.
  platform::files::File open() const;
  // NarvError::BadAnswer "Couldn't read {filename}: {why}".
  NarvError cannot_read(std::string_view why) const;
};

// The personal-data options of detection and redaction.
struct PiiOptions {
  std::vector<std::string> include_words;
  std::vector<std::string> exclude_words;
  bool faces = false;
  AudioMode audio = AudioMode::Bleep;
  ImageStyle image_style = ImageStyle::Solid;
  PiiGroup category_group = PiiGroup::CommonPii;
};

// A document whose text was already extracted.
struct TextDocument {
  std::string filename;
  std::vector<std::string> chunks;

  json::SortedJson to_json() const;  // {"chunks": [...], "filename": "..."}
};

// The settings of the service's HTTP client: user agent, 30 s to connect, 900 s for a whole
// exchange.
http::Settings http_settings();
// A new HTTP client with those settings; the process stops with "the HTTP client builds" when
// the platform's TLS setup is unusable.
std::shared_ptr<const http::Client> http_client();

class NarvClient {
 public:
  // The built-in base URL of the document service.
  static const platform::Url& production_url();

  // `base_url` must be https, or http on a loopback host (so the key never crosses a network in
  // the clear); anything else throws std::invalid_argument.
  NarvClient(platform::Url base_url, DeviceKeyProvider device_key,
             std::shared_ptr<const http::Client> http = http_client());

  const platform::Url& base_url() const { return base_url_; }
  const http::Client& http() const { return *http_; }

  // An authenticated request for `segments` under api/v1 of the base URL. Throws NarvError:
  // SignedOut without a device key, BadAnswer for a segment that is empty, "." or "..".
  http::Request request(http::Method method, const std::vector<std::string>& segments, const Query& query = {}) const;

  // Sends the request; the body of a 2xx reply, else throws NarvError.
  std::string send(const http::Request& request, std::stop_token stop = {}) const;

  // POST of `body` (written compactly, keys sorted) to `segments`, without query.
  std::string post_json(const std::vector<std::string>& segments, const json::SortedJson& body,
                        std::stop_token stop = {}) const;

  // POST of a multipart form carrying every file under `field`, streamed from disk.
  std::string upload(const std::vector<std::string>& segments, const Query& query, std::string_view field,
                     const std::vector<FileUpload>& files, std::stop_token stop = {}) const;

  // ("category_group", group), ("include_words", w) per word, ("faces", "true") when set.
  static Query pii_query(const PiiOptions& options);

  // The operations of the document service. Each throws NarvError, except wake_worker and
  // warm_language_model, which drop every failure, and chat, whose stream carries its failures.
  std::vector<DocumentResult> extract(const std::vector<FileUpload>& files, const ExtractOptions& options,
                                      std::stop_token stop = {}) const;
  std::vector<DocumentResult> process_text(std::vector<TextDocument> documents, bool summarise,
                                           SummaryLength summary_length, bool enrich, std::uint32_t window,
                                           std::stop_token stop = {}) const;
  std::string combine_summaries(const std::vector<std::pair<std::string, std::string>>& items, SummaryLength length,
                                std::stop_token stop = {}) const;
  std::vector<PiiResult> detect_pii(const std::vector<FileUpload>& files, const PiiOptions& options,
                                    std::stop_token stop = {}) const;
  std::vector<PiiEntity> detect_pii_in_text(const std::string& text, PiiGroup group, std::stop_token stop = {}) const;
  std::vector<RedactionResult> redact(const std::vector<FileUpload>& files, const PiiOptions& options,
                                      std::stop_token stop = {}) const;
  StoredDocument store_document(const FileUpload& file, std::stop_token stop = {}) const;
  ShareLink create_share(const std::string& document_id, std::int64_t expires_in,
                         std::optional<std::int64_t> max_downloads, std::stop_token stop = {}) const;
  std::vector<ShareLink> shares(const std::string& document_id, std::stop_token stop = {}) const;
  void revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop = {}) const;
  // Returns at once; nothing is sent until the stream is first asked for an item.
  std::unique_ptr<ChatStream> chat(std::vector<ChatDocument> documents, std::vector<ChatMessage> messages,
                                   std::optional<std::string> conversation_summary,
                                   std::optional<std::string> continuation_token) const;
  // Passages are sent cut to their first 8,000 characters.
  GraphExtraction extract_graph(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                                const std::vector<KindSpec>& relation_types, std::stop_token stop = {}) const;
  void wake_worker(std::stop_token stop = {}) const;
  void warm_language_model(std::stop_token stop = {}) const;
  // duration_seconds: not finite when unknown (sent as null).
  VideoJob create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                            const VideoJobOptions& options, std::stop_token stop = {}) const;
  void upload_job_part(const std::string& job_id, std::uint32_t part, std::string data,
                       std::stop_token stop = {}) const;
  VideoJob start_video_job(const std::string& job_id, std::stop_token stop = {}) const;
  VideoJob video_job(const std::string& job_id, std::stop_token stop = {}) const;
  std::vector<VideoJob> video_jobs(std::stop_token stop = {}) const;
  VideoJob cancel_video_job(const std::string& job_id, std::stop_token stop = {}) const;
  std::string video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop = {}) const;
  // Invalid UTF-8 is replaced by U+FFFD.
  std::string video_job_captions(const std::string& job_id, std::stop_token stop = {}) const;
  // Outside the service interface: the application calls these directly.
  Account account(std::stop_token stop = {}) const;
  void forget_device(std::stop_token stop = {}) const;

 private:
  platform::Url base_url_;
  DeviceKeyProvider device_key_;
  std::shared_ptr<const http::Client> http_;
};

// Any failure of the HTTP client is the service being out of reach, except an answer beyond the
// client's cap on reply bodies, which is an unreadable answer.
NarvError transport(const http::Error& error);

}  // namespace narv::api
