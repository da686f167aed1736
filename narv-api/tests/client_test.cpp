/*
 * Runs NarvClient against a fake service on this machine and checks both sides of the exchange:
 * the recorded request and the result or NarvError the caller gets. The fixture gives each test
 * its own service and temporary folder; a test registers replies first, makes its calls, then
 * takes the recorded requests with wait_for_requests. Tests of calls that must be refused early
 * also check that the request count stayed at zero.
 */
#include "narv/api/client.hpp"

#include <fstream>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/api/device_sign_in.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/raw_responder.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

using namespace narv;
using namespace std::chrono_literals;
using api::NarvClient;
using api::NarvError;
namespace fake = narv::testing;

namespace {

// Throws with the text of the URL, so a typing mistake in a test is named instead of an empty
// optional being read.
platform::Url url_of(const std::string& text) {
  auto parsed = platform::Url::parse(text);
  if (!parsed) throw std::runtime_error("bad test URL " + text);
  return *parsed;
}

std::string boundary_of(const fake::RecordedRequest& r) {
  auto type = r.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  // "boundary=" has 9 characters. The rest of the header is taken as it stands, so this relies on
  // the boundary being the last parameter and unquoted.
  return at == std::string::npos ? "" : type.substr(at + 9);
}

class Client : public ::testing::Test {
 protected:
  fake::FakeService service;
  fake::TempDir dir;

  // Passing nullopt as the key makes a client that is signed out. The base path is appended to the
  // fake service's URL, which differs from test to test.
  NarvClient client(std::optional<std::string> key = "k-123", std::string base_path = "") const {
    return NarvClient(url_of(service.url() + base_path), api::fixed_device_key(std::move(key)));
  }

  // What the call threw, as its kind and sentence.
  template <class F>
  static std::pair<NarvError::Kind, std::string> failure(F&& call) {
    // Only NarvError is caught: an exception of another type leaves the helper and fails the test
    // by itself.
    try {
      call();
    } catch (const NarvError& e) {
      return {e.kind(), e.what()};
    }
    // ADD_FAILURE, not FAIL, because FAIL returns without a value and cannot be used in a function
    // that gives one. The pair after it only completes the function; the test has failed by then.
    ADD_FAILURE() << "the call succeeded";
    return {NarvError::Kind::Offline, ""};
  }
};

}  // namespace

TEST_F(Client, PostsJsonWithSortedKeysAndTheBearerKey) {
  service.on("POST", "/api/v1/documents/text", fake::Reply::json(R"({"results":[]})"));
  api::TextDocument doc{"r\xc3\xa9sum\xc3\xa9.md", {"one", "two"}};
  // The keys are given out of order, so the expected body shows that they are sorted on the way
  // out.
  json::SortedJson body{{"window", 2}, {"documents", {doc.to_json()}}, {"enrich", false}};

  // post_json gives back the reply body as text, unparsed.
  EXPECT_EQ(client().post_json({"documents", "text"}, body), R"({"results":[]})");

  auto sent = service.wait_for_requests(1).at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v1/documents/text");
  EXPECT_EQ(sent.body,
            "{\"documents\":[{\"chunks\":[\"one\",\"two\"],\"filename\":\"r\xc3\xa9sum\xc3\xa9.md\"}],"
            "\"enrich\":false,\"window\":2}");
  EXPECT_EQ(sent.header("Authorization"), "Bearer k-123");
  EXPECT_EQ(sent.header("User-Agent"), "FileNarvalet-Linux/0.1.0");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The length counts bytes, so each accented letter in the file name adds two.
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
}

