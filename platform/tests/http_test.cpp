/*
 * Runs the HTTP client against small servers inside the test process and checks both sides of an
 * exchange: what the server recorded and what the caller got back. In the usual path a test
 * registers a reply for a method and path, builds a request from the fixture, sends or streams it,
 * then reads the recorded request. Failures arrive as http::Error, whose kind separates bad input,
 * transport trouble, timeouts, cancellation, oversized bodies and failing part sources. Recorded
 * requests add up over a test, so a test that sends several asks for the running total before it
 * picks its own.
 */
#include "narv/platform/http.hpp"

#include <fcntl.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "narv/testing/fake_service.hpp"
#include "narv/testing/raw_responder.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

using namespace narv;
using namespace std::chrono_literals;
namespace fake = narv::testing;
using fake::FakeService;
using fake::Reply;

namespace {

// The limits are wide enough that a healthy local exchange should not meet them; tests about time
// set their own.
http::Settings quick_settings() {
  http::Settings s;
  s.user_agent = "narv-test/1";
  s.connect_timeout = 5s;
  s.timeout = 30s;
  return s;
}

// The service is declared before the client, so it is destroyed after it and outlives the client's
// connections. The path given to get() is appended to the address as it is, so any escapes must
// already be in it; tests that need another method change the returned request.
class Http : public ::testing::Test {
 protected:
  FakeService service;
  http::Client client{quick_settings()};

