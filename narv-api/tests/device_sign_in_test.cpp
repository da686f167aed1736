/*
 * Drives device sign-in from asking for a code to polling for its token, and checks the account
 * record as well. Scripted tests put a list of answers behind a poster and record the waits, then
 * compare waits, requests and the final key or sentence. Later tests run the same flow over HTTP
 * against a fake local service and check which base URLs the constructors take. The order under
 * test is wait first, then poll, until a token, a final failure, expiry or a stop request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "narv/api/account.hpp"
#include "narv/api/device_sign_in.hpp"
#include "narv/testing/fake_service.hpp"

namespace narv::api {
namespace {

using std::chrono::seconds;

// One scripted answer to a poll: a reply, or a failure thrown by the poster.
struct Answer {
  // The helpers below set exactly one of the two members. The poster looks at the failure first
  // and then dereferences the reply unchecked, so an Answer with neither must not be scripted.
  std::optional<PostReply> reply;
  std::optional<NarvError> failure;
};
Answer oauth(std::string code) { return {PostReply{PostReply::OAuthError{std::move(code)}}, {}}; }
Answer body(std::string bytes) { return {PostReply{PostReply::Body{std::move(bytes)}}, {}}; }
Answer fails(NarvError e) { return {{}, std::move(e)}; }
// What posting a raw reply gives, through the same rule as the HTTP poster.
Answer status(std::uint16_t code, std::string bytes) {
  // A reply that counts as a failure makes interpret_post_reply throw. Catching it here lets the
  // case tables be built in advance; the poster throws the stored failure again when its poll
  // comes.
  try {
    return {interpret_post_reply(code, std::move(bytes)), {}};
  } catch (const NarvError& e) {
    return fails(e);
  }
}

const std::string kToken = R"({"access_token":"key-1","device_id":"d-1","email":"a@b.c"})";

// Holds both the input of a run and the record of its requests. The poster keeps a reference to
// it, so a Script must outlive the DeviceSignIn made from it.
struct Script {
  std::vector<Answer> answers;  // one per poll; polls past the end answer "authorization_pending"
  std::vector<json::SortedJson> bodies;
  std::vector<std::vector<std::string>> paths;
};

DeviceSignIn make(Script& script, std::shared_ptr<runtime::Sleeper> sleeper) {
  auto poster = [&script](const std::vector<std::string>& segments, const json::SortedJson& body, std::stop_token) {
    script.paths.push_back(segments);
    script.bodies.push_back(body);
    // The request is recorded before the answer is chosen, so the index of the newest body is also
    // the index of its answer: the first request reads answers[0].
    std::size_t i = script.bodies.size() - 1;
    Answer a = i < script.answers.size() ? script.answers[i] : oauth("authorization_pending");
    if (a.failure) throw *a.failure;
    return *a.reply;
  };
  // The injected poster answers in place of the network. The URL still has to be one the
  // constructor accepts, which plain http on loopback is.
  return DeviceSignIn(*platform::Url::parse("http://127.0.0.1/"), poster, std::move(sleeper));
}

DeviceCode code(std::int64_t expires_in, std::int64_t interval) {
  return DeviceCode{"secret-device-code", "ABCD-EFGH", {}, {}, expires_in, interval};
}

// duration_cast cuts toward zero, so part of a second would vanish here. The expected waits are
// all whole seconds.
std::vector<std::int64_t> in_seconds(const std::vector<runtime::Duration>& waits) {
  std::vector<std::int64_t> out;
  for (auto w : waits) out.push_back(std::chrono::duration_cast<seconds>(w).count());
  return out;
}

TEST(DeviceSignIn, PollsByTheRulesAndEndsWithTheRightSentence) {
  struct Case {
    const char* name;
    std::int64_t expires_in, interval;
    std::vector<Answer> answers;
    // The length of this list is also the expected number of polls. A slow_down adds five seconds
    // to every later wait, so an interval of 5 with two of them gives 5, 10, 15, 15.
    std::vector<std::int64_t> waits;
    std::string outcome;  // the token's key, or the failure's sentence
  };
  // Expiry is judged by the sum of the waits, after a poll. With expires_in 10 and interval 3, the
  // sum is 9 after three polls, so a fourth follows at 12 and then the code has expired. A
  // lifetime of zero or less therefore still gets one poll, and an interval of zero or less counts
  // as one second.
  const std::string expired = "The code expired. Start again.";
  // clang-format off
  const Case cases[] = {
      {"approved on the third poll", 60, 5, {oauth("authorization_pending"), oauth("authorization_pending"), body(kToken)},
       {5, 5, 5}, "key-1"},
      {"waits reach expires_in", 10, 3, {}, {3, 3, 3, 3}, expired},
      {"interval of zero polls every second", 3, 0, {}, {1, 1, 1}, expired},
      {"negative interval", 2, -4, {}, {1, 1}, expired},
      {"expires_in of zero still polls once", 0, 7, {}, {7}, expired},
      {"expires_in of zero, approved at once", -5, 7, {body(kToken)}, {7}, "key-1"},
      {"slow_down twice adds ten seconds", 100, 5,
       {oauth("slow_down"), oauth("slow_down"), oauth("authorization_pending"), body(kToken)}, {5, 10, 15, 15}, "key-1"},
      {"denied", 60, 5, {oauth("authorization_pending"), oauth("access_denied")}, {5, 5},
       "Sign-in was turned down on the web."},
      {"denied in other letter case is an expiry", 60, 5, {oauth("Access_Denied")}, {5}, expired},
      {"expired_token", 60, 5, {oauth("expired_token")}, {5}, expired},
      {"unknown OAuth code", 60, 5, {oauth("invalid_grant")}, {5}, expired},
      {"offline keeps polling", 60, 2, {fails(NarvError::offline()), fails(NarvError::offline()), body(kToken)},
       {2, 2, 2}, "key-1"},
      {"503 twice then the token", 60, 2, {status(503, ""), status(503, "<html>"), status(200, kToken)}, {2, 2, 2},
       "key-1"},
      {"500 keeps polling until the code expires", 4, 2, {status(500, ""), status(502, "")}, {2, 2}, expired},
      {"401 stops polling", 60, 2, {status(401, "")}, {2},
       "The narv does not recognise this computer any more. Please sign in again."},
      {"a 400 with a non-string error is a service failure", 60, 2, {status(400, R"({"error":5})")}, {2},
       NarvError::from_status(400, R"({"error":5})").what()},
      {"a 400 in plain text is a service failure", 60, 2, {status(400, "bad request")}, {2},
       NarvError::from_status(400, "bad request").what()},
      {"a 400 OAuth code continues", 60, 2, {status(400, R"({"error":"authorization_pending"})"), status(200, kToken)},
       {2, 2}, "key-1"},
      {"an OAuth code given twice is a service failure", 60, 2,
       {status(400, R"({"error":"authorization_pending","error":"access_denied"})")}, {2}, "Request failed (400)"},
      {"the same body with 200 is an unreadable token", 60, 2, {status(200, R"({"error":"authorization_pending"})")}, {2},
       std::string(NarvError::kUnreadable)},
      {"a token reply that is not JSON", 60, 2, {body("nope")}, {2},
       std::string(NarvError::kUnreadable)},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case gets its own script and sleeper, so recorded requests and waits never carry over
    // into the next case.
    Script script{c.answers, {}, {}};
    auto sleeper = std::make_shared<runtime::RecordingSleeper>();
    auto sign_in = make(script, sleeper);
    std::string outcome;
    try {
      auto token = sign_in.wait_for_approval(code(c.expires_in, c.interval));
      // An empty result stands for a stop request, and no stop token is passed here, so it would
      // be wrong in every case.
      ASSERT_TRUE(token) << c.name;
      outcome = token->access_token;
      EXPECT_EQ(token->device_id, "d-1");
      EXPECT_EQ(token->email, "a@b.c");
    } catch (const SignInError& e) {
      outcome = e.what();
      // The underlying NarvError is present exactly when the kind is Request. Expiry and a refusal
      // on the web carry only their sentence.
      EXPECT_EQ(e.kind() == SignInError::Kind::Request, e.error().has_value()) << c.name;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(in_seconds(sleeper->waits()), c.waits) << c.name;
    // Every poll is the token request of this code; it comes after its wait, never before.
    EXPECT_EQ(script.bodies.size(), c.waits.size()) << c.name;
    for (std::size_t i = 0; i < script.bodies.size(); ++i) {
      EXPECT_EQ(script.paths[i], (std::vector<std::string>{"api", "device", "token"}));
      EXPECT_EQ(script.bodies[i].dump(),
                R"({"device_code":"secret-device-code","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    }
  }
}

// Intervals are capped at 300 seconds and lifetimes at a day, 86400 seconds: 288 waits of 300 or
// 1440 waits of 60 fill it. In the slow_down case 298 + 5 is cut to 300, and the waits 298, 300,
// 300 add up to 898, the first sum to reach 850.
TEST(DeviceSignIn, HugeIntervalsAndLifetimesAreClampedNotOverflowed) {
  struct Case {
    const char* name;
    std::int64_t expires_in, interval;
    std::vector<Answer> answers;
    std::size_t polls;
    std::int64_t first_wait, last_wait;
  };
  // Two such values already add up to 2^63, one more than a signed 64-bit integer holds, and
  // turning even one into nanoseconds overflows. The limits therefore have to apply before any
  // arithmetic.
  constexpr std::int64_t huge = std::int64_t{1} << 62;
  const Case cases[] = {
      {"huge interval, short life: one capped wait", 10, huge, {}, 1, 300, 300},
      {"both huge: capped waits until the capped life ends", huge, huge, {}, 288, 300, 300},
      {"largest values", INT64_MAX, INT64_MAX, {}, 288, 300, 300},
      {"slow_down past the cap stays at the cap", 850, 298, {oauth("slow_down")}, 3, 298, 300},
      {"huge life, ordinary interval", huge, 60, {}, 1440, 60, 60},
  };
  for (const auto& c : cases) {
    Script script{c.answers, {}, {}};
    auto sleeper = std::make_shared<runtime::RecordingSleeper>();
    auto sign_in = make(script, sleeper);
    EXPECT_THROW(sign_in.wait_for_approval(code(c.expires_in, c.interval)), SignInError) << c.name;
    auto waits = in_seconds(sleeper->waits());
    // This must end the test on a mismatch, because front and back are undefined on an empty
    // vector.
    ASSERT_EQ(waits.size(), c.polls) << c.name;
    EXPECT_EQ(waits.front(), c.first_wait) << c.name;
    EXPECT_EQ(waits.back(), c.last_wait) << c.name;
    // A wrapped sum or product would tend to show up as a negative wait in the middle of the list,
    // where the checks of the first and last wait do not look.
    for (auto w : waits) EXPECT_GT(w, 0) << c.name;
  }
}

TEST(DeviceSignIn, RefusesATokenThatCouldNotTravelInAHeader) {
  // The raw strings keep the backslashes, so the JSON parser decodes the escapes and the key check
  // sees real control characters: line breaks, NUL, tab, DEL and U+0085. The last three keys are
  // empty or hold nothing but white space, U+2003 included.
  const std::string bad_keys[] = {R"("key\nmore")", R"("key\r")", R"("\u0000key")", R"("ke\ty")",    R"("key\u007f")",
                                  R"("key\u0085")", R"("")",      R"("   ")",       R"("\u2003\t ")"};
  for (const auto& key : bad_keys) {
    // Each key already carries its JSON quotes, so it is spliced in as a whole value.
    Script script{{body(R"({"access_token":)" + key + R"(,"device_id":"d-1","email":"a@b.c"})")}, {}, {}};
    auto sign_in = make(script, std::make_shared<runtime::RecordingSleeper>());
    try {
      sign_in.wait_for_approval(code(60, 5));
      ADD_FAILURE() << key << " was accepted";
    } catch (const SignInError& e) {
      EXPECT_EQ(e.kind(), SignInError::Kind::Request) << key;
      EXPECT_EQ(e.error()->kind(), NarvError::Kind::BadAnswer) << key;
      EXPECT_EQ(e.what(), NarvError::kUnreadable);
    }
  }
  // The counterpart of the refusals: punctuation found in ordinary bearer tokens has to pass
  // through unchanged.
  EXPECT_EQ(read_device_token(R"({"access_token":"nk_A-b.c~d+e/f=","device_id":"d","email":"e"})").access_token,
            "nk_A-b.c~d+e/f=");
}

// The stop arrives during the third wait, so only the two polls after the first two waits are
// sent. Being stopped is no failure: the result is empty and nothing is thrown.
TEST(DeviceSignIn, AStopRequestAbandonsTheWait) {
  Script script;
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  std::stop_source stop;
  // The callback captures the shared pointer by reference. A copy held by the sleeper's own
  // callback would make the sleeper own itself and never be freed.
  sleeper->on_sleep([&](runtime::Duration) {
    if (sleeper->waits().size() == 3) stop.request_stop();
  });
  auto sign_in = make(script, sleeper);
  EXPECT_EQ(sign_in.wait_for_approval(code(600, 5), stop.get_token()), std::nullopt);
  EXPECT_EQ(script.bodies.size(), 2u);
}

TEST(DeviceSignIn, StartAsksForACodeForThisComputer) {
  const std::string good =
      R"({"device_code":"dc","user_code":"UC","verification_uri":"https://narv.example",)"
      R"("verification_uri_complete":"https://narv.example/device?code=UC","expires_in":600,"interval":5})";
  Script script{{body(good)}, {}, {}};
  auto sign_in = make(script, std::make_shared<runtime::RecordingSleeper>());
  auto got = sign_in.start("my laptop");
  EXPECT_EQ(script.paths.at(0), (std::vector<std::string>{"api", "device", "code"}));
  EXPECT_EQ(script.bodies.at(0).dump(), R"({"name":"my laptop","platform":"linux"})");
  EXPECT_EQ(got.user_code, "UC");
  EXPECT_EQ(json::dump(to_json(got)),
            R"({"device_code":"dc","user_code":"UC","verification_uri":"https://narv.example/",)"
            R"("verification_uri_complete":"https://narv.example/device?code=UC","expires_in":600,"interval":5})");
}

TEST(DeviceSignIn, StartRefusesCodesItCannotUseOrTrust) {
  // The argument is a complete JSON value with its quotes; everything else in the reply is valid,
  // so only this URL can cause a refusal.
  auto with = [](std::string complete) {
    return R"({"device_code":"dc","user_code":"UC","verification_uri":"https://narv.example/device",)"
           R"("verification_uri_complete":)" +
           complete + R"(,"expires_in":600,"interval":5})";
  };
  const std::string sentence = "The sign-in code didn't make sense";
  struct Case {
    const char* name;
    Answer answer;
    std::string outcome;
  };
  // Replies that arrive but give no usable code, an OAuth error among them, share one sentence,
  // while offline and service failures keep their own. The script address is an ordinary literal
  // because its own )" would end a raw string early.
  const Case cases[] = {
      {"not a URL", body(with(R"("not a url")")), sentence},
      {"plain http to another host", body(with(R"("http://narv.example/device")")), sentence},
      {"a script address", body(with("\"javascript:alert(1)\"")), sentence},
      {"a file address", body(with(R"("file:///etc/passwd")")), sentence},
      {"a missing field", body(R"({"device_code":"dc"})"), sentence},
      {"an OAuth error", oauth("invalid_client"), sentence},
      {"offline", fails(NarvError::offline()), NarvError::offline().what()},
      {"a service failure", status(500, ""), NarvError::from_status(500, "").what()},
  };
  for (const auto& c : cases) {
    Script script{{c.answer}, {}, {}};
    auto sign_in = make(script, std::make_shared<runtime::RecordingSleeper>());
    try {
      sign_in.start("pc");
      ADD_FAILURE() << c.name << ": a code was accepted";
    } catch (const NarvError& e) {
      EXPECT_EQ(std::string(e.what()), c.outcome) << c.name;
    }
  }
  // Loopback http is how a developer's own service answers.
  Script local{{body(with(R"("http://127.0.0.1:8080/device?code=UC")"))}, {}, {}};
  EXPECT_EQ(make(local, std::make_shared<runtime::RecordingSleeper>()).start("pc").verification_uri_complete.str(),
            "http://127.0.0.1:8080/device?code=UC");
}

// isAnonymous is required, while email may be absent or null and is written as null either way.
// Unknown members such as plan are dropped, and text after the object makes the whole record
// unreadable.
TEST(Account, ReadsAndWritesTheServiceRecord) {
  EXPECT_EQ(json::dump(to_json(read_account(R"({"isAnonymous":true})"))), R"({"isAnonymous":true,"email":null})");
  EXPECT_EQ(json::dump(to_json(read_account(R"({"email":"a@b.c","plan":"x","isAnonymous":false})"))),
            R"({"isAnonymous":false,"email":"a@b.c"})");
  EXPECT_EQ(read_account(R"({"isAnonymous":false,"email":null})").email, std::nullopt);
  EXPECT_THROW(read_account(R"({"email":"a@b.c"})"), json::Error);
  EXPECT_THROW(read_account(R"({"isAnonymous":false} [])"), json::Error);
}

}  // namespace
}  // namespace narv::api

namespace narv::api {
namespace {

using narv::testing::FakeService;
using narv::testing::Reply;

TEST(DeviceSignInOverHttp, AsksAndPollsUnderTheBaseUrlWithoutAKey) {
  FakeService service;
  service.on("POST", "/p/api/device/code",
             Reply::json(R"({"device_code":"dc-secret","user_code":"WXYZ","verification_uri":"http://127.0.0.1/d",)"
                         R"("verification_uri_complete":"http://127.0.0.1/d?c=WXYZ","expires_in":30,"interval":2})"));
  // The four replies for this path are given in the order they are added, one for each poll.
  service.on("POST", "/p/api/device/token", Reply::json(R"({"error":"authorization_pending"})", 400));
  service.on("POST", "/p/api/device/token", Reply::json(R"({"error":"slow_down"})", 400));
  service.on("POST", "/p/api/device/token", Reply::text("down", 503));
  service.on("POST", "/p/api/device/token", Reply::json(R"({"access_token":"key-9","device_id":"d","email":"e@x.y"})"));
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  // The base URL has a path of its own, which must stay in front of api/device/... in every
  // request.
  DeviceSignIn sign_in(*platform::Url::parse(service.url() + "/p/"), sleeper);

  auto code = sign_in.start("desk");
  auto token = sign_in.wait_for_approval(code);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "key-9");
  // The slow_down answers the second poll, so the waits go from 2 to 2 + 5 = 7. The 503 after it
  // neither ends the polling nor resets the interval.
  EXPECT_EQ(in_seconds(sleeper->waits()), (std::vector<std::int64_t>{2, 2, 7, 7}));

  auto sent = service.requests();
  // One request for the code and four polls. A shorter list has to end the test before it is
  // indexed.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].body, R"({"name":"desk","platform":"linux"})");
  EXPECT_EQ(sent[1].body, R"({"device_code":"dc-secret","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST(DeviceSignInSetup, RefusesABaseUrlThatWouldSendTheCodesInTheClear) {
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  // The return type is written out because a lambda that only throws would be deduced to return
  // void and would not fit as a poster.
  auto poster = [](const std::vector<std::string>&, const json::SortedJson&, std::stop_token) -> PostReply {
    throw NarvError::offline();
  };
  for (const char* refused : {"http://service.example/", "http://10.0.0.2:8080/"}) {
    auto url = *platform::Url::parse(refused);
    // The braces are needed: DeviceSignIn(url); as a statement would declare a new variable named
    // url instead of constructing from the existing one. All three constructors must refuse, so no
    // way of building the object skips the check.
    EXPECT_THROW(DeviceSignIn{url}, std::invalid_argument) << refused;
    EXPECT_THROW(DeviceSignIn(url, sleeper), std::invalid_argument) << refused;
    EXPECT_THROW(DeviceSignIn(url, poster, sleeper), std::invalid_argument) << refused;
  }
  // Plain http is accepted for loopback hosts only; the private network address above is refused
  // like a public host.
  for (const char* accepted : {"https://service.example/", "http://127.0.0.1:9/", "http://localhost/p/"})
    EXPECT_NO_THROW(DeviceSignIn(*platform::Url::parse(accepted), sleeper)) << accepted;
}

// The same connection failure ends start at once but not the polling, which goes on until the
// lifetime of three seconds is used up by three waits of one. It relies on nothing listening on
// port 1 of loopback.
TEST(DeviceSignInOverHttp, AnUnreachableServiceKeepsThePollingGoing) {
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  DeviceSignIn sign_in(*platform::Url::parse("http://127.0.0.1:1/"), sleeper);
  EXPECT_THROW(sign_in.start("desk"), NarvError);
  try {
    sign_in.wait_for_approval(code(3, 1));
    FAIL() << "no token can come back";
  } catch (const SignInError& e) {
    // The kind is Expired and not Request, because an offline poll counts as no answer yet.
    EXPECT_EQ(e.kind(), SignInError::Kind::Expired);
  }
  EXPECT_EQ(in_seconds(sleeper->waits()), (std::vector<std::int64_t>{1, 1, 1}));
}

}  // namespace
}  // namespace narv::api