TEST_F(Client, UploadsFilesAsOneMultipartFieldWithEscapedNames) {
  // Linux allows quotes and line breaks in file names. Sent as they are, they would end the
  // filename parameter or the header line, so %22, %0D and %0A are expected in their place.
  auto quoted = dir.write("say \"hi\"\r\nnow.txt", "hello");
  // The upper-case ending must still be recognised as a PDF, and the accented letters go out as
  // raw UTF-8.
  auto accented = dir.write("\xc3\xa9t\xc3\xa9.PDF", "%PDF-1.4");
  // No ending and no content: the type falls back to application/octet-stream, and the empty file
  // still gets a part.
  auto bare = dir.write("notes", "");
  std::vector<api::FileUpload> files{api::FileUpload::describe(quoted), api::FileUpload::describe(accented),
                                     api::FileUpload::describe(bare)};
  service.on("POST", "/api/v1/pii/extract", fake::Reply::json("{}"));

  client().upload({"pii", "extract"}, {{"category_group", "financial"}}, "files", files);

  auto sent = service.wait_for_requests(1).at(0);
  EXPECT_EQ(sent.target, "/api/v1/pii/extract?category_group=financial");
  EXPECT_EQ(sent.header("Authorization"), "Bearer k-123");
  auto b = boundary_of(sent);
  // Stops here if no boundary was found, since the expected body below is built from it.
  ASSERT_FALSE(b.empty());
  // Builds the exact bytes of one part, using the boundary the client itself chose for this
  // request.
  auto part = [&](const std::string& name, const std::string& type, const std::string& content) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
  };
  // The parts follow in the order of the list; the closing delimiter is the boundary with two more
  // dashes behind it.
  EXPECT_EQ(sent.body, part("say %22hi%22%0D%0Anow.txt", "text/plain", "hello") +
                           part("\xc3\xa9t\xc3\xa9.PDF", "application/pdf", "%PDF-1.4") +
                           part("notes", "application/octet-stream", "") + "--" + b + "--\r\n");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
}

TEST_F(Client, UploadsAnEmptyFileListAsAFormWithoutParts) {
  service.on("POST", "/api/v1/documents", fake::Reply::json("{}"));
  client().upload({"documents"}, {}, "file", {});
  auto sent = service.wait_for_requests(1).at(0);
  // With no files only the closing delimiter is left, still with a boundary announced in the
  // header.
  EXPECT_EQ(sent.body, "--" + boundary_of(sent) + "--\r\n");
}

TEST_F(Client, AFileChangedAfterItWasDescribedFailsBeforeAnythingIsSent) {
  auto gone = api::FileUpload::describe(dir.write("gone.txt", "abc"));
  auto resized = api::FileUpload::describe(dir.write("resized.txt", "abc"));
  // The files are changed only after describe has noted them, as happens when a user edits a file
  // between choosing and sending it.
  std::filesystem::remove(gone.path);
  dir.write("resized.txt", "abcdef");
  // Describing a folder works; it is the upload that refuses it.
  auto folder = api::FileUpload::describe(dir.path());
  auto ok = api::FileUpload::describe(dir.write("ok.txt", "fine"));

  auto c = client();
  using Files = std::vector<api::FileUpload>;
  EXPECT_EQ(failure([&] {
              // The good file stands first, so with the count of zero at the end this shows that
              // the whole list is checked before the first byte goes out.
              c.upload({"x"}, {}, "files", Files{ok, gone});
            }),
            std::pair(NarvError::Kind::BadAnswer, std::string("Couldn't read gone.txt: No such file or directory")));
  // The file grew from 3 to 6 bytes. The length of the form is announced in advance, so a size
  // that no longer matches must stop the upload.
  EXPECT_EQ(failure([&] { c.upload({"x"}, {}, "files", Files{resized}); }),
            std::pair(NarvError::Kind::BadAnswer,
                      std::string("Couldn't read resized.txt: its size changed since it was chosen")));
  EXPECT_EQ(failure([&] { c.upload({"x"}, {}, "files", Files{folder}); }).second,
            "Couldn't read " + folder.filename + ": Is a directory");
  EXPECT_EQ(service.request_count(), 0u);
}

