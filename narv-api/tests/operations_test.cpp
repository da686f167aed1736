// The operations of the document service as the service sees them on the wire.
#include <gtest/gtest.h>

#include <cmath>

#include "narv/api/client.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::api {
namespace {

using testing::FakeService;
using testing::RecordedRequest;
using testing::Reply;

// The job record that most job replies reuse. Its id is "j1", which matters: the client accepts it
// for calls about j1 and refuses it for calls about another job.
constexpr const char* kJob =
    R"({"id":"j1","kind":"video-redact","status":"running","filename":"talk.mp4","size_bytes":10,)"
    R"("part_size":5,"parts":2,"duration_seconds":61.5,"progress":0.5,"result_parts":1,"has_captions":true,)"
    R"("created_at":"2024-05-01T10:00:00Z"})";
// Sent alone as the answer to create_share and in brackets as the list for shares. Sent alone to
// shares it is an unreadable reply, because a list is expected there.
constexpr const char* kShare =
    R"({"id":"s1","document_id":"d1","created_at":"2024-05-01T10:00:00Z","expires_at":"2024-05-02T10:00:00Z",)"
    R"("download_count":0})";
constexpr const char* kDocument =
    R"({"id":"d1","filename":"a.txt","content_type":"text/plain","size_bytes":5,"sha256":"ab",)"
    R"("created_at":"2024-05-01T10:00:00Z"})";

// Gives each test its own service and folder, so request counts start at zero and replies set by
// one test do not reach another. client() and file() tie the two to the code under test.
class Operations : public ::testing::Test {
 protected:
  NarvClient client(std::optional<std::string> key = "k-1") const {
    // The base address has a path of its own, so the expected paths show that "/base/" is kept in
    // front of the operation's path. The key is captured by copy because the client asks for it
    // after this method has returned; nullopt means signed out.
    return NarvClient(*platform::Url::parse(service_.url() + "/base/"), [key] { return key; });
  }
  FileUpload file(const std::string& name, const std::string& content) const {
    // The file stays in the fixture's folder until the test ends, so an operation can still open
    // it after it has been described.
    return FileUpload::describe(dir_.write(name, content));
  }
  FakeService service_;
  testing::TempDir dir_;
};

// The body with the multipart boundary named BOUNDARY, so that it can be compared byte for byte.
std::string body_of(const RecordedRequest& r) {
  auto type = r.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  // A body that is not multipart is returned as it came, which lets one comparison serve JSON,
  // binary and multipart requests.
  if (at == std::string::npos) return r.body;
  // The 9 is the length of "boundary=". The rest of the header is taken as the boundary, so it
  // must be the last parameter and must not be quoted.
  std::string boundary = type.substr(at + 9);
  std::string body = r.body;
  // The boundary occurs before each part and once more at the end, so the search repeats until
  // none is left.
  for (std::size_t p; (p = body.find(boundary)) != std::string::npos;) body.replace(p, boundary.size(), "BOUNDARY");
  return body;
}

// Builds one file's section with the CRLF line ends that multipart needs. The closing
// "--BOUNDARY--" line is left to the caller, because it comes once after the last section.
std::string part(const std::string& field, const std::string& filename, const std::string& type,
                 const std::string& content) {
  return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
}

// Calls the operations one after another and compares the recorded request with its table row:
// method, path, query, key, body and, where given, headers. Bodies are compared byte for byte, so
// a change in key order or in the order of the files fails too. Where a result matters, the check
// on it is inside the row's own call.
TEST_F(Operations, EachOperationSendsItsWireForm) {
  auto a = file("a.txt", "alpha");
  auto b = file("b b.pdf", "%PDF");
  // The same options go to detect_pii and redact. Only redact sends exclude_words, audio and
  // image_style; the expected query of detect_pii stops after faces.
  PiiOptions pii;
  // The space shows how a value is encoded: "Bo b" becomes "Bo+b", and a list is sent by repeating
  // the parameter, once per word.
  pii.include_words = {"Ann", "Bo b"};
  pii.exclude_words = {"ACME"};
  pii.faces = true;
  pii.audio = AudioMode::Mute;
  pii.image_style = ImageStyle::Pixelate;
  pii.category_group = PiiGroup::Financial;
  // The expected query starts with for_ai=true although nothing here sets it; the other parameters
  // follow from these assignments.
  ExtractOptions extract;
  extract.chunks = true;
  extract.enrich = true;
  extract.window = 3;
  extract.summarise = true;
  extract.summary_length = SummaryLength::Long;
  extract.count_tokens = true;
  // Audio and image style are left alone, and the job body must still name them, as "bleep" and
  // "solid".
  VideoJobOptions video;
  video.faces = true;
  video.category_group = PiiGroup::CommonPii;
  // Shared by the three operations that take several files. The files keep the order of the call
  // and repeat the field name "files", whereas store_document sends its one file as "file".
  const std::string files_body = part("files", "a.txt", "text/plain", "alpha") +
                                 part("files", "b b.pdf", "application/pdf", "%PDF") + "--BOUNDARY--\r\n";
  const std::string json = "application/json";

  // One operation with the reply to give and the request to expect. Identifiers are encoded into
  // the path: the document "d/1" must appear as "d%2F1", so that its slash does not begin a new
  // path segment.
  struct Case {
    const char* name;
    std::string method, path;
    Reply reply;
    // Receives the client as const, so the operations must be callable on a const client.
    std::function<void(const NarvClient&)> call;
    std::optional<std::string> query;  // raw, none for no "?"
    std::string body;
    std::optional<std::string> content_type;  // none: not checked (multipart boundaries vary)
    // Headers checked besides the key and the content type; the default lets a row leave them out,
    // and the chat row uses it for its "accept" value.
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"extract", "POST", "/base/api/v1/documents/extract", Reply::json(R"({"results":[]})"),
       [&](const NarvClient& c) { c.extract({a, b}, extract); },
       "for_ai=true&chunks=true&enrich=true&window=3&summarise=true&summary_length=long&count_tokens=true", files_body,
       std::nullopt},
      {"process_text", "POST", "/base/api/v1/documents/text", Reply::json(R"({"results":[]})"),
       [&](const NarvClient& c) { c.process_text({{"a.txt", {"one", "two"}}}, false, SummaryLength::Short, true, 2); },
       std::nullopt,
       R"({"documents":[{"chunks":["one","two"],"filename":"a.txt"}],"enrich":true,"summarise":false,"summary_length":"short","window":2})",
       json},
      {"combine_summaries", "POST", "/base/api/v1/documents/summaries/combine", Reply::json(R"({"summary":"all"})"),
       [&](const NarvClient& c) { EXPECT_EQ(c.combine_summaries({{"a.txt", "A"}, {"b.txt", "B"}}, SummaryLength::Medium), "all"); },
       std::nullopt, R"({"items":[{"filename":"a.txt","summary":"A"},{"filename":"b.txt","summary":"B"}],"length":"medium"})",
       json},
      {"detect_pii", "POST", "/base/api/v1/pii/extract", Reply::json(R"({"results":[]})"),
       [&](const NarvClient& c) { c.detect_pii({a, b}, pii); },
       "category_group=financial&include_words=Ann&include_words=Bo+b&faces=true", files_body, std::nullopt},
      {"detect_pii_in_text", "POST", "/base/api/v1/pii/extract/text", Reply::json(R"({"entities":[]})"),
       [&](const NarvClient& c) { c.detect_pii_in_text("Call Ann", PiiGroup::OnlineIdentifiers); },
       "category_group=online_identifiers", R"({"text":"Call Ann"})", json},
      {"redact", "POST", "/base/api/v1/pii/redact", Reply::json(R"({"results":[]})"),
       [&](const NarvClient& c) { c.redact({a, b}, pii); },
       "category_group=financial&include_words=Ann&include_words=Bo+b&faces=true&exclude_words=ACME&audio=mute&image_style=pixelate",
       files_body, std::nullopt},
      {"store_document", "POST", "/base/api/v1/documents", Reply::json(kDocument),
       [&](const NarvClient& c) { EXPECT_EQ(c.store_document(a).id, "d1"); }, std::nullopt,
       part("file", "a.txt", "text/plain", "alpha") + "--BOUNDARY--\r\n", std::nullopt},
      {"create_share", "POST", "/base/api/v1/documents/d%2F1/shares", Reply::json(kShare),
       [&](const NarvClient& c) { c.create_share("d/1", 3600, std::nullopt); }, std::nullopt,
       R"({"expires_in":3600,"max_downloads":null})", json},
      {"shares", "GET", "/base/api/v1/documents/d1/shares", Reply::json(std::string("[") + kShare + "]"),
       [&](const NarvClient& c) { EXPECT_EQ(c.shares("d1").size(), 1u); }, std::nullopt, "", std::nullopt},
      {"revoke_share", "DELETE", "/base/api/v1/documents/d1/shares/s1", Reply::text("not json", 204),
       [&](const NarvClient& c) { c.revoke_share("d1", "s1"); }, std::nullopt, "", std::nullopt},
      {"chat", "POST", "/base/api/v1/chat/continue", Reply::events("data: {\"done\":true}\n\n"),
       [&](const NarvClient& c) {
         // chat() only prepares the exchange. The stream has to be read for the request to go out,
         // and reading it to the end also finishes the transfer.
         auto stream = c.chat({{"a.txt", "alpha"}}, {{Role::User, "why?"}}, "so far", "tok");
         while (stream->next()) {
         }
       },
       std::nullopt,
       R"({"continuation_token":"tok","conversation_summary":"so far","documents":[{"filename":"a.txt","text":"alpha"}],)"
       R"("messages":[{"content":"why?","role":"user"}]})",
       json, {{"accept", "text/event-stream"}}},
      {"extract_graph", "POST", "/base/api/v1/graph/extract", Reply::json(R"({"entities":[],"relations":[]})"),
       [&](const NarvClient& c) { c.extract_graph({"Ann met Bo."}, {{"person", "a human"}}, {{"met", ""}}); },
       std::nullopt,
       R"({"chunks":["Ann met Bo."],"entity_types":[{"description":"a human","name":"person"}],"relation_types":[{"description":"","name":"met"}]})",
       json},
      {"wake_worker", "POST", "/base/api/v1/worker/wake", Reply::text("ok"), [&](const NarvClient& c) { c.wake_worker(); },
       std::nullopt, "", std::nullopt},
      {"warm_language_model", "POST", "/base/api/v1/llm/warm", Reply::text("ok"),
       [&](const NarvClient& c) { c.warm_language_model(); }, std::nullopt, "", std::nullopt},
      {"create_video_job", "POST", "/base/api/v1/jobs", Reply::json(kJob),
       [&](const NarvClient& c) { c.create_video_job("talk.mp4", 10, 61.5, video); }, std::nullopt,
       R"({"duration_seconds":61.5,"filename":"talk.mp4","kind":"video-redact","options":{"audio":"bleep","category_group":"common_pii","faces":true,"image_style":"solid"},"size_bytes":10})",
       json},
      {"upload_job_part", "POST", "/base/api/v1/jobs/j1/parts/7", Reply::json("{}", 201),
       [&](const NarvClient& c) { c.upload_job_part("j1", 7, std::string("\0\xff\x01", 3)); }, std::nullopt,
       std::string("\0\xff\x01", 3), "application/octet-stream"},
      {"start_video_job", "POST", "/base/api/v1/jobs/j1/start", Reply::json(kJob),
       [&](const NarvClient& c) { c.start_video_job("j1"); }, std::nullopt, "", std::nullopt},
      {"video_job", "GET", "/base/api/v1/jobs/j1", Reply::json(kJob), [&](const NarvClient& c) { c.video_job("j1"); },
       std::nullopt, "", std::nullopt},
      {"video_jobs", "GET", "/base/api/v1/jobs", Reply::json(std::string("[") + kJob + "," + kJob + "]"),
       [&](const NarvClient& c) { EXPECT_EQ(c.video_jobs().size(), 2u); }, std::nullopt, "", std::nullopt},
      {"cancel_video_job", "POST", "/base/api/v1/jobs/j1/cancel", Reply::json(kJob),
       [&](const NarvClient& c) { c.cancel_video_job("j1"); }, std::nullopt, "", std::nullopt},
      {"video_job_result", "GET", "/base/api/v1/jobs/j1/result/0", Reply::text(std::string("\0\x01\xfe", 3), 200, "video/mp4"),
       [&](const NarvClient& c) { EXPECT_EQ(c.video_job_result("j1", 0), std::string("\0\x01\xfe", 3)); }, std::nullopt,
       "", std::nullopt},
      {"video_job_captions", "GET", "/base/api/v1/jobs/j1/captions", Reply::text("WEBVTT\n\xff", 200, "text/vtt"),
       [&](const NarvClient& c) { EXPECT_EQ(c.video_job_captions("j1"), "WEBVTT\n\xEF\xBF\xBD"); }, std::nullopt, "",
       std::nullopt},
      {"account", "GET", "/base/api/v1/account", Reply::json(R"({"isAnonymous":false,"email":"a@b.c"})"),
       [&](const NarvClient& c) { EXPECT_EQ(c.account().email, "a@b.c"); }, std::nullopt, "", std::nullopt},
      {"forget_device", "DELETE", "/base/api/v1/device", Reply::text("", 204),
       [&](const NarvClient& c) { c.forget_device(); }, std::nullopt, "", std::nullopt},
  };
  // clang-format on
  ASSERT_EQ(cases.size(), 24u);
  // One client serves the whole table, so an operation that left something behind in it would show
  // in a later row.
  auto c = client();
  for (const auto& k : cases) {
    service_.on(k.method, k.path, k.reply);
    // The service keeps counting across rows, so the request of this row is recognised by the
    // count taken before the call.
    std::size_t before = service_.request_count();
    k.call(c);
    auto sent = service_.wait_for_requests(before + 1);
    // An assertion, because back() below needs the new request. It also fails if the call sent
    // more than one request by this time.
    ASSERT_EQ(sent.size(), before + 1) << k.name;
    const auto& r = sent.back();
    EXPECT_EQ(r.method, k.method) << k.name;
    EXPECT_EQ(r.path, k.path) << k.name;
    // Both sides are optional: a row without a query expects no "?" at all, which differs from an
    // empty query.
    EXPECT_EQ(r.query, k.query) << k.name;
    EXPECT_EQ(r.header("Authorization"), "Bearer k-1") << k.name;
    EXPECT_EQ(body_of(r), k.body) << k.name;
    if (k.content_type) {
      EXPECT_EQ(r.header("Content-Type"), k.content_type) << k.name;
    }
    // The boundary is not known in advance, so for multipart rows the header is only checked for
    // its beginning; body_of() has already used the boundary found in it.
    if (k.body.rfind("--BOUNDARY", 0) == 0) {
      EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u) << k.name;
    }
    for (const auto& [name, value] : k.headers) {
      EXPECT_EQ(r.header(name), value) << k.name << " " << name;
    }
  }
}

