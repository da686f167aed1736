/*
 * Drives sign-in, sign-out and account refresh through the app's commands against a scripted HTTP
 * service, and checks the events, requests and stored key that result. sign_in answers before its
 * polling is over, so the tests wait for events: a "session" event carrying the code, then one
 * with the outcome, and after an approval "account" and "jobs". Replies must be registered before
 * the command that asks for them, and replies registered for the same path are given in turn. The
 * sleeper records the waits between polls, which lets the schedule be compared exactly. The error
 * texts compared here are the ones the pages receive.
 */
#include <chrono>

#include "app_testing.hpp"

namespace narv::app::testing {
namespace {
using namespace std::chrono_literals;
using narv::testing::RecordedRequest;

// Body of a good answer to the code request. Both addresses are built from the test service's own
// address, because a sign-in page on some other plain http address is refused, as
// TheCodeRequestFailing shows. `expires` and `interval` are in seconds.
std::string code_body(const AppHarness& app, const std::string& code, long long expires, long long interval) {
  return json({{"device_code", code},
               {"user_code", "WDJB-MJHT"},
               {"verification_uri", app.service.url() + "/device"},
               {"verification_uri_complete", app.service.url() + "/device?code=WDJB"},
               {"expires_in", expires},
               {"interval", interval}})
      .dump();
}

// OAuth reports a pending, slowed or refused poll as status 400 with an "error" word, so the app
// must read the body to tell "keep polling" from "give up".
Reply oauth(const std::string& code) { return Reply::json(json({{"error", code}}).dump(), 400); }
// `key` is what later requests must carry as their bearer key, so a test that checks the header
// passes one of its own.
Reply approved(const std::string& key = "key-1") {
  return Reply::json(json({{"access_token", key}, {"device_id", "d1"}, {"email", "ada@example.com"}}).dump());
}

bool state_is(const std::string& payload, const std::string& state) { return parse(payload)["state"] == state; }
// False for "signingIn", so waiting with this predicate passes over the event that only shows the
// code and stops at the outcome.
bool settled(const std::string& payload) { return state_is(payload, "signedOut") || state_is(payload, "signedIn"); }

// duration_cast cuts towards zero: a wait of 1.5 s would be listed as 1.
std::vector<long long> seconds(const std::vector<runtime::Duration>& waits) {
  std::vector<long long> out;
  for (auto d : waits) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return out;
}

// A wait comes before each poll, and expiry ends the sign-in only once the waits add up to the
// lifetime or more. With interval 5 and 12 s the sums are 5, 10 and 15; 10 is still below 12, so a
// third wait follows, and 15 ends it. A lifetime of 0 therefore still gets one wait of 5. An
// interval of 0 is raised to 1 s. Each slow_down adds 5 s to the interval (5, 10, 15), while a
// pending answer or a 503 leaves it as it was.
TEST(SignIn, ThePollScheduleFollowsTheServiceAnswers) {
  struct Case {
    const char* name;
    long long expires, interval;
    std::vector<Reply> polls;  // the last one answers every later poll
    // In seconds, one for each poll, the first included: a sign-in denied at its first poll still
    // has one entry.
    std::vector<long long> waits;
    // The whole payload of the outcome event, so an extra field, such as the key, would fail the
    // comparison.
    json session;
  };
  // The same text is expected whether the lifetime runs out here or the service answers
  // expired_token or invalid_grant.
  const json expired = {{"state", "signedOut"}, {"error", "The code expired. Start again."}};
  const json signed_in = {{"state", "signedIn"}};
  // clang-format off
  const Case cases[] = {
      {"interval 0 polls every second", 3, 0, {oauth("authorization_pending")}, {1, 1, 1}, expired},
      {"interval 5 within 12 s", 12, 5, {oauth("authorization_pending")}, {5, 5, 5}, expired},
      {"expires at once, still polled once", 0, 5, {oauth("authorization_pending")}, {5}, expired},
      {"slow down twice", 600, 5, {oauth("slow_down"), oauth("slow_down"), approved()}, {5, 10, 15}, signed_in},
      {"pending then approved", 600, 2, {oauth("authorization_pending"), approved()}, {2, 2}, signed_in},
      {"unreachable worker waited out", 600, 1, {Reply::json("{}", 503), approved()}, {1, 1}, signed_in},
      {"denied", 600, 1, {oauth("access_denied")}, {1},
       {{"state", "signedOut"}, {"error", "Sign-in was turned down on the web."}}},
      {"expired token", 600, 1, {oauth("expired_token")}, {1}, expired},
      {"unknown code", 600, 1, {oauth("invalid_grant")}, {1}, expired},
      {"unreadable token", 600, 1, {Reply::json(R"({"access_token":"k"})")}, {1},
       {{"state", "signedOut"}, {"error", "The narv's answer didn't make sense"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that events, recorded waits and queued replies start from
    // nothing.
    AppHarness app;
    app.service.on("POST", "/api/device/code", Reply::json(code_body(app, "A", c.expires, c.interval)));
    for (const auto& poll : c.polls) app.service.on("POST", "/api/device/token", poll);
    app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
    app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
    EXPECT_EQ(app.call("sign_in").value, "null");
    auto last = app.handle->wait_for("session", settled);
    // Stops here when no outcome came, since `last` is dereferenced below.
    ASSERT_TRUE(last);
    EXPECT_EQ(parse(last->payload), c.session);
    // An approved sign-in goes on to load the account and the jobs after its session event.
    // Waiting for "jobs", the last event of the run, lets that work finish before the harness
    // goes. The other outcomes load nothing, so there is no such event to wait for.
    if (c.session == signed_in) app.handle->wait_for("jobs");
    EXPECT_EQ(seconds(app.sleeper->waits()), c.waits);
    // The pages saw the code without its secret, and the browser was sent to the page.
    auto first = app.handle->events_named("session").front();
    auto code = parse(first.payload)["code"];
    EXPECT_EQ(code["user_code"], "WDJB-MJHT");
    EXPECT_EQ(code["verification_uri_complete"], app.service.url() + "/device?code=WDJB");
    EXPECT_FALSE(code.contains("device_code"));
    // Compared as a whole list: the page is opened once, however many polls follow, and at the
    // complete address that already holds the user code.
    EXPECT_EQ(app.handle->opened_urls(), (std::vector<std::string>{app.service.url() + "/device?code=WDJB"}));
  }
}

// A browser that can't be started doesn't end the sign-in. The code is still shown with
// browserOpened false, so the page can offer the address itself, and polling goes on until the
// service answers.
TEST(SignIn, TheCodeTellsWhetherTheBrowserWasOpened) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "opened" : "no browser");
    AppHarness app;
    if (!opens) app.handle->fail_opener("Failed to execute child process \"xdg-open\"");
    app.service.on("POST", "/api/device/code", Reply::json(code_body(app, "A", 600, 1)));
    // A denial at the first poll brings the outcome quickly and keeps the session events to
    // exactly two.
    app.service.on("POST", "/api/device/token", oauth("access_denied"));
    app.call("sign_in");
    ASSERT_TRUE(app.handle->wait_for("session", settled));
    const auto sessions = app.handle->events_named("session");
    ASSERT_EQ(sessions.size(), 2u);  // the code, then the outcome
    auto shown = parse(sessions[0].payload);
    EXPECT_EQ(shown["state"], "signingIn");
    EXPECT_EQ(shown["browserOpened"], opens);
    EXPECT_EQ(shown["code"]["verification_uri_complete"], app.service.url() + "/device?code=WDJB");
    // The snapshot must agree with the last event, because a page that loads later sees only the
    // snapshot.
    EXPECT_EQ(reply_of(app.call("app_state"))["session"]["state"], "signedOut");
  }
}

TEST(SignIn, AnApprovedSignInStoresTheKeyAndLoadsTheAccountThenTheJobs) {
  AppHarness app;
  app.service.on("POST", "/api/device/code", Reply::json(code_body(app, "A", 600, 1)));
  app.service.on("POST", "/api/device/token", approved("key-9"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
  app.call("sign_in");
  // "jobs" is the last event, so by now all four requests have been made and can be counted.
  app.handle->wait_for("jobs");
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"session", "session", "account", "jobs"}));
  EXPECT_TRUE(app.state->has_key());
  auto sent = app.service.requests();
  ASSERT_EQ(sent.size(), 4u);
  // The requests are in order: code, poll, account, jobs. The first one names this computer with
  // the same device_name() the app uses, so the expected body follows the host the test runs on.
  EXPECT_EQ(parse(sent[0].body), json::parse(R"({"name":")" + state::device_name() + R"(","platform":"linux"})"));
  // No key exists yet when the code is asked for, so the header must be absent and not merely
  // empty.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  // The account request already uses the key from the poll's answer, with no restart in between.
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer key-9");
}

// An answer with a "detail" text is shown in the service's own words. An OAuth error, a body with
// fields missing and a page on a plain http address elsewhere all get the one general message.
TEST(SignIn, TheCodeRequestFailing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"oauth error", oauth("invalid_client"), "The sign-in code didn't make sense"},
      {"unreadable code", Reply::json(R"({"device_code":"A"})"), "The sign-in code didn't make sense"},
      {"refused", Reply::json(R"({"detail":"Too many computers"})", 403), "Too many computers"},
      {"a page outside https",
       Reply::json(R"({"device_code":"A","user_code":"U","verification_uri":"http://narv.example/d",)"
                   R"("verification_uri_complete":"http://narv.example/d?u=U","expires_in":60,"interval":1})"),
       "The sign-in code didn't make sense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    app.service.on("POST", "/api/device/code", c.reply);
    app.call("sign_in");
    auto last = app.handle->wait_for("session", settled);
    ASSERT_TRUE(last);
    EXPECT_EQ(parse(last->payload), json({{"state", "signedOut"}, {"error", c.error}}));
    // The answer is checked in full before the browser is involved, so a bad address is never
    // opened.
    EXPECT_TRUE(app.handle->opened_urls().empty());
  }
}

// Starting again replaces the sign-in that is running: the first one stops polling and reports
// nothing more, and only the second reaches an outcome.
TEST(SignIn, ASecondSignInNeverPollsTheOldCode) {
  AppHarness app;
  int codes = 0;
  // The first request gets code A and later ones B, so the polls can be told apart by their
  // device_code.
  app.service.on("POST", "/api/device/code",
                 [&](const RecordedRequest&) { return Reply::json(code_body(app, ++codes == 1 ? "A" : "B", 600, 1)); });
  app.service.on("POST", "/api/device/token", [](const RecordedRequest& r) {
    // The old code's poll never answers until the test ends.
    return parse(r.body)["device_code"] == "A" ? Reply::json("{}").held() : approved();
  });
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
  app.call("sign_in");
  // The second sign-in must not start before A's poll has arrived. If it did, A could be replaced
  // before it polled at all and the count below would be 0.
  app.service.wait_for_requests(2);  // the code, then the first poll of A
  app.call("sign_in");
  app.handle->wait_for("jobs");
  int polls_of_a = 0;
  for (const auto& r : app.service.requests()) {
    if (r.path == "/api/device/token" && parse(r.body)["device_code"] == "A") ++polls_of_a;
  }
  // Only the held poll. With an interval of 1 s, a sign-in that had kept running would have added
  // more.
  EXPECT_EQ(polls_of_a, 1);
  EXPECT_EQ(codes, 2);
  auto sessions = app.handle->events_named("session");
  EXPECT_TRUE(state_is(sessions.back().payload, "signedIn"));
  // The replaced sign-in must end silently: a "signedOut" from it would make the pages leave the
  // code of the new one.
  for (const auto& s : sessions) EXPECT_FALSE(state_is(s.payload, "signedOut")) << s.payload;
}

TEST(SignIn, CancellingSetsSignedOutEvenWhenNothingRuns) {
  AppHarness app;
  EXPECT_EQ(app.call("cancel_sign_in").value, "null");
  EXPECT_EQ(app.handle->events_named("session").size(), 1u);
  // `error` is present as null, not left out, which tells a cancelled sign-in from a failed one.
  EXPECT_EQ(parse(app.handle->events()[0].payload), json::parse(R"({"state":"signedOut","error":null})"));
}

// The local clean-up doesn't depend on the service: the same events, the same missing key and the
// same snapshot are expected whether or not the DELETE succeeds.
TEST(SignIn, SignOutAsksTheServiceThenCleansUpLocally) {
  for (bool service_answers : {true, false}) {
    SCOPED_TRACE(service_answers ? "service answers" : "service refuses");
    AppHarness app({.device_key = "k"});
    // Without this reply the service has nothing registered for the DELETE, which makes the
    // refusing case.
    if (service_answers) app.service.on("DELETE", "/api/v1/device", Reply::json("", 204));
    app.call("batch_add", json({{"paths", {app.file("a.txt").string()}}}).dump());
    app.call("chat_open");
    // Drops the events of the set-up, so that the list compared below holds only those of
    // sign_out.
    app.handle->clear();
    EXPECT_EQ(app.call("sign_out").value, "null");
    std::vector<RecordedRequest> sent;
    for (auto& r : app.service.requests()) {
      if (r.path != "/api/v1/worker/wake") sent.push_back(std::move(r));  // woken by batch_add
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].path, "/api/v1/device");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
    // "session" comes last: when a page hears that it is signed out, the account, jobs and batch
    // it shows are already emptied.
    EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"account", "jobs", "batch", "session"}));
    auto events = app.handle->events();
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_EQ(events[1].payload, "[]");
    EXPECT_EQ(parse(events[2].payload)["items"], json::array());
    EXPECT_EQ(parse(events[3].payload), json::parse(R"({"state":"signedOut","error":null})"));
    EXPECT_FALSE(app.state->has_key());
    // The key must be gone from disk as well as from memory, or the next start would find it
    // again.
    EXPECT_FALSE(std::filesystem::exists(app.paths.key_file()));
    auto snapshot = reply_of(app.call("app_state"));
    EXPECT_EQ(snapshot["session"], json::parse(R"({"state":"signedOut","error":null})"));
    EXPECT_TRUE(snapshot["account"].is_null());
  }
}

