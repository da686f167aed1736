/*
 * Runs an HTTP server on the loopback interface that records requests and answers them from
 * scripted queues. Handlers run on the server's threads while the test thread adds routes and
 * reads the record, so routes, requests and flags are guarded by one mutex, and one condition
 * variable wakes waiters when a request arrives, a release comes or shutdown begins. A request is
 * recorded before its reply is chosen, so a test can wait for a request whose reply is still held.
 * Shutdown sets a flag that ends pauses and holds, then stops the server and joins its thread.
 */
#include "narv/testing/fake_service.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "narv/testing/wait_limit.hpp"

namespace narv::testing {
namespace {

// httplib reads a multipart body as parts unless the request type hides it; the original type is
// kept under this name while routing and put back in the record.
constexpr const char* kHiddenType = "X-Fake-Service-Content-Type";
// httplib adds these to every request; they were never on the wire.
constexpr std::string_view kAddedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Decodes plus signs and percent escapes in one pass: "a%2Bb+c" becomes "a+b c". A percent sign
// without two hex digits after it stays as it is, so malformed input is kept and not rejected.
std::string form_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Pairs keep their order and duplicates. A name without an equals sign gets an empty value, so
// "a=1&b" gives (a, 1) and (b, empty). Splitting comes before decoding, which lets an escaped & or
// = stay inside a name or value.
std::vector<std::pair<std::string, std::string>> RecordedRequest::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query || query->empty()) return pairs;
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

Reply Reply::pieces(std::string body, std::size_t piece, std::string content_type) {
  Reply r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunked = true;
  // A piece size of 0 would never advance the loop, so it counts as 1. "hello" in pieces of 2
  // becomes "he", "ll", "o"; an empty body gives no chunks.
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < body.size(); at += piece) r.chunks.push_back(body.substr(at, piece));
  return r;
}

Reply Reply::events(std::string body, std::size_t piece) { return pieces(std::move(body), piece, "text/event-stream"); }

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::with_pause(std::chrono::milliseconds between_chunks) {
  pause = between_chunks;
  return *this;
}

