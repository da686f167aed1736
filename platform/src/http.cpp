/*
 * Sends HTTP requests through libcurl and returns the answer whole, or passes a successful one to
 * a handler chunk by chunk. Both ways run through Client::exchange, which sets up a request handle
 * for the call, drives it in its own loop and turns the outcome into a Response or a thrown Error.
 * The callbacks work on that call's Transfer, where they leave body, headers and failures for
 * exchange to pick up. Connections, DNS answers and TLS sessions live in the client's share handle
 * behind its mutexes, so later calls can reuse them. Both the loop and the callbacks watch the
 * stop token.
 */
#include "narv/platform/http.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "narv/platform/log.hpp"

namespace narv::http {
namespace {

// Caps one read from a PartSource, so the stop token is looked at again after at most this many
// bytes.
constexpr std::size_t kPartRead = 4096;

spdlog::logger& logger() {
  static const auto log = narv::log::get("narv_platform::http");
  return *log;
}
// The multi loop wakes at least this often even when nothing happens on the socket.
constexpr int kPollMs = 1000;

void global_init() {
  // An exception leaves the flag unset, so the next client tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to start");
  });
}

bool has_control(std::string_view text) {
  // The length is spelled out because the literal's own NUL would otherwise end it. A line break
  // would split a header line, and a NUL would cut the C string that libcurl gets.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  // The form with four iterators also compares the lengths. Only ASCII letters are folded,
  // whatever the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_http_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  auto scheme = url.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https");
}

bool is_https_url(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Trailing CR and LF go too, since libcurl hands over header lines with their line ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Owns the descriptor. Reading with pread at its own offset leaves the descriptor's file position
// alone and makes a rewind a plain reset.
class FileSource : public PartSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }

  std::size_t read(std::span<char> buffer) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), offset_);
      if (got >= 0) {
        offset_ += got;
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
  }
  bool rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  int fd_;
  off_t offset_ = 0;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// libcurl returns the head of the grown list, or null with the old list intact and still owned by
// `list`. On success the old pointer is released first, since reset would otherwise free the very
// list it is being given.
void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

struct Transfer;

// What libcurl hands to on_part_read and on_part_seek for one form part. `sent` runs up to `size`,
// the length already announced for the part.
struct PartContext {
  Transfer* transfer = nullptr;
  std::size_t index = 0;
  PartSource* source = nullptr;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
};

// Everything one exchange's callbacks reach. Callbacks never let an exception into libcurl:
// they park it here and the exchange rethrows it once libcurl has returned.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t max_body = 0;
  std::stop_token stop;
  // Null when the body is to be gathered whole; otherwise the caller's handler, which outlives the
  // exchange.
  const Client::ChunkHandler* on_chunk = nullptr;
  Response response;
  std::exception_ptr failure;
  // The handler returned false: an end the caller chose, not a failure.
  bool abandoned = false;
  std::vector<PartContext> parts;

  // Only 2xx answers go to the handler. A 404 to a streamed request is gathered in response.body
  // under max_body, so the caller can still read what the server said.
  bool streaming_body() {
    if (!on_chunk) return false;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code >= 200 && code <= 299;
  }
};

Error too_large(const Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  constexpr std::uint64_t kMiB = 1u << 20;
  // A cap of 10485760 reads "10 MiB", one of 1500 reads "1500 bytes".
  auto cap = t.max_body % kMiB == 0 && t.max_body > 0 ? fmt::format("{} MiB", t.max_body / kMiB)
                                                      : fmt::format("{} bytes", t.max_body);
  return Error(Error::Kind::TooLarge, "the answer is larger than " + cap, std::nullopt,
               code > 0 ? std::optional<int>(static_cast<int>(code)) : std::nullopt);
}

// Returning CURL_WRITEFUNC_ERROR ends the transfer, and `failure` or `abandoned` tells exchange
// why. Streamed chunks do not count against max_body.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!t.streaming_body()) {
    if (t.response.body.size() + length > t.max_body) {
      t.failure = std::make_exception_ptr(too_large(t));
      return CURL_WRITEFUNC_ERROR;
    }
    t.response.body.append(data, length);
    return length;
  }
  try {
    if (!(*t.on_chunk)(std::string_view(data, length))) {
      t.abandoned = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line = trim(std::string_view(data, length));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim reply (100 Continue) is forgotten.
    t.response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = line.substr(0, colon);
    auto value = trim(line.substr(colon + 1));
    t.response.headers.emplace_back(std::string(name), std::string(value));
    // A body read whole is given its announced room at once (no doubling on the way), or
    // refused before it arrives when it would not fit.
    std::uint64_t announced = 0;
    if (iequals(name, "Content-Length") && !t.streaming_body() &&
        std::from_chars(value.data(), value.data() + value.size(), announced).ec == std::errc()) {
      if (announced > t.max_body) {
        t.failure = std::make_exception_ptr(too_large(t));
        // A count other than `length` makes libcurl end the transfer; exchange then rethrows the
        // parked error.
        return 0;
      }
      t.response.body.reserve(static_cast<std::size_t>(announced));
    }
  }
  return length;
}

// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which exchange takes for a
// cancellation when the stop token agrees.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Feeds one form part to libcurl. With a size of 10000, a roomy buffer and a source that fills
// each request, the calls give 4096, 4096, 1808 and then 0 for the end.
std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& part = *static_cast<PartContext*>(user);
  auto& t = *part.transfer;
  if (t.stop.stop_requested()) return CURL_READFUNC_ABORT;
  std::uint64_t remaining = part.size - part.sent;
  if (remaining == 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size * count, kPartRead, remaining}));
  try {
    std::size_t got = part.source->read(std::span<char>(buffer, want));
    // The part's length is already announced, so a source that runs dry early fails the exchange,
    // with the part's index in the error. Bytes the source holds beyond `size` are not read.
    if (got == 0 || got > want) throw std::runtime_error("the file changed size while it was being sent");
    part.sent += got;
    return got;
  } catch (const std::exception& e) {
    t.failure = std::make_exception_ptr(Error(Error::Kind::Source, e.what(), part.index));
  } catch (...) {
    t.failure = std::make_exception_ptr(Error(Error::Kind::Source, "unknown failure", part.index));
  }
  return CURL_READFUNC_ABORT;
}

// libcurl seeks when it has to send the body again, for instance after a reused connection turns
// out to be closed. Only a return to the start is supported.
int on_part_seek(void* user, curl_off_t offset, int origin) {
  auto& part = *static_cast<PartContext*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    if (!part.source->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
  // Reset together with the source; otherwise the second pass would think part of the data had
  // gone out and end too soon.
  part.sent = 0;
  return CURL_SEEKFUNC_OK;
}

[[noreturn]] void invalid(std::string what) { throw Error(Error::Kind::Invalid, std::move(what)); }

// Reports a refused option as Kind::Invalid, since nothing has been sent at this stage.
void check(CURLcode code, const char* what) {
  if (code != CURLE_OK) invalid(fmt::format("{}: {}", what, curl_easy_strerror(code)));
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  check(curl_easy_setopt(easy, option, value), "the request could not be set up");
}

// Rounds up because libcurl counts this window in whole seconds, and gives at least 1 because 0
// would switch the check off: 1500 becomes 2, and 1 becomes 1.
long seconds_up(Duration d) { return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000)); }

}  // namespace

// The results are string literals, so their data() ends in a NUL; exchange relies on that when it
// passes the name to libcurl.
std::string_view to_string(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enum.
  return "GET";
}

// Takes over `fd`: the source closes it when destroyed.
std::unique_ptr<PartSource> file_source(int fd) { return std::make_unique<FileSource>(fd); }

std::string Request::describe() const {
  std::string_view u = url;
  // Query and fragment are cut because they may carry keys, and this text goes to the log. Without
  // either, find_first_of gives npos and the whole address stays.
  u = u.substr(0, u.find_first_of("?#"));
  // Leave out any user name and password of the authority.
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    auto authority = u.substr(scheme + 3);
    auto end = authority.find('/');
    // The last @ before the first slash ends the credentials, so u:p@q@h leaves h. An @ in the
    // path is kept.
    auto at = authority.substr(0, end).rfind('@');
    if (at != std::string_view::npos)
      return fmt::format("{} {}{}", to_string(method), u.substr(0, scheme + 3), authority.substr(at + 1));
  }
  return fmt::format("{} {}", to_string(method), u);
}

// The name is matched without regard to case, and the first match wins when a header occurs more
// than once.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// `part` is the zero-based index of the form part at fault, and `status` the HTTP status if an
// answer had begun; each is empty when it does not apply.
Error::Error(Kind kind, std::string description, std::optional<std::size_t> part, std::optional<int> status)
    : std::runtime_error(std::move(description)), kind_(kind), part_(part), status_(status) {}

// libcurl keeps a pointer to this object for the lock callbacks, so it must stay at one address
// for as long as the share handle lives.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // There is a mutex for each kind of shared data. The access mode is ignored, so readers shut
  // each other out as well.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