// A FIFO nobody writes to would block the open for ever, and no stop request reaches an open.
TEST_F(Client, AFifoIsRefusedWithoutWaitingForAWriter) {
  const auto path = dir.path() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // describe takes the FIFO without complaint; the refusal under test comes from upload.
  auto fifo = api::FileUpload::describe(path);
  auto c = client();
  EXPECT_EQ(failure([&] { c.upload({"x"}, {}, "files", {fifo}); }),
            std::pair(NarvError::Kind::BadAnswer, std::string("Couldn't read pipe.pdf: Not a regular file")));
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Client, WithoutAKeyNothingIsSent) {
  auto c = client(std::nullopt);
  auto file = api::FileUpload::describe(dir.write("a.txt", "a"));
  const std::pair<NarvError::Kind, std::string> signed_out{
      NarvError::Kind::SignedOut, "The narv does not recognise this computer any more. Please sign in again."};
  // There is no send here: request alone already fails without a key.
  EXPECT_EQ(failure([&] { c.request(http::Method::Get, {"account"}); }), signed_out);
  EXPECT_EQ(failure([&] { c.post_json({"chat"}, json::SortedJson::object()); }), signed_out);
  EXPECT_EQ(failure([&] { c.upload({"documents", "extract"}, {}, "files", {file}); }), signed_out);
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Client, PutsApiV1UnderTheBasePath) {
  // The slash in the identifier j/1 must become %2F, or it would add a path segment. The base path
  // may end in a slash or not without doubling it, and a query on the base URL is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/api/v1/jobs/j%2F1/start"},
      {"/", "/api/v1/jobs/j%2F1/start"},
      {"/p/", "/p/api/v1/jobs/j%2F1/start"},
      {"/p", "/p/api/v1/jobs/j%2F1/start"},
      {"/p/q/?x=1", "/p/q/api/v1/jobs/j%2F1/start"},
  };
  // One reply is registered per case, so a path that two cases share gets one for each.
  for (const auto& [base, path] : cases) service.on("POST", path, fake::Reply::json("{}"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto c = client("k", cases[i].first);
    c.send(c.request(http::Method::Post, {"jobs", "j/1", "start"}));
    // The service keeps the requests of all cases so far, so case i waits for i + 1 of them and
    // looks at the last.
    auto sent = service.wait_for_requests(i + 1).at(i);
    EXPECT_EQ(sent.path, cases[i].second) << "base path " << cases[i].first;
    EXPECT_FALSE(sent.query) << "base path " << cases[i].first;
  }
}

TEST_F(Client, EncodesSegmentsAndRefusesUnsafeOnes) {
  auto c = client();
  // Escaping goes byte by byte: the accented letter is the two bytes C3 A9 and becomes %C3%A9. A
  // space in a path is %20, whereas in a query it becomes a plus sign.
  EXPECT_EQ(c.request(http::Method::Get, {"documents", "a b/\xc3\xa9?#%", "shares"}).url,
            service.url() + "/api/v1/documents/a%20b%2F%C3%A9%3F%23%25/shares");
  // In a URL path, "." and ".." are resolved away: deleting documents/../shares would address
  // shares instead. An empty identifier would likewise change which path is meant.
  for (std::string bad : {"", ".", ".."}) {
    EXPECT_EQ(failure([&] {
                c.request(http::Method::Delete, {"documents", bad, "shares"});
              }),
              std::pair(NarvError::Kind::BadAnswer,
                        std::string("The narv can't ask for that: an identifier is empty or unsafe.")))
        << "segment '" << bad << "'";
  }
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Client, EncodesQueryPairsInOrderWithRepeatedKeys) {
  auto c = client();
  api::PiiOptions options;
  options.include_words = {"Ann Lee", "a&b=c"};
  // Exclusions are set here but missing from the expected pairs: pii_query leaves them out, and
  // redact_query adds them separately.
  options.exclude_words = {"never"};
  options.faces = true;
  options.category_group = api::PiiGroup::GovernmentIds;
  auto query = NarvClient::pii_query(options);
  EXPECT_EQ(query, (api::Query{{"category_group", "government_ids"},
                               {"include_words", "Ann Lee"},
                               {"include_words", "a&b=c"},
                               {"faces", "true"}}));
  // With default options only the category group is sent; faces appears as a pair only when it is
  // on.
  EXPECT_EQ(NarvClient::pii_query(api::PiiOptions{}), (api::Query{{"category_group", "common_pii"}}));

  service.on("GET", "/api/v1/q", fake::Reply::json("{}"));
  c.send(c.request(http::Method::Get, {"q"}, query));
  auto sent = service.wait_for_requests(1).at(0);
  // The & and = inside a word must be escaped, or "a&b=c" would be read as the end of one pair and
  // the start of another.
  EXPECT_EQ(sent.query, "category_group=government_ids&include_words=Ann+Lee&include_words=a%26b%3Dc&faces=true");
  // Decoding gives back the pairs that went in, with order and repeated keys kept.
  EXPECT_EQ(sent.query_pairs(), query);
}