// A whole reply is held before anything is sent. A chunked reply sends its chunks first and is
// held just before the end of the body, so the client sees an unfinished response.
Reply& Reply::held() {
  hold = true;
  return *this;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  s.set_keep_alive_max_count(1000);
  s.set_tcp_nodelay(true);
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is ours to change until it is routed.
    auto& r = const_cast<httplib::Request&>(req);
    if (auto it = r.headers.find("Content-Type"); it != r.headers.end()) {
      r.headers.emplace(kHiddenType, it->second);
      r.headers.erase(it);
    }
    // Unhandled lets the request go on to the routes registered below.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handle = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    auto question = req.target.find('?');
    rec.path = req.target.substr(0, question);
    if (question != std::string::npos) rec.query = req.target.substr(question + 1);
    rec.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers) {
      if (std::find(std::begin(kAddedHeaders), std::end(kAddedHeaders), name) != std::end(kAddedHeaders)) continue;
      rec.headers.emplace_back(iequals(name, kHiddenType) ? "Content-Type" : name, value);
    }
    bool keep;
    {
      std::lock_guard lock(mutex_);
      // The setting is read once per request, so a switch in the middle of a body cannot leave
      // half of it recorded.
      keep = record_bodies_;
    }
    if (reader) {
      (*reader)([&](const char* data, std::size_t n) {
        if (keep) rec.body.append(data, n);
        // The size is counted even when the bytes are dropped, so tests with large bodies can
        // still check the length.
        rec.body_size += n;
        return true;
      });
    } else {
      rec.body = keep ? req.body : std::string();
      rec.body_size = req.body.size();
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
    }
    changed_.notify_all();

    // The reply lives in shared ownership because the chunk provider below runs after this handler
    // has returned. The same holds for the position in next.
    auto reply = std::make_shared<Reply>(answer(rec));
    res.status = reply->status;
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : reply->headers) {
      // For a chunked reply the type is passed to set_chunked_content_provider instead, so adding
      // it here as well would send the header twice.
      if (reply->chunked && iequals(name, "Content-Type")) content_type = value;
      else res.headers.emplace(name, value);
    }
    if (!reply->chunked) {
      // False means the service is shutting down, not that the reply was released.
      if (reply->hold && !wait_released()) {
        res.status = 503;
        return;
      }
      res.body = reply->body;
      return;
    }
    auto next = std::make_shared<std::size_t>(0);
    // httplib calls this repeatedly, and one call sends one chunk. Returning true with chunks left
    // asks for another call; after the last chunk the same call goes on to the hold and the end of
    // the body. Returning false breaks the response off, on shutdown or when the client has gone.
    res.set_chunked_content_provider(content_type, [this, reply, next](std::size_t, httplib::DataSink& sink) {
      auto& i = *next;
      if (i < reply->chunks.size()) {
        // The pause falls between chunks only, so the first one goes out at once.
        if (i > 0 && !pause(reply->pause)) return false;
        const auto& chunk = reply->chunks[i++];
        // An empty chunk is not written, but its position is still passed and the pause before it
        // still applies.
        if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
        if (i < reply->chunks.size()) return true;
      }
      if (reply->hold && !wait_released()) return false;
      sink.done();
      return true;
    });
  };

  const std::string any = ".*";
  s.Get(any, [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
  s.Delete(any, [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
  auto with_body = [handle](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    handle(q, r, &c);
  };
  s.Post(any, with_body);
  s.Put(any, with_body);
  s.Patch(any, with_body);
  // DELETE is registered in both forms because it may come with or without a body.
  s.Delete(any, with_body);

  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake service could not bind a port");
  port_ = static_cast<std::uint16_t>(port);
  // The socket is listening already: connections wait in its backlog until the loop accepts.
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  // stop() only ends a loop that has started.
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between checking its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();  // waits for the handlers, which the flag above lets go
  thread_.join();
}

std::string FakeService::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Repeated calls for the same method and path queue further replies instead of replacing the
// first. The path is compared without its query string.
FakeService& FakeService::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].queue.emplace_back(std::move(reply));
  return *this;
}

FakeService& FakeService::on(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].queue.emplace_back(std::move(responder));
  return *this;
}

Reply FakeService::answer(const RecordedRequest& request) {
  Scripted scripted;
  {
    std::lock_guard lock(mutex_);
    auto found = routes_.find({request.method, request.path});
    if (found == routes_.end() || found->second.queue.empty()) {
      return Reply::json(fmt::format(R"({{"detail":"no scripted reply for {} {}"}})", request.method, request.path),
                         404);
    }
    auto& route = found->second;
    // The queue moves forward but stays on its last entry: with A then B scripted, the first
    // request gets A and later ones get B. The entry is copied so that a responder runs without
    // the lock and may itself call methods such as requests().
    scripted = route.queue[route.next];
    if (route.next + 1 < route.queue.size()) ++route.next;
  }
  if (auto* reply = std::get_if<Reply>(&scripted)) return *reply;
  return std::get<Responder>(scripted)(request);
}

// Nothing here sets the flag back, so replies held later go straight through as well.
void FakeService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeService::record_bodies(bool on) {
  std::lock_guard lock(mutex_);
  record_bodies_ = on;
}

bool FakeService::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The result is true when the full time has passed and false on shutdown. Other notifications
  // wake the thread, but the condition sends it back to waiting for the rest of the time.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

bool FakeService::wait_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return released_ || stopping_; });
  // Shutdown wins over release: if both flags are set, the caller still gives up.
  return !stopping_;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// On a timeout this records a test failure and returns what has arrived, so the result can hold
// fewer than count requests; callers should check its size before indexing. It may also hold more.
std::vector<RecordedRequest> FakeService::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= count; })) {
    std::string came;
    for (const auto& r : requests_) came += "\n  " + r.method + " " + r.target;
    ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for " << count << " requests; the fake service got "
                  << requests_.size() << came;
  }
  return requests_;
}

}  // namespace narv::testing
