#pragma once
// HTTP and HTTPS exchanges over libcurl. One `Client` per run is shared by every caller: it pools
// connections, DNS answers and TLS sessions. Requests are blocking calls made on pool threads;
// every call takes a std::stop_token and gives up within a few milliseconds of a stop request.
//
// Safety rules that hold for every request: redirects are never followed, TLS peers and host
// names are always verified, only http and https are spoken, plain-http requests never go through
// a proxy (they would show their keys to it), and header values marked sensitive
// (authorisation, keys, tokens) never appear in logs or descriptions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace narv::http {

using Duration = std::chrono::milliseconds;

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view to_string(Method method);  // "GET", "POST", ...

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged nor shown in descriptions
};

// The content of one multipart part, read as the request is sent.
class PartSource {
 public:
  virtual ~PartSource() = default;
  // Fills at most buffer.size() bytes (never more than 4096) and returns how many; 0 means the
  // source has ended. May throw: the exchange then fails with Error::Kind::Source.
  virtual std::size_t read(std::span<char> buffer) = 0;
  // Starts again from the first byte (a request retried on a fresh connection sends its body
  // again). False when the source cannot.
  virtual bool rewind() = 0;
};

// Streams an open file from its first byte; takes ownership of `fd` and closes it.
std::unique_ptr<PartSource> file_source(int fd);

// One part of a multipart/form-data body. Its headers are written with the texts as given:
//   Content-Disposition: form-data; name="{name}"; filename="{filename}"
//   Content-Type: {content_type}
// None of the three may hold a double quote, a CR, an LF or a NUL (the request is refused with
// Error::Kind::Invalid): callers escape file names themselves.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;  // declared length: exactly this many bytes are sent
  std::shared_ptr<PartSource> source;
};

// A multipart/form-data body. The client writes its Content-Type (with the boundary) and its
// total Content-Length; a form without parts is still sent, as a body with no parts.
struct Form {
  std::vector<FormPart> parts;
};

// An exchange slower than `bytes_per_second` for a whole `window` (rounded up to whole seconds)
// is ended as a timeout.
struct LowSpeed {
  std::uint32_t bytes_per_second = 1;
  Duration window{0};
};

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute http or https URL
  std::vector<Header> headers;
  std::string body;          // sent as is with its length, unless `form` is set
  std::optional<Form> form;  // multipart/form-data
  // Per-request overrides of the client's limits (a stream of events uses low-speed limits
  // instead of a whole-exchange timeout). A zero timeout means none.
  std::optional<Duration> timeout;
  std::optional<LowSpeed> low_speed;

  // "POST https://host/path" with the query left out (it may carry personal words).
  std::string describe() const;
};

struct Response {
  int status = 0;
  // The final reply's headers in the order received (names as sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A failed exchange. what() is a short technical description, never shown to users as is.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    Transport,  // name resolution, connection, TLS, a broken or cut-off exchange
    Timeout,    // connect timeout, whole-exchange timeout, low-speed limit
    Cancelled,  // the stop token was triggered
    Source,     // a form part's content could not be read (see part())
    Invalid,    // the request was refused before anything was sent (URL, header, part header)
    TooLarge,   // a reply body read whole would be longer than Settings::max_body
  };
  Error(Kind kind, std::string description, std::optional<std::size_t> part = std::nullopt,
        std::optional<int> status = std::nullopt);
  Kind kind() const { return kind_; }
  // For Kind::Source: the index of the form part whose source failed.
  std::optional<std::size_t> part() const { return part_; }
  // For Transport and Timeout: the reply's status when it had arrived before the body broke off.
  std::optional<int> status() const { return status_; }
  // The description alone (what() is the same text).
  std::string description() const { return what(); }

 private:
  Kind kind_;
  std::optional<std::size_t> part_;
  std::optional<int> status_;
};

struct Settings {
  std::string user_agent;
  Duration connect_timeout{std::chrono::seconds(30)};
  Duration timeout{std::chrono::seconds(900)};  // the whole exchange; zero for none
  std::optional<LowSpeed> low_speed;
  // The longest reply body read whole (a broken or hostile peer must not exhaust memory); a
  // streamed 2xx body is handed out piece by piece and not bounded here.
  std::uint64_t max_body = 256u << 20;
};

class Client {
 public:
  // Throws std::runtime_error when libcurl cannot be set up.
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const { return settings_; }

  // Sends the request and reads the whole reply, whatever its status. Throws Error.
  Response send(const Request& request, std::stop_token stop = {}) const;

  // Returns false to abandon the rest of the body (the call then returns normally); may throw,
  // and the exception then leaves `stream` unchanged.
  using ChunkHandler = std::function<bool(std::string_view chunk)>;

  // Sends the request. The body of a 2xx reply is handed to `on_chunk` piece by piece as it
  // arrives, on the calling thread, and the returned body is empty; the body of any other reply
  // is read whole into the returned Response and `on_chunk` is not called. Throws Error.
  Response stream(const Request& request, const ChunkHandler& on_chunk, std::stop_token stop = {}) const;

 private:
  struct Shared;
  Response exchange(const Request& request, const ChunkHandler* on_chunk, std::stop_token stop) const;

  Settings settings_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace narv::http