// Scheme, host and port must all match the service's, while path, query and fragment are free.
// Hosts are compared as written: localhost is refused even though it usually means 127.0.0.1. Text
// that is no URL fails earlier, with the parser's message.
TEST(SignIn, TheSignInPageOpensOnlyOnTheServicesOrigin) {
  AppHarness app;
  const std::string base = app.service.url();
  const std::string port = std::to_string(app.service.port());
  struct Case {
    std::string url;
    std::optional<std::string> failure;  // none: opened
  };
  const Case cases[] = {
      {base + "/device?code=1#x", std::nullopt},
      {base, std::nullopt},
      {"http://127.0.0.1:" + std::to_string(app.service.port() + 1) + "/", "Not a File Narvalet page"},
      {"https://127.0.0.1:" + port + "/", "Not a File Narvalet page"},
      {"http://localhost:" + port + "/", "Not a File Narvalet page"},
      {"file:///etc/passwd", "Not a File Narvalet page"},
      {"data:text/html,hi", "Not a File Narvalet page"},
      {"not a url", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Also empties the list of opened addresses; without it the second case that opens a page
    // would count two.
    app.handle->clear();
    auto outcome = app.call("open_sign_in_page", json({{"url", c.url}}).dump());
    if (c.failure) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.value, *c.failure);
      EXPECT_TRUE(app.handle->opened_urls().empty());
    } else {
      EXPECT_EQ(outcome.value, "null");
      ASSERT_EQ(app.handle->opened_urls().size(), 1u);
    }
  }
  app.handle->fail_opener("No browser");
  // The address passes the origin check here, so what comes back is the opener's own error text.
  EXPECT_EQ(app.call("open_sign_in_page", json({{"url", base + "/x"}}).dump()).value, "No browser");
}

