/*
 * Describes files for upload and talks to the service through a shared HTTP client, turning HTTP
 * failures and non-2xx replies into NarvError. A call starts in request(), which asks the key
 * provider for the device key and builds an address under the base URL. post_json() adds a JSON
 * body to that and upload() a multipart form. Both end in deliver(), which returns the body of a
 * 2xx reply or throws. The constructor refuses a base address that fails
 * require_secure_or_loopback, as well as an empty provider or client, so the other methods use
 * them unchecked.
 */
#include "narv/api/client.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media_types.hpp"
#include "narv/api/base_url.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/utf8.hpp"
#include "wire.hpp"

namespace narv::api {
namespace {

constexpr const char* kUserAgent = "FileNarvalet-Linux/0.1.0";
constexpr const char* kProductionUrl = "https://api.filenarvalet.com";
constexpr const char* kOctetStream = "application/octet-stream";

[[noreturn]] void stop_process(const char* expectation) {
  std::fprintf(stderr, "%s\n", expectation);
  std::abort();
}

// The last normal component of a path, as a path library that skips "." components names it:
// none for "/", "." and anything ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // Equality is allowed so that the empty piece after a final slash is still visited:
  // "/srv/a.txt/" yields "", "srv", "a.txt", "" and leaves "a.txt" as the last one.
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Only a final ".." matters: "a/.." has no name, while "a/../b" is still "b".
  if (last == "..") return std::nullopt;
  return last;
}

// The text after the last "." of the last component; none without one, or for a name whose only
// dot starts it (".profile").
std::optional<std::string_view> extension_of(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "archive.tar.gz" gives "gz"; a name ending in a dot gives an empty extension rather than none.
  return name->substr(dot + 1);
}

// Quotes and line ends would end the part's header early; they travel percent-encoded.
std::string escape_part_filename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

NarvError cannot_read(const FileUpload& file, std::string_view why) { return file.cannot_read(why); }

std::shared_ptr<http::PartSource> open_for_upload(const FileUpload& file) {
  return http::file_source(file.open().release());  // owns the descriptor from here
}

// Source and Invalid keep the HTTP layer's own description; the remaining kinds go through
// transport(), which replaces it with a general message.
NarvError from_http(const http::Error& e) {
  switch (e.kind()) {
    case http::Error::Kind::Source:
    case http::Error::Kind::Invalid: return NarvError::bad_answer(e.description());
    default: return transport(e);
  }
}

// Sends the request; the body of a 2xx reply. A failed form part is named by its file.
std::string deliver(const http::Client& http, const http::Request& request, std::stop_token stop,
                    const std::vector<FileUpload>& files = {}) {
  http::Response reply;
  try {
    reply = http.send(request, std::move(stop));
  } catch (const http::Error& e) {
    // The part number is used as an index into files, which works because upload() adds one part
    // per file in the same order. Without files the bound check fails and the error takes the
    // general route.
    if (e.kind() == http::Error::Kind::Source && e.part() && *e.part() < files.size())
      throw cannot_read(files[*e.part()], e.description());
    throw from_http(e);
  }
  if (!reply.ok()) throw NarvError::from_status(static_cast<std::uint16_t>(reply.status), reply.body);
  return std::move(reply.body);
}

}  // namespace

// The provider owns its copy of the key and gives the same answer at each call. A provider holding
// no key makes NarvClient::request() throw signed_out.
DeviceKeyProvider fixed_device_key(std::optional<std::string> key) {
  return [key = std::move(key)] { return key; };
}

FileUpload FileUpload::describe(const std::filesystem::path& path) {
  // stat follows symbolic links, so the size is that of the target. It is recorded here and handed
  // to the form as it stands when upload() later opens the file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::filesystem::filesystem_error("cannot read the file's metadata", path,
                                            std::error_code(errno, std::system_category()));
  FileUpload file;
  file.path = path;
  auto name = last_component(path.native());
  file.filename = name ? platform::utf8::lossy(*name) : std::string();
  file.mime_type = mime_type_for(path);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::string FileUpload::mime_type_for(const std::filesystem::path& path) {
  auto extension = extension_of(path.native());
  // No extension, one that isn't valid UTF-8 and one without a known type all end as the general
  // binary type, so the result is never empty for want of a match.
  if (!extension || !platform::utf8::is_valid(*extension)) return kOctetStream;
  auto type = media_types::for_extension(*extension);
  return type ? std::string(*type) : kOctetStream;
}

json::Json FileUpload::to_json() const {
  json::Json j = json::Json::object();
  // A Linux path may hold bytes that aren't UTF-8, which JSON text can't carry. The converted path
  // may therefore not lead back to the file.
  j["path"] = platform::utf8::lossy(path.native());
  j["filename"] = filename;
  j["mime_type"] = mime_type;
  j["size"] = size;
  return j;
}