TEST_F(Client, TurnsFailedRepliesIntoTheirSentences) {
  // The body is not JSON and has no detail to show, so the sentence falls back to the status
  // number. The 404 below carries a detail, which becomes the sentence itself.
  service.on("GET", "/api/v1/a", fake::Reply::text("<html>boom</html>", 500, "text/html"));
  service.on("GET", "/api/v1/b", fake::Reply::json(R"({"detail":"bad key"})", 401));
  service.on("GET", "/api/v1/c", fake::Reply::json(R"({"detail":"no such job"})", 404));
  // The target lies on another host. Following it could carry the key there, so a redirect counts
  // as a failed reply.
  service.on("GET", "/api/v1/d", fake::Reply::text("", 302).with_header("Location", "https://elsewhere.example/"));
  auto c = client();
  auto get = [&](const char* path) { return failure([&] { c.send(c.request(http::Method::Get, {path})); }); };
  EXPECT_EQ(get("a"), std::pair(NarvError::Kind::Api, std::string("Request failed (500)")));
  EXPECT_EQ(get("b").first, NarvError::Kind::SignedOut);
  EXPECT_EQ(get("c"), std::pair(NarvError::Kind::Api, std::string("no such job")));
  EXPECT_EQ(get("d"), std::pair(NarvError::Kind::Api, std::string("Request failed (302)")));
  EXPECT_EQ(service.request_count(), 4u);  // the redirect was not followed
}

TEST_F(Client, TransportFailuresAreOffline) {
  auto settings = api::http_settings();
  // The reply below needs about 100 pauses of 20 ms, some 2 seconds, so a limit of 300 ms is sure
  // to pass while bytes are still coming in.
  settings.timeout = 300ms;
  NarvClient impatient(url_of(service.url()), api::fixed_device_key("k"), std::make_shared<http::Client>(settings));
  // Data keeps arriving, but the whole exchange takes longer than allowed.
  service.on("GET", "/api/v1/slow", fake::Reply::pieces(std::string(100, 'x'), 1).with_pause(20ms));
  const std::pair<NarvError::Kind, std::string> offline{NarvError::Kind::Offline,
                                                        "Could not reach the narv. Check your connection."};
  EXPECT_EQ(failure([&] { impatient.send(impatient.request(http::Method::Get, {"slow"})); }), offline);

  std::string closed;
  {
    // The service lives only inside this block. Afterwards its address is known but nobody answers
    // there, which gives a connection failure without guessing a free port.
    fake::FakeService gone;
    closed = gone.url();
  }
  NarvClient nowhere(url_of(closed), api::fixed_device_key("k"));
  EXPECT_EQ(failure([&] { nowhere.send(nowhere.request(http::Method::Get, {"account"})); }), offline);
}