// Only a missing key or a 401 signs the computer out. A server error or an unreadable body leaves
// the key in place and sends no event, so a passing fault doesn't force a new sign-in.
TEST(AccountRefresh, ARejectedKeySignsOutAndOtherFailuresChangeNothing) {
  {
    SCOPED_TRACE("no key: signed out without a request");
    AppHarness app;
    EXPECT_EQ(app.call("refresh_account").value, "null");
    EXPECT_EQ(app.service.request_count(), 0u);
    EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"account", "session"}));
    EXPECT_EQ(parse(app.handle->events()[1].payload)["error"],
              "The narv does not recognise this computer any more. Please sign in again.");
  }
  {
    SCOPED_TRACE("401");
    AppHarness app({.device_key = "k"});
    app.service.on("GET", "/api/v1/account", Reply::json(R"({"detail":"no"})", 401));
    app.call("refresh_account");
    EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"account", "session"}));
    EXPECT_FALSE(app.state->has_key());
  }
  {
    SCOPED_TRACE("a refusal or an unreadable account");
    AppHarness app({.device_key = "k"});
    app.service.on("GET", "/api/v1/account", Reply::json("{}", 500));
    // Answers the second refresh: valid JSON, but a list where an account object is expected.
    app.service.on("GET", "/api/v1/account", Reply::json("[]"));
    app.call("refresh_account");
    app.call("refresh_account");
    EXPECT_TRUE(app.handle->events().empty());
    EXPECT_TRUE(app.state->has_key());
  }
  {
    SCOPED_TRACE("success");
    AppHarness app({.device_key = "k"});
    app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
    app.call("refresh_account");
    EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"account"}));
    EXPECT_EQ(parse(app.handle->events()[0].payload), json::parse(kAccount));
    // back() on an empty list is undefined, so the test stops here if the tray was never drawn.
    ASSERT_FALSE(app.handle->tray().empty());
    EXPECT_TRUE(app.handle->tray().back().signed_in);
  }
}

}  // namespace
}  // namespace narv::app::testing
