// The operations of the document service, as NarvClient carries them out.
#include <nlohmann/json.hpp>

#include "event_stream.hpp"
#include "narv/api/client.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/utf8.hpp"
#include "wire.hpp"

namespace narv::api {

using wire::read_reply;
using Segments = std::vector<std::string>;

namespace {

// The lambda fills the local list while read(n) goes through the record. The field is required, so
// a reply without it does not pass for one with no entities.
std::vector<PiiEntity> read_entities_reply(const json::Node& n) {
  std::vector<PiiEntity> entities;
  json::Record("struct Reply")
      .required("entities", [&](const json::Node& v) { entities = json::read_list(v, PiiEntity::read); })
      .read(n);
  return entities;
}

// The record of the job asked about. A reply about another job would be taken for this one (its
// result saved as this video's redaction), so it is a reply that makes no sense.
VideoJob read_job_reply(std::string body, const std::string& job_id) {
  auto job = read_reply(std::move(body), VideoJob::read);
  if (job.id != job_id) {
    log::get("narv_api::client")->warn("asked about video job {}, the reply was about job {}", job_id, job.id);
    throw NarvError::unreadable();
  }
  return job;
}

// Whether the reply says it is a stream of server-sent events: its media type, whatever its
// parameters and letter case.
bool is_event_stream(const http::Response& response) {
  // The first Content-Type header decides, and a reply without one is no event stream.
  for (const auto& [name, value] : response.headers) {
    if (platform::utf8::lower(name) != "content-type") continue;
    // "Text/Event-Stream ; charset=utf-8" is cut at the semicolon, lowered, then freed of the
    // space left before the cut, and so matches. Without a semicolon find gives npos and the whole
    // value is kept.
    std::string type = platform::utf8::lower(value.substr(0, value.find(';')));
    // An empty or blank value gives npos, which the next line turns into an empty type that
    // matches nothing.
    auto last = type.find_last_not_of(" \t");
    return type.substr(0, last == std::string::npos ? 0 : last + 1) == "text/event-stream";
  }
  return false;
}

std::string read_summary_reply(const json::Node& n) {
  std::string summary;
  json::Record("struct Reply")
      .required("summary", [&](const json::Node& v) { summary = json::read_string(v); })
      .read(n);
  return summary;
}

// For replies whose top level is a bare array, unlike the records above; T needs a static read
// that takes a node.
template <class T>
std::vector<T> read_array(const json::Node& n) {
  return json::read_list(n, T::read);
}

}  // namespace

std::vector<DocumentResult> NarvClient::extract(const std::vector<FileUpload>& files, const ExtractOptions& options,
                                                std::stop_token stop) const {
  // All files travel in one form, each as a part under the same field name.
  auto body = upload({"documents", "extract"}, wire::extract_query(options), "files", files, stop);
  // results is taken from a temporary, so the list is moved out and not copied.
  return read_reply(std::move(body), ExtractResponse::read).results;
}

std::vector<DocumentResult> NarvClient::process_text(std::vector<TextDocument> documents, bool summarise,
                                                     SummaryLength summary_length, bool enrich, std::uint32_t window,
                                                     std::stop_token stop) const {
  auto body = post_json({"documents", "text"},
                        wire::process_text_body(documents, summarise, summary_length, enrich, window), stop);
  // The answer has the shape of an extraction reply, so uploaded files and plain texts share one
  // reader.
  return read_reply(std::move(body), ExtractResponse::read).results;
}

std::string NarvClient::combine_summaries(const std::vector<std::pair<std::string, std::string>>& items,
                                          SummaryLength length, std::stop_token stop) const {
  auto body = post_json({"documents", "summaries", "combine"}, wire::combine_summaries_body(items, length), stop);
  return read_reply(std::move(body), read_summary_reply);
}

std::vector<PiiResult> NarvClient::detect_pii(const std::vector<FileUpload>& files, const PiiOptions& options,
                                              std::stop_token stop) const {
  auto body = upload({"pii", "extract"}, pii_query(options), "files", files, stop);
  return read_reply(std::move(body), PiiResponse::read).results;
}

std::vector<PiiEntity> NarvClient::detect_pii_in_text(const std::string& text, PiiGroup group,
                                                      std::stop_token stop) const {
  // Built by hand because post_json takes no query: the group goes into the query, the text into
  // the JSON body.
  auto r = request(http::Method::Post, {"pii", "extract", "text"}, {{"category_group", std::string(to_string(group))}});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = wire::body_text(wire::text_body(text));
  return read_reply(send(r, stop), read_entities_reply);
}

std::vector<RedactionResult> NarvClient::redact(const std::vector<FileUpload>& files, const PiiOptions& options,
                                                std::stop_token stop) const {
  // Starts from the query that detect_pii sends, so a change in pii_query reaches both calls.
  auto body = upload({"pii", "redact"}, wire::redact_query(pii_query(options), options), "files", files, stop);
  return read_reply(std::move(body), RedactionResponse::read).results;
}

StoredDocument NarvClient::store_document(const FileUpload& file, std::stop_token stop) const {
  // The form field is named "file" here, not "files", and the list holds just this one upload.
  return read_reply(upload({"documents"}, {}, "file", {file}, stop), StoredDocument::read);
}

ShareLink NarvClient::create_share(const std::string& document_id, std::int64_t expires_in,
                                   std::optional<std::int64_t> max_downloads, std::stop_token stop) const {
  auto body = post_json({"documents", document_id, "shares"}, wire::create_share_body(expires_in, max_downloads), stop);
  return read_reply(std::move(body), ShareLink::read);
}

std::vector<ShareLink> NarvClient::shares(const std::string& document_id, std::stop_token stop) const {
  auto body = send(request(http::Method::Get, {"documents", document_id, "shares"}, {}), stop);
  return read_reply(std::move(body), read_array<ShareLink>);
}

void NarvClient::revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop) const {
  // The reply's body is dropped; returning without an exception is the sign of success.
  send(request(http::Method::Delete, {"documents", document_id, "shares", share_id}, {}), stop);
}