TEST_F(Client, APeerThatDoesNotSpeakHttpIsOfflineOnEveryPath) {
  const std::pair<NarvError::Kind, std::string> offline{NarvError::Kind::Offline,
                                                        "Could not reach the narv. Check your connection."};
  auto file = dir.path() / "a.txt";
  { std::ofstream(file) << "alpha"; }
  const auto upload = api::FileUpload::describe(file);
  // Each answer is tried on every kind of call below, since requests, uploads, chat and sign-in
  // must all report such a peer in the same way.
  for (const char* answer : {"SSH-2.0-OpenSSH_9.2\r\n", "hello there\r\n\r\n", "\x16\x03\x01\x02\x00", ""}) {
    fake::RawResponder peer(answer);
    NarvClient c(url_of(peer.url()), api::fixed_device_key("k"));
    EXPECT_EQ(failure([&] { c.send(c.request(http::Method::Get, {"account"})); }), offline) << answer;
    EXPECT_EQ(failure([&] { c.post_json({"documents", "text"}, json::SortedJson::object()); }), offline) << answer;
    EXPECT_EQ(failure([&] { c.upload({"documents", "extract"}, {}, "files", {upload}); }), offline) << answer;
    EXPECT_EQ(failure([&] { c.account(); }), offline) << answer;

    // Chat does not throw for this: the failure arrives as an item of the stream, so it is taken
    // out of the variant instead of going through failure().
    auto stream = c.chat({}, {}, std::nullopt, std::nullopt);
    auto item = stream->next();
    ASSERT_TRUE(item && std::holds_alternative<NarvError>(*item)) << answer;
    EXPECT_EQ(std::get<NarvError>(*item).what(), offline.second) << answer;

    api::DeviceSignIn sign_in(url_of(peer.url()), std::make_shared<runtime::RecordingSleeper>());
    EXPECT_EQ(failure([&] { sign_in.start("desk"); }), offline) << answer;
  }
}

TEST_F(Client, AnAnswerBeyondTheCapIsUnreadable) {
  auto settings = api::http_settings();
  // A cap of 64 bytes, while the e-mail value alone has 100 characters. The reply is well-formed
  // JSON, so only its size can be the cause of the failure.
  settings.max_body = 64;
  NarvClient capped(url_of(service.url()), api::fixed_device_key("k"), std::make_shared<http::Client>(settings));
  service.on("GET", "/api/v1/account",
             fake::Reply::json(R"({"isAnonymous":true,"email":")" + std::string(100, 'e') + "\"}"));
  auto [kind, text] = failure([&] { capped.account(); });
  EXPECT_EQ(kind, NarvError::Kind::BadAnswer);
  EXPECT_EQ(text, NarvError::kUnreadable);
}

// How soon the stop ends it is bench_chat_stream's figure; here the reply is held and the
// client's own time limit is far beyond the wait, so only the stop can end the call.
TEST_F(Client, AStopRequestEndsAWaitingCall) {
  service.on("POST", "/api/v1/worker/wake", fake::Reply::json("{}").held());
  auto c = client();
  std::stop_source stop;
  // The call blocks until its reply ends, so it runs on a thread of its own while this one asks
  // for the stop.
  auto call = std::async(std::launch::async, [&] {
    return failure([&] { c.send(c.request(http::Method::Post, {"worker", "wake"}), stop.get_token()); });
  });
  // Waits until the service has the request; a stop sent earlier could end the call before it was
  // really waiting for an answer.
  service.wait_for_requests(1);
  stop.request_stop();
  ASSERT_EQ(call.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
  // A stopped call has no error kind of its own: it looks like a lost connection to the caller.
  EXPECT_EQ(call.get().first, NarvError::Kind::Offline);
}

TEST(ClientSetup, RefusesABaseUrlThatWouldSendTheKeyInTheClear) {
  // The refusal comes from the constructor, before any request could carry the key. Plain http is
  // accepted on the next line because localhost stays on this machine.
  EXPECT_THROW(NarvClient(url_of("http://service.example/"), api::fixed_device_key("k")), std::invalid_argument);
  EXPECT_NO_THROW(NarvClient(url_of("http://localhost:9/"), api::fixed_device_key("k")));
  EXPECT_EQ(NarvClient::production_url().scheme(), "https");
  // A single empty segment is the bare root path, so the production URL adds nothing before
  // /api/v1.
  EXPECT_TRUE(NarvClient::production_url().path_segments() == std::vector<std::string>{""});
}