// Turns the outcome of a call into a string that a table can hold. A call that succeeds gives "no
// failure", so a missing exception shows up as a mismatch. Exceptions of other types pass through
// and fail the test, because callers are to see NarvError.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NarvError& e) {
    return e.what();
  }
  return "no failure";
}

// Every reader of the service's records fails the same way: the user reads one sentence, never
// the reader's words about fields and positions (which can quote the reply).
TEST_F(Operations, EveryUnreadableReplyIsTheOneSentenceAndOtherFailuresReachTheCaller) {
  // The replies go wrong in different ways: a field is missing, the top value has the wrong type,
  // the text breaks off or something follows it. These must lead to one and the same sentence. The
  // last two rows are the contrast: a status of 500 gives the failure made from that status, and
  // 401 gives the signed-out failure even though its body is readable JSON.
  struct Case {
    const char* name;
    std::string method, path;
    Reply reply;
    std::function<void(const NarvClient&)> call;
    std::string failure;
  };
  auto a = file("a.txt", "alpha");
  const std::string unreadable(NarvError::kUnreadable);
  // Valid JSON without the required list, so the failure comes from reading the record and not
  // from parsing the text.
  const Reply no_results = Reply::json(R"({"other":1})");
  // clang-format off
  const std::vector<Case> cases = {
      {"extract", "POST", "/base/api/v1/documents/extract", no_results,
       [&](const NarvClient& c) { c.extract({a}, {}); }, unreadable},
      {"process_text", "POST", "/base/api/v1/documents/text", no_results,
       [&](const NarvClient& c) { c.process_text({{"a.txt", {"one"}}}, false, SummaryLength::Short, false, 1); }, unreadable},
      {"summary missing", "POST", "/base/api/v1/documents/summaries/combine", Reply::json(R"({"other":1})"),
       [](const NarvClient& c) { c.combine_summaries({}, SummaryLength::Short); }, unreadable},
      {"detect_pii without results", "POST", "/base/api/v1/pii/extract", Reply::json("{}"),
       [&](const NarvClient& c) { c.detect_pii({a}, {}); }, unreadable},
      {"entities of the wrong type", "POST", "/base/api/v1/pii/extract/text", Reply::json("\"x\""),
       [](const NarvClient& c) { c.detect_pii_in_text("x", PiiGroup::CommonPii); }, unreadable},
      {"redact", "POST", "/base/api/v1/pii/redact", Reply::json(R"({"results":[{"filename":"a.txt"}]})"),
       [&](const NarvClient& c) { c.redact({a}, {}); }, unreadable},
      {"store_document", "POST", "/base/api/v1/documents", Reply::json(R"({"id":"d1"})"),
       [&](const NarvClient& c) { c.store_document(a); }, unreadable},
      {"create_share", "POST", "/base/api/v1/documents/d1/shares", Reply::json(R"({"id":"s1","url":"/relative"})"),
       [](const NarvClient& c) { c.create_share("d1", 60, std::nullopt); }, unreadable},
      {"shares", "GET", "/base/api/v1/documents/d1/shares", Reply::json(kShare),
       [](const NarvClient& c) { c.shares("d1"); }, unreadable},
      {"extract_graph", "POST", "/base/api/v1/graph/extract", Reply::json(R"({"entities":[]})"),
       [](const NarvClient& c) { c.extract_graph({"x"}, {}, {}); }, unreadable},
      {"create_video_job", "POST", "/base/api/v1/jobs", Reply::json(R"({"id":"j1","status":"later"})"),
       [](const NarvClient& c) { c.create_video_job("a.mp4", 1, 1.0, {}); }, unreadable},
      {"start_video_job", "POST", "/base/api/v1/jobs/j1/start", Reply::json("null"),
       [](const NarvClient& c) { c.start_video_job("j1"); }, unreadable},
      {"trailing characters", "GET", "/base/api/v1/jobs", Reply::json("[] []"),
       [](const NarvClient& c) { c.video_jobs(); }, unreadable},
      {"cancel_video_job", "POST", "/base/api/v1/jobs/j1/cancel", Reply::json("{"),
       [](const NarvClient& c) { c.cancel_video_job("j1"); }, unreadable},
      {"account", "GET", "/base/api/v1/account", Reply::json("[]"),
       [](const NarvClient& c) { c.account(); }, unreadable},
      {"HTML error page", "GET", "/base/api/v1/jobs/j1", Reply::text("<html>oops</html>", 500, "text/html"),
       [](const NarvClient& c) { c.video_job("j1"); }, NarvError::from_status(500, "<html>oops</html>").what()},
      {"rejected key", "GET", "/base/api/v1/documents/d2/shares", Reply::json(R"({"detail":"who?"})", 401),
       [](const NarvClient& c) { c.shares("d2"); }, NarvError::signed_out().what()},
  };
  // clang-format on
  auto c = client();
  // The replies are set before the first call, so a row needs a pair of method and path that no
  // other row uses. That is why the rejected key is tried on document d2 while the shares row asks
  // for d1.
  for (const auto& k : cases) service_.on(k.method, k.path, k.reply);
  for (const auto& k : cases) EXPECT_EQ(failure_of([&] { k.call(c); }), k.failure) << k.name;
}