// The request, with its device key, is made now, but the transfer waits for the stream's first
// next(). A NarvError raised while preparing becomes the stream's only item, so the consumer meets
// it where it also meets a failed transfer; other exceptions leave this method.
std::unique_ptr<ChatStream> NarvClient::chat(std::vector<ChatDocument> documents, std::vector<ChatMessage> messages,
                                             std::optional<std::string> conversation_summary,
                                             std::optional<std::string> continuation_token) const {
  // The presence of a token decides, not its content: an empty string still selects chat/continue.
  Segments path = continuation_token ? Segments{"chat", "continue"} : Segments{"chat"};
  try {
    auto r = request(http::Method::Post, path, {});
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"accept", "text/event-stream"});
    r.body = wire::body_text(chat_body(documents, messages, conversation_summary, continuation_token));
    // The transfer holds its own share of the HTTP client and its own request, and does not
    // capture this NarvClient, so the stream does not depend on the client object staying alive.
    Transfer transfer = [http = http_, r = std::move(r)](const std::function<bool(std::string_view)>& on_chunk,
                                                         std::stop_token stop) {
      try {
        // The status and media type are looked at once stream() has returned; by then chunks may
        // already have gone to on_chunk, and the throw below still makes the exchange a failure.
        auto response = http->stream(r, on_chunk, stop);
        // A 2xx reply of another kind (plain JSON) holds no event the reader takes, and would
        // end as an answer without a word.
        if (response.status >= 200 && response.status <= 299 && !is_event_stream(response)) {
          log::get("narv_api::client")->warn("a chat was answered without an event stream");
          throw NarvError::unreadable();
        }
        return TransferEnd{response.status, std::move(response.body)};
      } catch (const http::Error& e) {
        // A failed status whose body broke off still tells what the service answered.
        if (auto status = e.status(); status && (*status < 200 || *status > 299)) return TransferEnd{*status, {}};
        // Reached when there is no status or a 2xx one: a 200 reply that breaks off midway is a
        // transport failure, while a broken 503 has already been returned with its status and an
        // empty body.
        throw transport(e);
      }
    };
    return make_event_stream(std::move(transfer));
  } catch (const NarvError& e) {
    return make_event_stream(e);
  }
}

