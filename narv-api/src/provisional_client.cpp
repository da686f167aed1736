// Stand-in for the client core until it lands.
#include "narv/api/provisional_client.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/platform/utf8.hpp"

namespace narv::api {

// Records the size at the time of choosing, which FileUpload::open later compares with the file.
// file_size throws std::filesystem::filesystem_error when the path is missing or is no regular
// file it can measure.
FileUpload FileUpload::make(const std::filesystem::path& path) {
  FileUpload f;
  f.path = path;
  // Only the name shown and sent is made valid UTF-8; path keeps the original bytes, without which
  // the file could not be opened again.
  f.filename = platform::utf8_lossy(path.filename().string());
  f.size = std::filesystem::file_size(path);
  auto ext = path.extension().string();
  f.mime_type = ext == ".pdf" ? "application/pdf" : ext == ".txt" ? "text/plain" : "application/octet-stream";
  return f;
}

http::Settings http_settings() {
  http::Settings s;
  s.user_agent = "FileNarvalet-Linux/0.1.0";
  return s;
}

NarvClient::NarvClient(platform::Url base_url, KeyProvider device_key)
    : base_url_(std::move(base_url)), http_(std::make_shared<http::Client>(http_settings())),
      device_key_(std::move(device_key)) {}

// The parsed optional is dereferenced without a check, so the literal has to remain a valid URL.
platform::Url NarvClient::production_url() { return *platform::Url::parse("https://api.narvalet.example"); }

// The key is asked for anew on each request, so a changed key counts from the next one. Without a
// key this throws SignedOut before anything is sent.
http::Request NarvClient::request(http::Method method, const std::vector<std::string>& segments,
                                  const QueryPairs& query) const {
  auto key = device_key_();
  if (!key) throw NarvError::signed_out();
  auto url = base_url_;
  auto path = url.path_segments();
  // A base path ending in a slash has an empty last segment. Dropping it turns "/x/" plus "jobs"
  // into /x/api/v1/jobs, without a doubled slash.
  if (!path.empty() && path.back().empty()) path.pop_back();
  path.push_back("api");
  path.push_back("v1");
  for (const auto& s : segments)
    if (s != "." && s != "..") path.push_back(platform::encode_path_segment(s));
  url.set_path_segments(path);
  // No pairs means no query at all, not an empty one.
  url.set_query(query.empty() ? std::nullopt : std::optional<std::string>(platform::form_urlencode(query)));
  http::Request r;
  r.method = method;
  r.url = url.str();
  r.headers.push_back({"Authorization", "Bearer " + *key, true});
  return r;
}

// Returns only the body of a reply that is ok; an http::Error becomes Offline and any other status
// goes through from_status, so callers need not look at the status.
std::string NarvClient::send(const http::Request& request, std::stop_token stop) const {
  http::Response response;
  try {
    response = http_->send(request, stop);
  } catch (const http::Error&) {
    throw NarvError::offline();
  }
  if (!response.ok()) throw NarvError::from_status(static_cast<std::uint16_t>(response.status), response.body);
  return std::move(response.body);
}

std::string NarvClient::post_json(const std::vector<std::string>& segments, const json::SortedJson& body,
                                  std::stop_token stop) const {
  auto r = request(http::Method::Post, segments, {});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::dump(body);
  return send(r, stop);
}

std::string NarvClient::upload(const std::vector<std::string>& segments, const QueryPairs& query,
                               const std::string& field, const std::vector<FileUpload>& files,
                               std::stop_token stop) const {
  http::Form form;
  for (const auto& f : files) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started while the upload runs.
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw NarvError::bad_answer(fmt::format("Couldn't read {}: {}", f.filename, std::generic_category().message(errno)));
    form.parts.push_back({field, f.filename, f.mime_type, f.size, http::file_source(fd)});
  }
  auto r = request(http::Method::Post, segments, query);
  r.form = std::move(form);
  return send(r, stop);
}

QueryPairs NarvClient::pii_query(const PiiOptions& o) {
  QueryPairs q{{"category_group", std::string(to_string(o.category_group))}};
  // Each word gets its own pair, so the words a and b give include_words=a&include_words=b. faces
  // is left out when it is off.
  for (const auto& w : o.include_words) q.emplace_back("include_words", w);
  if (o.faces) q.emplace_back("faces", "true");
  return q;
}

}  // namespace narv::api