  http::Request get(std::string path) const {
    http::Request r;
    r.url = service.url() + path;
    return r;
  }
};

// Returns what follows "boundary=", which is nine characters long, or an empty string if the
// header or the parameter is absent. Callers assert that it is not empty, since an empty boundary
// would make the expected body meaningless.
std::string boundary_of(const fake::RecordedRequest& r) {
  auto type = r.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  return at == std::string::npos ? "" : type.substr(at + 9);
}

// A source that hands out a fixed text, then fails or ends early.
class ScriptedSource : public http::PartSource {
 public:
  ScriptedSource(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
  // Copies at most a buffer's worth per call and returns 0 at the end of the text. With fail_ set
  // it throws there instead, so the failure comes only after all the text has been handed out.
  std::size_t read(std::span<char> buffer) override {
    if (at_ == text_.size()) {
      if (fail_) throw std::runtime_error("the disk went away");
      return 0;
    }
    std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::string text_;
  bool fail_;
  std::size_t at_ = 0;
};

}  // namespace

TEST_F(Http, SendsHeadersAndReadsTheWholeReply) {
  // The escaped slash, and the plus sign in the query below, must reach the server unchanged:
  // decoding %2F would name another path.
  service.on("GET", "/a%2Fb/c", Reply::json(R"({"ok":true})", 201).with_header("X-Extra", "yes"));
  auto request = get("/a%2Fb/c?x=1+2");
  request.headers.push_back({"Authorization", "Bearer secret", true});
  auto reply = client.send(request);

  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Header names are matched without regard to case: the reply carries "X-Extra" and is asked for
  // "x-extra".
  EXPECT_EQ(reply.header("x-extra"), "yes");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto sent = service.wait_for_requests(1).at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/a%2Fb/c");
  EXPECT_EQ(sent.query, "x=1+2");
  EXPECT_EQ(sent.header("User-Agent"), "narv-test/1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer secret");
  EXPECT_FALSE(sent.header("Content-Type"));
  // The description used in logs hides the query and the sensitive header.
  EXPECT_EQ(request.describe(), "GET " + service.url() + "/a%2Fb/c");
}

TEST_F(Http, SendsBodiesByteForByteWithTheGivenMethod) {
  struct Case {
    http::Method method;
    std::string body;
    std::optional<std::string> type;
  };
  // The length is given because the text starts with a zero byte; built from the pointer alone the
  // string would be empty. Together with the line break and the invalid UTF-8 byte it shows that
  // bodies are not treated as text.
  const std::string binary("\x00\xff\r\n{\"a\":1}", 11);
  const std::vector<Case> cases = {
      {http::Method::Post, binary, "application/octet-stream"},
      {http::Method::Post, "", std::nullopt},
      {http::Method::Put, "{}", "application/json"},
      {http::Method::Delete, "", std::nullopt},
  };
  for (const auto& c : cases) service.on(std::string(http::to_string(c.method)), "/x", Reply::json("{}"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto request = get("/x");
    request.method = cases[i].method;
    request.body = cases[i].body;
    if (cases[i].type) request.headers.push_back({"Content-Type", *cases[i].type});
    EXPECT_EQ(client.send(request).status, 200);
    // The service keeps earlier requests, so case i waits for i + 1 of them and takes the last.
    auto sent = service.wait_for_requests(i + 1).at(i);
    EXPECT_EQ(sent.method, http::to_string(cases[i].method));
    EXPECT_EQ(sent.body, cases[i].body);
    // Both sides are optional, so a case without a type demands that no Content-Type is sent at
    // all, not even a default one for an empty POST.
    EXPECT_EQ(sent.header("Content-Type"), cases[i].type);
    // With an Expect header the client could hold back the body while waiting for the server's
    // go-ahead.
    EXPECT_FALSE(sent.header("Expect"));
    if (cases[i].method == http::Method::Post) {
      EXPECT_EQ(sent.header("Content-Length"), std::to_string(cases[i].body.size()));
    }
  }
}

TEST_F(Http, StreamsFormPartsFromFilesWithTheirHeadersAsGiven) {
  fake::TempDir dir;
  std::string big(10000, 'z');
  auto first = dir.write("a.txt", "hello");
  auto second = dir.write("b.bin", big);
  service.on("POST", "/up", Reply::json("{}"));

  // The size is stated apart from the source that delivers the bytes, so the two have to agree;
  // here "hello" is declared as 5.
  auto part = [](std::string name, std::string filename, std::string type, const std::filesystem::path& file,
                 std::uint64_t size) {
    return http::FormPart{std::move(name), std::move(filename), std::move(type), size,
                          http::file_source(::open(file.c_str(), O_RDONLY | O_CLOEXEC))};
  };
  auto request = get("/up");
  request.method = http::Method::Post;
  // The caller does the escaping: the %22 and the UTF-8 bytes of the file name must appear in the
  // part header unchanged, not escaped a second time.
  request.form = http::Form{{part("files", "na%22me\xc3\xa9.txt", "text/plain", first, 5),
                             part("files", "b.bin", "application/octet-stream", second, big.size())}};
  EXPECT_EQ(client.send(request).status, 200);

  auto sent = service.wait_for_requests(1).at(0);
  auto b = boundary_of(sent);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(sent.header("Content-Type"), "multipart/form-data; boundary=" + b);
  // The client chooses the boundary, so the expected body is built around the one found in the
  // sent header and then compared byte for byte.
  std::string expected = "--" + b + "\r\n" +
                         "Content-Disposition: form-data; name=\"files\"; filename=\"na%22me\xc3\xa9.txt\"\r\n"
                         "Content-Type: text/plain\r\n\r\nhello\r\n" +
                         "--" + b + "\r\n" +
                         "Content-Disposition: form-data; name=\"files\"; filename=\"b.bin\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n" +
                         big + "\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(sent.body, expected);
  // A Content-Length means that the total, framing included, was worked out from the declared
  // sizes before the files were read.
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(Http, SendsAFormWithoutParts) {
  service.on("POST", "/up", Reply::json("{}"));
  auto request = get("/up");
  request.method = http::Method::Post;
  // An empty form differs from no form: it still sends a multipart body, which consists of the
  // closing boundary alone.
  request.form = http::Form{};
  EXPECT_EQ(client.send(request).status, 200);
  auto sent = service.wait_for_requests(1).at(0);
  auto b = boundary_of(sent);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(sent.body, "--" + b + "--\r\n");
}

TEST_F(Http, AFailingOrShortPartSourceEndsTheExchangeNamingThePart) {
  service.on("POST", "/up", Reply::json("{}"));
  for (bool fail : {true, false}) {
    auto request = get("/up");
    request.method = http::Method::Post;
    // The first part is sound, so the reported index 1 shows that parts are counted from zero and
    // that the right one is blamed. The second declares 100 bytes but has 3: after "abc" it either
    // throws, and its own message is passed on, or ends early, which is reported as a changed
    // size.
    request.form = http::Form{{{"files", "ok", "text/plain", 2, std::make_shared<ScriptedSource>("ok", false)},
                               {"files", "bad", "text/plain", 100, std::make_shared<ScriptedSource>("abc", fail)}}};
    try {
      client.send(request);
      ADD_FAILURE() << "the exchange succeeded";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Source);
      EXPECT_EQ(e.part(), 1u);
      EXPECT_EQ(e.description(), fail ? "the disk went away" : "the file changed size while it was being sent");
    }
  }
}

TEST_F(Http, RefusesHeaderInjectionBeforeSending) {
  // The three requests carry a line break in a header value, a bare quote in a file name and a
  // line break in a part's type. Each would let a value end its field early and add text of its
  // own to the message.
  std::vector<http::Request> bad(3, get("/x"));
  bad[0].headers.push_back({"X-Key", "a\r\nX-Evil: 1", true});
  bad[1].method = http::Method::Post;
  bad[1].form = http::Form{{{"files", "a\"b", "text/plain", 0, std::make_shared<ScriptedSource>("", false)}}};
  bad[2].method = http::Method::Post;
  bad[2].form = http::Form{{{"files", "ok", "text/plain\r\nX: y", 0, std::make_shared<ScriptedSource>("", false)}}};
  for (const auto& request : bad) {
    try {
      client.send(request);
      ADD_FAILURE() << "sent";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Invalid);
      // The message may say what was wrong but must not repeat the value, which was marked
      // sensitive.
      EXPECT_EQ(std::string(e.what()).find("a\r\n"), std::string::npos) << "a sensitive value leaked";
    }
  }
  // No request was recorded, so the refusal came before anything reached the service.
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Http, StreamsA2xxBodyAsItArrivesAndReadsOtherRepliesWhole) {
  const std::string events = "data: {\"delta\":\"H\xc3\xa9\"}\n\ndata: {\"done\":true}\n\n";
  service.on("GET", "/sse", Reply::events(events, 1));
  // A failed reply sent in pieces is still read whole.
  auto busy = Reply::pieces("{\"detail\":\"busy\"}", 3);
  busy.status = 503;
  service.on("GET", "/bad", busy);

  std::string got;
  std::size_t calls = 0;
  auto reply = client.stream(get("/sse"), [&](std::string_view chunk) {
    got += chunk;
    ++calls;
    return true;
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(got, events);
  // The network may join or split pieces, so the number of calls is not fixed; only the joined
  // text is compared exactly.
  EXPECT_GE(calls, 1u);

  bool called = false;
  // The assignment notes the call and also gives the true that asks for more. A reply outside 2xx
  // must go to the body and leave the handler untouched.
  auto failed = client.stream(get("/bad"), [&](std::string_view) { return called = true; });
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"detail\":\"busy\"}");
  EXPECT_FALSE(called);
}

TEST_F(Http, AStreamHandlerCanAbandonTheBodyOrFailTheExchange) {
  // The held reply does not finish by itself, so it is the handler that has to end both exchanges.
  service.on("GET", "/sse", Reply::events("data: 1\n\n", 1).held());
  std::string got;
  auto reply = client.stream(get("/sse"), [&](std::string_view chunk) {
    got += chunk;
    // Returning false gives up the rest without an error: after "d" and "da" the handler goes on,
    // at "dat" the size is 3 and it stops, and the status is still returned.
    return got.size() < 3;
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(got, "dat");
  // An exception from the handler comes out with its own type and is not wrapped in http::Error.
  EXPECT_THROW(client.stream(get("/sse"), [](std::string_view) -> bool { throw std::logic_error("consumer"); }),
               std::logic_error);
}

TEST_F(Http, FollowsNoRedirect) {
  service.on("GET", "/r", Reply::text("", 302).with_header("Location", service.url() + "/elsewhere"));
  auto reply = client.send(get("/r"));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), service.url() + "/elsewhere");
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(Http, ReusesConnections) {
  service.on("GET", "/x", Reply::json("{}"));
  client.send(get("/x"));
  client.send(get("/x"));
  auto sent = service.wait_for_requests(2);
  // A new connection would normally come from another client port, so equal ports show that the
  // second request used the first one's connection.
  EXPECT_EQ(sent[0].remote_port, sent[1].remote_port);
}

TEST_F(Http, ServesManyThreadsAtOnce) {
  service.on("POST", "/echo", [](const fake::RecordedRequest& r) { return Reply::text(r.body); });
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 8; ++t) {
    // All threads share one client. Each body is unique, for example 307 for thread 3 and round 7,
    // so a reply delivered to the wrong thread is not counted as right.
    workers.push_back(std::async(std::launch::async, [&, t] {
      int right = 0;
      for (int i = 0; i < 20; ++i) {
        auto request = get("/echo");
        request.method = http::Method::Post;
        request.body = std::to_string(t * 100 + i);
        right += client.send(request).body == request.body;
      }
      return right;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 20);
}

TEST_F(Http, TimeoutsEndTheExchange) {
  auto settings = quick_settings();
  settings.timeout = 300ms;
  http::Client impatient(settings);
  service.on("GET", "/silent", Reply::json("{}").held());
  // Data keeps arriving (100 pieces 30 ms apart: 3 s at least), but the whole exchange takes
  // longer than allowed. The status is kept when it had arrived before the time ran out, for
  // which 1.5 s is room enough on a loaded machine.
  auto trickle = Reply::pieces(std::string(100, 'x'), 1);
  service.on("GET", "/trickle", trickle.with_pause(30ms));
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    std::optional<int> status;
  };
  for (auto [path, timeout, status] : {Case{"/silent", 300ms, std::nullopt}, Case{"/trickle", 1500ms, 200}}) {
    auto request = get(path);
    // The request's own limit replaces the client's: with the client's 300 ms still in force the
    // trickle case would not get its 1.5 s.
    request.timeout = timeout;
    try {
      impatient.send(request);
      ADD_FAILURE() << path << " did not time out";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Timeout) << path << ": " << e.what();
      EXPECT_EQ(e.status(), status) << path;
    }
  }
  // A stream without a whole-exchange limit ends by its low-speed limit instead.
  auto stream = get("/silent");
  // Zero switches off the limit on the whole exchange; otherwise the client's 300 ms could end the
  // stream first and hide the low-speed limit.
  stream.timeout = 0ms;
  stream.low_speed = http::LowSpeed{1, 1s};
  try {
    impatient.stream(stream, [](std::string_view) { return true; });
    ADD_FAILURE() << "the stream did not time out";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Timeout) << e.what();
  }
}

// How soon the stop ends it is bench_chat_stream's figure; here the reply is held, so only the
// stop (or the client's own time limit, a Timeout) can end the exchange.
TEST_F(Http, AStopRequestEndsAWaitingExchange) {
  service.on("GET", "/held", Reply::events("data: 1\n\n").held());
  for (bool streaming : {false, true}) {
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
      auto request = get("/held");
      if (streaming)
        return client.stream(
            request, [](std::string_view) { return true; }, stop.get_token());
      return client.send(request, stop.get_token());
    });
    // Waiting until the service has the request makes sure that the stop meets an exchange already
    // under way. The count runs on across the loop, so the second round waits for 2.
    service.wait_for_requests(streaming ? 2 : 1);
    stop.request_stop();
    ASSERT_EQ(done.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
    try {
      done.get();
      ADD_FAILURE() << "the exchange succeeded";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Cancelled);
    }
  }
  // A stop requested beforehand must prevent the sending altogether: the count stays at the 2
  // requests of the loop.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(client.send(get("/held"), stopped.get_token()), http::Error);
  EXPECT_EQ(service.request_count(), 2u);
}

TEST(HttpTransport, AnUnreachableServerIsATransportFailure) {
  std::string url;
  {
    // The service lives only long enough to give an address that was in use a moment ago; after
    // the block nothing should be listening there.
    FakeService gone;
    url = gone.url() + "/x";
  }
  http::Client client(quick_settings());
  http::Request request;
  request.url = url;
  try {
    client.send(request);
    ADD_FAILURE() << "reached a stopped server";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Transport);
  }
}