GraphExtraction NarvClient::extract_graph(const std::vector<std::string>& chunks,
                                          const std::vector<KindSpec>& entity_types,
                                          const std::vector<KindSpec>& relation_types, std::stop_token stop) const {
  auto body = post_json({"graph", "extract"}, wire::graph_body(chunks, entity_types, relation_types), stop);
  return read_reply(std::move(body), GraphExtraction::read);
}

// The lambda captures stop by reference, so it has to run before this method returns. The reply is
// dropped, as nothing depends on it.
void NarvClient::wake_worker(std::stop_token stop) const {
  platform::best_effort<platform::AnyFailure>("waking the worker is only a hint to the service", [&] {
    send(request(http::Method::Post, {"worker", "wake"}, {}), stop);
  });
}

void NarvClient::warm_language_model(std::stop_token stop) const {
  platform::best_effort<platform::AnyFailure>("warming the language model is only a hint to the service", [&] {
    send(request(http::Method::Post, {"llm", "warm"}, {}), stop);
  });
}

// The id in the returned record is what the other job calls take. There is no id to compare with
// yet, so the reply goes through read_reply and not read_job_reply.
VideoJob NarvClient::create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                      const VideoJobOptions& options, std::stop_token stop) const {
  auto body = post_json({"jobs"}, wire::video_job_body(filename, size_bytes, duration_seconds, options), stop);
  return read_reply(std::move(body), VideoJob::read);
}

// Part 2 of job j1 goes to jobs/j1/parts/2. The data is taken by value and moved into the body, so
// a caller that moves it in avoids copying a large buffer.
void NarvClient::upload_job_part(const std::string& job_id, std::uint32_t part, std::string data,
                                 std::stop_token stop) const {
  auto r = request(http::Method::Post, {"jobs", job_id, "parts", std::to_string(part)}, {});
  r.headers.push_back({"content-type", "application/octet-stream"});
  r.body = std::move(data);
  send(r, stop);
}

// The reply must carry the id asked about, or read_job_reply throws; video_job and
// cancel_video_job work the same way.
VideoJob NarvClient::start_video_job(const std::string& job_id, std::stop_token stop) const {
  return read_job_reply(send(request(http::Method::Post, {"jobs", job_id, "start"}, {}), stop), job_id);
}

VideoJob NarvClient::video_job(const std::string& job_id, std::stop_token stop) const {
  return read_job_reply(send(request(http::Method::Get, {"jobs", job_id}, {}), stop), job_id);
}

std::vector<VideoJob> NarvClient::video_jobs(std::stop_token stop) const {
  return read_reply(send(request(http::Method::Get, {"jobs"}, {}), stop), read_array<VideoJob>);
}

VideoJob NarvClient::cancel_video_job(const std::string& job_id, std::stop_token stop) const {
  return read_job_reply(send(request(http::Method::Post, {"jobs", job_id, "cancel"}, {}), stop), job_id);
}

std::string NarvClient::video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop) const {
  // The body is returned byte for byte, one part per call, with no JSON or text step that could
  // alter it.
  return send(request(http::Method::Get, {"jobs", job_id, "result", std::to_string(part)}, {}), stop);
}

std::string NarvClient::video_job_captions(const std::string& job_id, std::stop_token stop) const {
  // Captions are handed out as text, so bytes that are not valid UTF-8 are replaced here, unlike
  // in video_job_result.
  return platform::utf8::lossy(send(request(http::Method::Get, {"jobs", job_id, "captions"}, {}), stop));
}

Account NarvClient::account(std::stop_token stop) const {
  return read_reply(send(request(http::Method::Get, {"account"}, {}), stop),
                    [](const json::Node& n) { return read_account(n); });
}

void NarvClient::forget_device(std::stop_token stop) const {
  // Only the service is told; the key kept on this computer is not removed here.
  send(request(http::Method::Delete, {"device"}, {}), stop);
}

}  // namespace narv::api