Client::Client(Settings settings) : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  if (!shared_->share) throw std::runtime_error("libcurl could not make a share handle");
  bool ok = curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get()) == CURLSHE_OK &&
            curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  // A constructor that throws gets no destructor call, so the share handle is freed here.
  if (!ok) {
    curl_share_cleanup(shared_->share);
    throw std::runtime_error("libcurl could not share connections");
  }
}

// No exchange may still be running: request handles that use the share must be gone before it is
// cleaned up.
Client::~Client() { curl_share_cleanup(shared_->share); }

Response Client::send(const Request& request, std::stop_token stop) const {
  return exchange(request, nullptr, std::move(stop));
}

Response Client::stream(const Request& request, const ChunkHandler& on_chunk, std::stop_token stop) const {
  return exchange(request, &on_chunk, std::move(stop));
}

Response Client::exchange(const Request& request, const ChunkHandler* on_chunk, std::stop_token stop) const {
  if (stop.stop_requested()) throw Error(Error::Kind::Cancelled, "cancelled before sending");
  auto started = std::chrono::steady_clock::now();

  Mime mime;  // freed after the request handle, as libcurl asks
  Easy easy(curl_easy_init());
  if (!easy) throw Error(Error::Kind::Transport, "libcurl could not make a request handle");
  // The callbacks get pointers to this object and its parts, so it must not move while the
  // transfer runs.
  Transfer t;
  t.easy = easy.get();
  t.stop = stop;
  t.on_chunk = on_chunk;
  t.max_body = settings_.max_body;

  CURL* e = easy.get();
  char error_text[CURL_ERROR_SIZE] = {};
  set(e, CURLOPT_ERRORBUFFER, error_text);
  set(e, CURLOPT_SHARE, shared_->share);
  // Connections in a share handle may be used by one thread after another, which libcurl
  // supports for HTTP/1.1 but not for multiplexed HTTP/2 connections.
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl takes the address as a C string, so a NUL inside would cut it short unnoticed.
  if (has_control(request.url)) invalid("the address holds a line break");
  if (!is_http_url(request.url)) invalid("only http and https addresses are spoken");
  set(e, CURLOPT_URL, request.url.c_str());
  // A plain-http request (a service on this machine) carries its headers, keys included, in the
  // clear: it goes straight to its host, never through a proxy named by the environment.
  if (!is_https_url(request.url)) set(e, CURLOPT_PROXY, "");
  if (!settings_.user_agent.empty()) set(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(settings_.timeout).count()));
  // The request's own limit beats the client's, and a window of 0 sets none: a request can thus
  // lift the limit that the client's settings impose.
  if (auto low = request.low_speed ? request.low_speed : settings_.low_speed; low && low->window.count() > 0) {
    set(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low->bytes_per_second));
    set(e, CURLOPT_LOW_SPEED_TIME, seconds_up(low->window));
  }
  set(e, CURLOPT_WRITEFUNCTION, &on_write);
  set(e, CURLOPT_WRITEDATA, &t);
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, &t);
  set(e, CURLOPT_NOPROGRESS, 0L);
  set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(e, CURLOPT_XFERINFODATA, &t);

  List headers;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    // A line break would start another header line, and a colon in the name would move the point
    // where name and value part. For a sensitive header not even the name goes into the error.
    if (h.name.empty() || has_control(h.name) || has_control(h.value) || h.name.find(':') != std::string::npos)
      invalid(fmt::format("the header {} cannot be sent", h.sensitive ? "(hidden)" : h.name));
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    // libcurl sends "X-A;" as a header with an empty value, whereas "X-A:" would drop the header;
    // the Expect and Content-Type lines below use that second form.
    append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip, and no content type unless the caller names one.
  append(headers, "Expect:");
  // libcurl would otherwise give a plain body its own default type. With a form its multipart type
  // has to stay, since it names the boundary between the parts.
  if (!has_content_type && !request.form) append(headers, "Content-Type:");
  set(e, CURLOPT_HTTPHEADER, headers.get());

  // A plain body is not copied: libcurl reads request.body in place during the transfer, and the
  // explicit size lets it hold NULs. A POST without a body takes the same branch and sends length
  // 0.
  bool has_body = request.form || !request.body.empty();
  if (request.form) {
    mime.reset(curl_mime_init(e));
    if (!mime) throw std::bad_alloc();
    // Sized once before the loop, because libcurl keeps pointers to the elements and growing the
    // vector later would move them.
    t.parts.resize(request.form->parts.size());
    for (std::size_t i = 0; i < request.form->parts.size(); ++i) {
      const auto& p = request.form->parts[i];
      auto bad = [](std::string_view s) { return has_control(s) || s.find('"') != std::string_view::npos; };
      // Name and filename end up inside quotes in the part's header, which a quote or line break
      // would end early.
      if (bad(p.name) || bad(p.filename) || has_control(p.content_type) || !p.source)
        invalid(fmt::format("the form part {} cannot be sent", i + 1));
      t.parts[i] = PartContext{&t, i, p.source.get(), p.size, 0};
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part) throw std::bad_alloc();
      // The size lets libcurl announce the body's length up front. There is no free callback, as
      // the sources still belong to the request's form.
      check(
          curl_mime_data_cb(part, static_cast<curl_off_t>(p.size), &on_part_read, &on_part_seek, nullptr, &t.parts[i]),
          "the form could not be set up");
      // The three texts hold no quote, CR or LF (checked above), so libcurl writes them unchanged.
      check(curl_mime_name(part, p.name.c_str()), "the form could not be set up");
      check(curl_mime_filename(part, p.filename.c_str()), "the form could not be set up");
      check(curl_mime_type(part, p.content_type.c_str()), "the form could not be set up");
    }
    set(e, CURLOPT_MIMEPOST, mime.get());
  } else if (has_body || request.method == Method::Post) {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(e, CURLOPT_POSTFIELDS, request.body.data());
  }
  // A POST needs nothing more, since the body options already make it one. For the same reason a
  // GET with a body has to get its method name back through CUSTOMREQUEST.
  if (request.method == Method::Get && !has_body) {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method != Method::Post) {
    set(e, CURLOPT_CUSTOMREQUEST, to_string(request.method).data());
  }

  Multi multi(curl_multi_init());
  if (!multi) throw Error(Error::Kind::Transport, "libcurl could not make a transfer loop");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    throw Error(Error::Kind::Transport, "libcurl could not start the transfer");
  // Declared after both handles, so it runs before either is cleaned up, also when something
  // throws: the request must leave the loop first.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};
  // Declared after the loop handle, so it is gone before the handle is.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw Error(Error::Kind::Transport, curl_multi_strerror(mc));
    // Tested before the stop token, so a transfer that has already finished counts as finished
    // even when a stop has just come in.
    if (running == 0) break;
    if (stop.stop_requested()) {
      cancelled = true;
      break;
    }
    // Sleeps until the socket or a libcurl timer needs work, `wake` calls curl_multi_wakeup, or
    // kPollMs is over.
    mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) throw Error(Error::Kind::Transport, curl_multi_strerror(mc));
  }
  if (!cancelled) {
    int left = 0;
    // curl_multi_perform reports only trouble with the loop itself; how the transfer ended comes
    // as a message.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Looked at before `result`, because a parked exception also reaches libcurl as an aborted
  // transfer and would otherwise surface as a vague transport error. It also wins over a
  // cancellation.
  if (t.failure) std::rethrow_exception(t.failure);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // Status and headers are returned as for a success; the body is empty, since the chunks went to
  // the handler.
  if (t.abandoned) return std::move(t.response);
  // The abort may come from on_progress or on_part_read. The stop token is asked as well, so that
  // an abort alone does not pass for a cancellation.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
    logger().debug("{} cancelled after {} ms", request.describe(), elapsed.count());
    throw Error(Error::Kind::Cancelled, "cancelled");
  }
  if (result != CURLE_OK) {
    // The buffer holds the more exact text when libcurl wrote one; the general text for the code
    // stands in when it is empty.
    std::string why = error_text[0] ? std::string(error_text) : curl_easy_strerror(result);
    logger().debug("{} failed after {} ms: {}", request.describe(), elapsed.count(), why);
    // Set when a status line had arrived before the failure, so the caller can tell an answer that
    // broke off from none at all.
    const auto answered = status > 0 ? std::optional<int>(static_cast<int>(status)) : std::nullopt;
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: throw Error(Error::Kind::Timeout, why, std::nullopt, answered);
      // The scheme was checked before sending: an unsupported protocol now is a peer whose
      // answer is not HTTP at all ("Received HTTP/0.9 when not allowed"), a broken exchange.
      case CURLE_URL_MALFORMAT: throw Error(Error::Kind::Invalid, why);
      default: throw Error(Error::Kind::Transport, why, std::nullopt, answered);
    }
  }
  logger().debug("{} -> {} ({} ms)", request.describe(), status, elapsed.count());
  return std::move(t.response);
}

}  // namespace narv::http