json::SortedJson TextDocument::to_json() const { return json::SortedJson{{"chunks", chunks}, {"filename", filename}}; }

http::Settings http_settings() {
  http::Settings s;
  s.user_agent = kUserAgent;
  s.connect_timeout = std::chrono::seconds(30);
  s.timeout = std::chrono::seconds(900);
  return s;
}

// Builds a new client at each call. A failure ends the process, so callers never get a null
// pointer.
std::shared_ptr<const http::Client> http_client() {
  try {
    return std::make_shared<const http::Client>(http_settings());
  } catch (const std::exception&) {
    stop_process("the HTTP client builds");
  }
}

const platform::Url& NarvClient::production_url() {
  // Parsed once, on first use; C++ makes this initialisation safe when several threads arrive
  // together.
  static const platform::Url url = [] {
    auto parsed = platform::Url::parse(kProductionUrl);
    if (!parsed) stop_process("the production URL is valid");
    return *parsed;
  }();
  return url;
}

NarvClient::NarvClient(platform::Url base_url, DeviceKeyProvider device_key, std::shared_ptr<const http::Client> http)
    : base_url_(std::move(base_url)), device_key_(std::move(device_key)), http_(std::move(http)) {
  // The checks read the members because the parameters have already been moved from.
  require_secure_or_loopback(base_url_);
  if (!device_key_ || !http_) throw std::invalid_argument("the service client needs a key provider and an HTTP client");
}

http::Request NarvClient::request(http::Method method, const std::vector<std::string>& segments,
                                  const Query& query) const {
  // The provider is asked again for each request, so a key that changes or disappears takes effect
  // at the next one.
  auto key = device_key_();
  if (!key) throw NarvError::signed_out();
  // "." and ".." would climb to another endpoint, an empty segment would make a different path.
  for (const auto& segment : segments)
    if (segment.empty() || segment == "." || segment == "..")
      throw NarvError::bad_answer("The narv can't ask for that: an identifier is empty or unsafe.");

  platform::Url url = base_url_;
  auto path = url.path_segments();
  // A base ending in a slash has an empty last segment. Dropping it makes "/x/" lead to
  // "/x/api/v1/..." instead of "/x//api/v1/...".
  if (!path.empty() && path.back().empty()) path.pop_back();
  path.push_back("api");
  path.push_back("v1");
  for (const auto& segment : segments) path.push_back(platform::encode_path_segment(segment));
  url.set_path_segments(std::move(path));
  // An empty query is set as absent, since an empty string would stand for an address with a bare
  // "?".
  url.set_query(query.empty() ? std::nullopt : std::optional<std::string>(platform::form_urlencode(query)));

  http::Request r;
  r.method = method;
  r.url = url.str();
  r.headers.push_back({"Authorization", "Bearer " + *key, true});
  return r;
}

std::string NarvClient::send(const http::Request& request, std::stop_token stop) const {
  return deliver(*http_, request, std::move(stop));
}

std::string NarvClient::post_json(const std::vector<std::string>& segments, const json::SortedJson& body,
                                  std::stop_token stop) const {
  auto r = request(http::Method::Post, segments);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = wire::body_text(body);
  return send(r, std::move(stop));
}

std::string NarvClient::upload(const std::vector<std::string>& segments, const Query& query, std::string_view field,
                               const std::vector<FileUpload>& files, std::stop_token stop) const {
  http::Form form;
  // Files are opened before the request is built, and their sources stay in the form together, so
  // an upload of many files holds as many open descriptors.
  for (const auto& file : files) {
    auto source = open_for_upload(file);
    // mime_type is a field that callers can fill themselves, so it is checked again before it goes
    // into the form part.
    std::string type = media_types::is_media_type(file.mime_type) ? file.mime_type : kOctetStream;
    form.parts.push_back(
        {std::string(field), escape_part_filename(file.filename), std::move(type), file.size, std::move(source)});
  }
  auto r = request(http::Method::Post, segments, query);
  r.form = std::move(form);
  return deliver(*http_, r, std::move(stop), files);
}

Query NarvClient::pii_query(const PiiOptions& options) {
  Query q;
  q.emplace_back("category_group", std::string(to_string(options.category_group)));
  // Each word becomes its own pair: "a" and "b" give include_words twice, not one joined value.
  for (const auto& word : options.include_words) q.emplace_back("include_words", word);
  // The parameter is left out when faces is off, not sent as "false".
  if (options.faces) q.emplace_back("faces", "true");
  return q;
}

// Only TooLarge means that a reply came but was refused; everything else reads as offline.
// deliver() sorts out Source and Invalid beforehand, but device sign-in calls this directly.
NarvError transport(const http::Error& e) {
  if (e.kind() == http::Error::Kind::TooLarge) {
    log::get("narv_api::client")->warn("a reply was refused: {}", e.description());
    return NarvError::unreadable();
  }
  return NarvError::offline();
}

}  // namespace narv::api
