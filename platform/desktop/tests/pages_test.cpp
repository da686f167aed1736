// Serving the embedded pages: routes fall back to the boot page, the stamp and the scripts are
// served as built, and the policy names exactly the scripts served.
#include <gtest/gtest.h>

#include "narv/desktop/pages.hpp"
#include "narv/pages.hpp"

namespace narv::desktop {
namespace {

const char* const kPolicy = "default-src 'self'; connect-src ipc:";

TEST(PageServing, RoutesAndReloadsAnswerWithTheBootPage) {
  const auto& pages = pages::embedded();
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/drop", "/index.html"},
      {"/drop/", "/index.html"},
      {"/ponds/5c3f0c7e-9a51-4a53-9a4e-0f3b2f1b7d10", "/index.html"},
      {"/ponds/all", "/index.html"},
      {"/settings", "/index.html"},
      {"/_app/version.json", "/_app/version.json"},
      {"/_app/version%2Ejson", "/_app/version.json"},  // an escaped dot
      {"/_app%2Fversion.json", "/_app/version.json"},  // an escaped slash decodes too
      {"/%ZZ", "/index.html"},                         // an invalid escape stays as it is
      {"/%FF%FE", "/index.html"},                      // bytes that are not UTF-8
      {"/../../etc/passwd", "/index.html"},            // no file, whatever the path
  };
  for (const auto& c : cases) {
    PageResponse r = serve_page(pages, c.request, kPolicy);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.path, c.served) << c.request;
  }
}

TEST(PageServing, TheStampIsSentAsItIsWithoutAPolicy) {
  PageResponse r = serve_page(pages::embedded(), "/_app/version.json", kPolicy);
  EXPECT_EQ(r.body, "{\"version\":\"0.2.0\"}");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.policy, "");
}

TEST(PageServing, ThePolicyListsEveryScriptAsServedAndTheBootScript) {
  const auto& pages = pages::embedded();
  PageResponse boot = serve_page(pages, "/ponds/x", kPolicy);
  ASSERT_EQ(boot.content_type, "text/html");
  auto inline_bodies = inline_scripts(boot.body);
  ASSERT_EQ(inline_bodies.size(), 1u);
  EXPECT_NE(boot.policy.find(script_hash(inline_bodies[0])), std::string::npos);

  std::size_t scripts = 0;
  for (const auto& f : pages.files()) {
    if (!f.path.ends_with(".js")) continue;
    ++scripts;
    PageResponse r = serve_page(pages, f.path, kPolicy);
    EXPECT_EQ(r.content_type, "text/javascript") << f.path;
    EXPECT_NE(boot.policy.find(script_hash(r.body)), std::string::npos) << f.path;
    // One changed byte gives a script the policy does not admit.
    std::string changed = r.body;
    changed[changed.size() / 2] ^= 1;
    EXPECT_EQ(boot.policy.find(script_hash(changed)), std::string::npos) << f.path;
  }
  EXPECT_GT(scripts, 5u);
  EXPECT_EQ(pages.script_hashes().size(), scripts);
  // The configured directives, then one script-src with our origin and the hashes.
  std::string expected = std::string(kPolicy) + "; script-src 'self'";
  for (const auto& h : pages.script_hashes()) expected += " " + h;
  expected += " " + script_hash(inline_bodies[0]);
  EXPECT_EQ(boot.policy, expected);
}

TEST(PageServing, HashesHaveTheirFixedForm) {
  // SHA-256 of "" in standard Base64 with padding, quoted: 53 characters.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("console.log(1)").size(), 53u);
}

TEST(PageServing, PolicyCompletion) {
  EXPECT_EQ(complete_policy("default-src 'self'", {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(complete_policy("default-src 'self'; script-src 'self'; img-src data:", {"'sha256-a'"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; img-src data:");
  EXPECT_EQ(complete_policy("", {}), "script-src 'self'");
}

TEST(PageServing, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // clang-format off
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"100%", "100%"},
      {"%2", "%2"},
      {"%G1", "%G1"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%C3", "a\xEF\xBF\xBD"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(PageServing, InlineScriptsAreThoseWithoutASource) {
  auto bodies = inline_scripts(
      "<script src=\"/a.js\"></script><script>\n\tone()\n</script><script type=\"module\">two()</script>");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "\n\tone()\n");
  EXPECT_EQ(bodies[1], "two()");
}

TEST(PageServing, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/f.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace narv::desktop
