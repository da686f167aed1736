#pragma once
// A scripted HTTP server on 127.0.0.1 standing in for the document service. It records every
// request exactly as it arrived and answers with the replies a test queued for its route.
//
//   FakeService service;
//   service.on("POST", "/api/v1/documents/extract", Reply::json(R"({"results":[]})"));
//   ... point the client at service.url() ...
//   auto sent = service.wait_for_requests(1);
//   EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace httplib {
class Server;
}

namespace narv::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived on the wire.
struct RecordedRequest {
  std::string method;
  std::string target;                // the request target as sent: raw path and query
  std::string path;                  // the raw path (percent-encoding kept), without the query
  std::optional<std::string> query;  // the raw query without "?"; none when there was no "?"
  Headers headers;                   // names as sent; grouped by name (case-insensitively)
  std::string body;                  // the exact body bytes (empty when bodies are not recorded)
  std::uint64_t body_size = 0;       // bytes received, recorded or not
  int remote_port = 0;               // tells the client's connections apart

  // The first header of that name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The query read as application/x-www-form-urlencoded pairs, in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// One scripted reply.
struct Reply {
  int status = 200;
  Headers headers;       // sent as given, "Content-Type" included
  std::string body;      // sent whole with a Content-Length, unless `chunked`
  bool chunked = false;  // send `chunks` with chunked transfer encoding, one write each
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};  // waited before every chunk but the first
  // Stop at the end until FakeService::release() (or the server's end): a whole reply then sends
  // nothing at all, a chunked one sends its headers and chunks but never ends its body.
  bool hold = false;

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
  // `body` cut into pieces of `piece` bytes (at least 1), each sent as its own chunk.
  static Reply pieces(std::string body, std::size_t piece, std::string content_type = "application/octet-stream");
  // Server-sent events: `body` as "text/event-stream" in pieces of `piece` bytes.
  static Reply events(std::string body, std::size_t piece = 1 << 16);

  Reply& with_header(std::string name, std::string value);
  Reply& with_pause(std::chrono::milliseconds between_chunks);
  Reply& held();
};

class FakeService {
 public:
  // Computes a reply from the request (device sign-in polls, echoes, counters).
  using Responder = std::function<Reply(const RecordedRequest&)>;

  FakeService();   // listening on 127.0.0.1 at a free port when the constructor returns
  ~FakeService();  // releases held replies and stops
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}", without a trailing slash

  // Queues a reply for METHOD and a raw path (exact match, without the query). Each request
  // takes the next queued reply; the last one stays and answers every later request. A request
  // without any scripted reply gets 404 with {"detail":"no scripted reply for METHOD PATH"}.
  FakeService& on(std::string method, std::string path, Reply reply);
  FakeService& on(std::string method, std::string path, Responder responder);

  // Lets every held reply finish, now and from now on.
  void release();
  // Off: bodies are counted but not kept (uploads of hundreds of megabytes).
  void record_bodies(bool on);

  // Requests are recorded once their body has been read, before they are answered.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived and returns all of them; fails the
  // current test, listing the requests that came, when the wait limit passes first.
  std::vector<RecordedRequest> wait_for_requests(std::size_t count) const;

 private:
  using Scripted = std::variant<Reply, Responder>;
  struct Route {
    std::vector<Scripted> queue;
    std::size_t next = 0;
  };
  Reply answer(const RecordedRequest& request);
  // Waits `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d);
  // Waits until released; false when the server is stopping.
  bool wait_released();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
  bool record_bodies_ = true;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace narv::testing