TEST(HttpTransport, APeerThatDoesNotSpeakHttpIsATransportFailure) {
  http::Client client(quick_settings());
  // The answers are another protocol's greeting, plain text with a blank line, and nothing at all.
  // None has an HTTP status line, so each must count as a transport failure and not as an empty
  // reply.
  for (const char* answer : {"SSH-2.0-OpenSSH_9.2\r\n", "hello there\r\n\r\n", ""}) {
    fake::RawResponder peer(answer);
    http::Request request;
    request.url = peer.url() + "/x";
    try {
      client.send(request);
      ADD_FAILURE() << "read an answer from " << answer;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Transport) << answer << ": " << e.what();
    }
  }
  // Another scheme is refused before anything is sent.
  fake::RawResponder peer("");
  http::Request ftp;
  ftp.url = "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  try {
    client.send(ftp);
    ADD_FAILURE() << "spoke ftp";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Invalid);
  }
  // Not even a connection was made, so the scheme is checked before the client connects.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(Http, APlainHttpRequestNeverGoesThroughAProxy) {
  // A proxy would see the request, its bearer key included, in the clear.
  fake::RawResponder proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  service.on("GET", "/direct", Reply::text("direct"));
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, proxy.url().c_str(), 1);
  http::Response reply;
  // The macro catches an exception from the send, so the variables are removed again in either
  // case; left set, they would stay in the environment of later tests in the process.
  EXPECT_NO_THROW(reply = client.send(get("/direct")));
  for (const char* name : names) ::unsetenv(name);
  // The two servers answer with different texts, so the body tells which one was reached.
  EXPECT_EQ(reply.body, "direct");
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(Http, AReplyBodyBeyondTheCapEndsTheExchange) {
  auto settings = quick_settings();
  settings.max_body = 1000;
  http::Client capped(settings);
  // The cap is inclusive: 1000 bytes pass and 1001 do not. It also holds for a body sent in pieces
  // and for a failed reply, which are otherwise read whole.
  service.on("GET", "/fits", Reply::text(std::string(1000, 'a')));
  service.on("GET", "/announced", Reply::text(std::string(1001, 'b')));
  service.on("GET", "/chunked", Reply::pieces(std::string(5000, 'c'), 100));
  service.on("GET", "/failed", Reply::text(std::string(1001, 'd'), 500));
  EXPECT_EQ(capped.send(get("/fits")).body.size(), 1000u);
  for (const char* path : {"/announced", "/chunked", "/failed"}) {
    try {
      capped.send(get(path));
      ADD_FAILURE() << path << " was read whole";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::TooLarge) << path << ": " << e.what();
    }
  }
  // A streamed 2xx body is handed out piece by piece and not held, so it is not capped.
  std::size_t streamed = 0;
  capped.stream(get("/chunked"), [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  });
  EXPECT_EQ(streamed, 5000u);
  // The default is 256 shifted by 20 bits, which is 268435456 bytes or 256 MiB.
  EXPECT_EQ(http::Settings{}.max_body, 256u << 20);
}