// A job's record that names another job makes no sense as the answer about this one.
TEST_F(Operations, AReplyAboutAnotherJobIsUnreadable) {
  // The calls below hold this client by reference, so it has to be made before the table.
  auto c = client();
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"/base/api/v1/jobs/j2", [&] { c.video_job("j2"); }},
      {"/base/api/v1/jobs/j2/start", [&] { c.start_video_job("j2"); }},
      {"/base/api/v1/jobs/j2/cancel", [&] { c.cancel_video_job("j2"); }},
  };
  for (const auto& [path, call] : calls) {
    // Only start and cancel have something after the identifier. "/jobs/j2" does not contain
    // "/j2/" and is therefore a GET; the other two are POSTs. The reply is a valid record, but
    // about j1.
    service_.on(path.find("/j2/") == std::string::npos ? "GET" : "POST", path, Reply::json(kJob));
    EXPECT_EQ(failure_of(call), NarvError::kUnreadable) << path;
  }
  // The same record is accepted when j1 was asked for, so the refusals above come from the
  // identifier and not from the record.
  service_.on("GET", "/base/api/v1/jobs/j1", Reply::json(kJob));
  EXPECT_EQ(c.video_job("j1").id, "j1");
}

// Covers two reasons to refuse a call before it reaches the network: there is no key, or an
// identifier cannot be used as a path segment. The count at the end covers both halves.
TEST_F(Operations, NothingIsSentWithoutAKeyOrWithAnIdentifierThatIsNoName) {
  auto signed_out = client(std::nullopt);
  EXPECT_EQ(failure_of([&] { signed_out.video_jobs(); }), NarvError::signed_out().what());
  EXPECT_EQ(failure_of([&] { signed_out.extract({file("a.txt", "a")}, {}); }), NarvError::signed_out().what());
  // chat() reports through its stream and not by throwing, so the missing key arrives as the first
  // item and the stream then ends.
  auto stream = signed_out.chat({}, {}, std::nullopt, std::nullopt);
  auto item = stream->next();
  // An assertion that checks the item before the kind inside it, since the std::get below would
  // throw on an event.
  ASSERT_TRUE(item && std::holds_alternative<NarvError>(*item));
  EXPECT_EQ(std::get<NarvError>(*item).kind(), NarvError::Kind::SignedOut);
  EXPECT_EQ(stream->next(), std::nullopt);

  auto c = client();
  const std::string unsafe = "The narv can't ask for that: an identifier is empty or unsafe.";
  // An empty identifier would leave a gap in the path, and "." and ".." are dot segments that URL
  // rules resolve away, so the request could reach another resource than the one named.
  for (std::string id : {"", ".", ".."}) {
    EXPECT_EQ(failure_of([&] { c.video_job(id); }), unsafe);
    EXPECT_EQ(failure_of([&] { c.revoke_share("d1", id); }), unsafe);
    EXPECT_EQ(failure_of([&] { c.upload_job_part(id, 0, "x"); }), unsafe);
    EXPECT_EQ(failure_of([&] { c.create_share(id, 60, std::nullopt); }), unsafe);
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(Operations, TextThatIsNotUtf8FailsAsAServiceErrorBeforeAnythingIsSent) {
  // The byte e9 announces a longer UTF-8 character, but the text ends there, so it cannot be
  // written as valid JSON.
  const std::string bad = "caf\xe9";
  auto c = client();
  // Gives nullopt when nothing was thrown, so a call that wrongly succeeds fails the comparison
  // instead of passing unnoticed.
  auto kind_of = [](const std::function<void()>& f) -> std::optional<NarvError::Kind> {
    try {
      f();
    } catch (const NarvError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(kind_of([&] { c.detect_pii_in_text(bad, PiiGroup::CommonPii); }), NarvError::Kind::BadAnswer);
  EXPECT_EQ(kind_of([&] { c.combine_summaries({{bad, "A"}}, SummaryLength::Short); }), NarvError::Kind::BadAnswer);
  std::unique_ptr<ChatStream> stream;
  // Building the chat request must not throw even though its text is unusable; the failure has to
  // wait in the stream, as it does for a missing key.
  ASSERT_NO_THROW(stream = c.chat({{"a.txt", bad}}, {}, std::nullopt, std::nullopt));
  auto item = stream->next();
  ASSERT_TRUE(item && std::holds_alternative<NarvError>(*item));
  EXPECT_EQ(std::get<NarvError>(*item).kind(), NarvError::Kind::BadAnswer);
  EXPECT_EQ(stream->next(), std::nullopt);
  // Counts over the whole test: the text is found unusable while the body is built, before a
  // connection is needed.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(Operations, HintsToTheServiceNeverFail) {
  service_.on("POST", "/base/api/v1/worker/wake", Reply::text("down", 500));
  service_.on("POST", "/base/api/v1/llm/warm", Reply::text("down", 503));
  // Three ways for a hint to go wrong: the service answers with an error status, there is no key,
  // or the address does not lead to this service at all. The calls must return normally in each
  // case, as the user gains nothing from hearing about a failed hint.
  for (const auto& c : {client(), client(std::nullopt),
                        NarvClient(*platform::Url::parse("http://127.0.0.1:1/"), [] { return std::string("k"); })}) {
    EXPECT_NO_THROW(c.wake_worker());
    EXPECT_NO_THROW(c.warm_language_model());
  }
  // The two requests come from the first client; the third client uses another port and does not
  // count here.
  EXPECT_EQ(service_.request_count(), 2u);  // the signed-out client sent nothing
}

TEST_F(Operations, PassagesAreCutToTheirFirst8000Characters) {
  service_.on("POST", "/base/api/v1/graph/extract", Reply::json(R"({"entities":[],"relations":[]})"));
  std::string accented;
  // Two bytes per character make a cut by bytes visible: 10000 characters are 20000 bytes, and the
  // first 8000 characters are 16000 bytes. A cut at 8000 bytes would keep only 4000 characters.
  for (int i = 0; i < 10000; ++i) accented += "\xC3\xA9";  // é, two bytes each
  client().extract_graph({accented, "short"}, {}, {});
  auto sent = service_.wait_for_requests(1).back().body;
  auto chunks = json::parse(sent).find("chunks")->items();
  EXPECT_EQ(chunks.at(0).string(), accented.substr(0, 16000));
  // A passage under the limit is passed on whole, and the cut applies to each passage and not to
  // their total length.
  EXPECT_EQ(chunks.at(1).string(), "short");
}

TEST_F(Operations, AVideoJobOfUnknownDurationSendsNull) {
  service_.on("POST", "/base/api/v1/jobs", Reply::json(kJob));
  // NaN is how a caller says that the duration is unknown. JSON has no way to write NaN, so the
  // body must carry null under the same key.
  client().create_video_job("clip.mp4", 3, std::nan(""), {});
  auto body = service_.wait_for_requests(1).back().body;
  // The key has to be present with the value null; leaving it out would make find() come back
  // without a value to test.
  EXPECT_TRUE(json::parse(body).find("duration_seconds")->is_null()) << body;
}

}  // namespace
}  // namespace narv::api
