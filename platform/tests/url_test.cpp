#include "narv/platform/url.hpp"

#include <gtest/gtest.h>

using narv::platform::Url;

namespace {

struct Href {
  const char* input;
  const char* href;  // null: refused
};

// Test names show the input rather than the bytes of the case.
void PrintTo(const Href& h, std::ostream* os) { *os << h.input; }

class UrlHref : public testing::TestWithParam<Href> {};

TEST_P(UrlHref, ParsesAndSerialisesAsBrowsersDo) {
  const auto& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << url->str();
  } else {
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->str(), c.href);
    // The serialisation is a fixed point.
    EXPECT_EQ(Url::parse(url->str())->str(), c.href);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlHref,
    testing::Values(Href{"HTTP://EXAMPLE.COM", "http://example.com/"},
                    Href{"https://Example.com./x", "https://example.com./x"},
                    Href{"http://ex%41mple.com/", "http://example.com/"},
                    Href{"http://B\xC3\x9C" "CHER.de/", "http://xn--bcher-kva.de/"},
                    Href{"http://xn--bcher-kva.de/", "http://xn--bcher-kva.de/"},
                    Href{"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
                    Href{"http://exa mple.com", nullptr}, Href{"http://ex%20ample.com", nullptr},
                    Href{"http://ex%25ample.com", nullptr}, Href{"http://xn--a.com", nullptr},
                    Href{"http://", nullptr}, Href{"http://:80/", nullptr}, Href{"http://user@/", nullptr},
                    Href{"FOO://Host/Path", "foo://Host/Path"}, Href{"foo://host", "foo://host"},
                    Href{"foo://ho%st/", "foo://ho%st/"}, Href{"foo://ho^st/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Ipv4, UrlHref,
    testing::Values(Href{"http://127.0.0.1/", "http://127.0.0.1/"}, Href{"http://0x7f.1/", "http://127.0.0.1/"},
                    Href{"http://2130706433/", "http://127.0.0.1/"}, Href{"http://0177.0.0.1/", "http://127.0.0.1/"},
                    Href{"http://127.1/", "http://127.0.0.1/"}, Href{"http://192.168.0.1./", "http://192.168.0.1/"},
                    Href{"http://1.2.3.256/", nullptr}, Href{"http://256.0.0.1/", nullptr},
                    Href{"http://1.2.3.4.5/", nullptr}, Href{"http://foo.09/", nullptr},
                    Href{"http://4294967296/", nullptr}, Href{"http://1.2.3.4x/", "http://1.2.3.4x/"}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, UrlHref,
    testing::Values(Href{"http://[::1]:3000/x", "http://[::1]:3000/x"},
                    Href{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
                    Href{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
                    Href{"http://[1:0::]", "http://[1::]/"}, Href{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
                    Href{"http://[::127.0.0.1]", "http://[::7f00:1]/"},
                    Href{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
                    Href{"http://[::1", nullptr}, Href{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
                    Href{"http://[1::2::3]/", nullptr}, Href{"http://[::1.2.3]/", nullptr},
                    Href{"http://[::1]x/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Ports, UrlHref,
    testing::Values(Href{"https://example.com:443/a", "https://example.com/a"},
                    Href{"http://example.com:080", "http://example.com/"},
                    Href{"http://example.com:8080", "http://example.com:8080/"},
                    Href{"ws://example.com:80/", "ws://example.com/"}, Href{"wss://Example.com:443", "wss://example.com/"},
                    Href{"ftp://example.com:21/", "ftp://example.com/"}, Href{"http://example.com:443/", "http://example.com:443/"},
                    Href{"foo://example.com:80/", "foo://example.com:80/"}, Href{"http://example.com:/", "http://example.com/"},
                    Href{"http://example.com:65535/", "http://example.com:65535/"},
                    Href{"http://example.com:65536/", nullptr}, Href{"http://example.com:99999999999999999999/", nullptr},
                    Href{"http://example.com:12a/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlHref,
    testing::Values(Href{"http://example.com/a b", "http://example.com/a%20b"},
                    Href{"http://example.com/\xC3\xA4", "http://example.com/%C3%A4"},
                    Href{"http://example.com/%zz%41", "http://example.com/%zz%41"},
                    Href{"http://example.com/a\"<>`{}", "http://example.com/a%22%3C%3E%60%7B%7D"},
                    Href{"http://example.com/a/./b/../c", "http://example.com/a/c"},
                    Href{"http://example.com/a/%2e%2E/c", "http://example.com/c"},
                    Href{"http://example.com/..", "http://example.com/"},
                    Href{"http://example.com/a/b/..", "http://example.com/a/"},
                    Href{"http://example.com/a/.", "http://example.com/a/"},
                    Href{"http://example.com\\a\\b", "http://example.com/a/b"},
                    Href{"foo://h/a\\b", "foo://h/a\\b"}, Href{"foo:/a/../b", "foo:/b"},
                    Href{"non-spec:/a b", "non-spec:/a%20b"}, Href{"foo:////x", "foo:////x"},
                    Href{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
                    Href{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
                    Href{"data:text/plain,a\x01" "b", "data:text/plain,a%01b"}));

INSTANTIATE_TEST_SUITE_P(
    Files, UrlHref,
    testing::Values(Href{"file:///home/user/a b.txt", "file:///home/user/a%20b.txt"},
                    Href{"file://localhost/etc", "file:///etc"}, Href{"file://Host/x", "file://host/x"},
                    Href{"file:///C:/x/../..", "file:///C:/"}, Href{"file://C:/x", "file:///C:/x"},
                    Href{"file:c:\\foo", "file:///c:/foo"}, Href{"file:/etc/../x", "file:///x"}));

INSTANTIATE_TEST_SUITE_P(
    UserinfoQueryFragment, UrlHref,
    testing::Values(Href{"http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
                    Href{"http://a@b@example.com/", "http://a%40b@example.com/"},
                    Href{"http://a:b:c@example.com/", "http://a:b%3Ac@example.com/"},
                    Href{"http://:pass@example.com", "http://:pass@example.com/"},
                    Href{"http://@example.com", "http://example.com/"},
                    Href{"https://example.com?q=a b&c=\"d\"", "https://example.com/?q=a%20b&c=%22d%22"},
                    Href{"https://example.com/?a='b'", "https://example.com/?a=%27b%27"},
                    Href{"foo://example.com/?a='b'", "foo://example.com/?a='b'"},
                    Href{"https://example.com/?", "https://example.com/?"},
                    Href{"https://example.com/#a b`c", "https://example.com/#a%20b%60c"},
                    Href{"https://example.com/?q#f#g", "https://example.com/?q#f#g"}));

INSTANTIATE_TEST_SUITE_P(
    InputCleaning, UrlHref,
    testing::Values(Href{"  \x01http://example.com/ \n", "http://example.com/"},
                    Href{"ht\ttp://exa\nmple.com/p\ra", "http://example.com/pa"},
                    Href{"http://example.com/a\xFF" "b", "http://example.com/a%EF%BF%BDb"}));

INSTANTIATE_TEST_SUITE_P(
    RelativeReferences, UrlHref,
    testing::Values(Href{"/relative/path", nullptr}, Href{"example.com/x", nullptr}, Href{"localhost", nullptr},
                    Href{"//example.com/", nullptr}, Href{"", nullptr}, Href{"   ", nullptr},
                    Href{"?q", nullptr}, Href{"1http://example.com/", nullptr}));
// clang-format on

TEST(Url, ExposesItsParts) {
  auto url = Url::parse("https://u:p@Example.COM:8443/a/b/?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_TRUE(url->is_special());

  auto plain = Url::parse("https://example.com");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_FALSE(Url::parse("mailto:x")->has_host());
  EXPECT_TRUE(Url::parse("file:///x")->has_host());
}

TEST(Url, PathAndQueryCanBeReplaced) {
  auto url = Url::parse("https://h.example/p/");
  ASSERT_TRUE(url);
  url->set_path_segments({"p", "api", "v1", "a%2Fb"});
  url->set_query("k=v+w");
  EXPECT_EQ(url->str(), "https://h.example/p/api/v1/a%2Fb?k=v+w");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->str(), "https://h.example/p/api/v1/a%2Fb");
}

TEST(Url, RefusalsSayWhy) {
  struct Case {
    const char* input;
    std::string_view reason;
  };
  for (const auto& c :
       {Case{"/x", "relative URL without a base"}, Case{"http://", "empty host"},
        Case{"http://h:99999/", "invalid port number"}, Case{"http://[::1/", "invalid IPv6 address"},
        Case{"http://1.2.3.256/", "invalid IPv4 address"}, Case{"http://a b/", "invalid domain character"},
        Case{"http://xn--a/", "invalid international domain name"}}) {
    std::string_view reason;
    EXPECT_FALSE(Url::parse(c.input, &reason)) << c.input;
    EXPECT_EQ(reason, c.reason) << c.input;
  }
}

TEST(Url, LoopbackAndSecureHosts) {
  struct Case {
    const char* input;
    bool loopback;
    bool secure_or_loopback;
  };
  for (const auto& c : {Case{"http://localhost:8080/", true, true}, Case{"http://LOCALHOST/", true, true},
                        Case{"http://a.localhost/", true, true}, Case{"http://notlocalhost/", false, false},
                        Case{"http://localhost.example.com/", false, false}, Case{"http://127.0.0.1/", true, true},
                        Case{"http://127.255.1.2/", true, true}, Case{"http://0x7f000001/", true, true},
                        Case{"http://128.0.0.1/", false, false}, Case{"http://[::1]/", true, true},
                        Case{"http://[::2]/", false, false}, Case{"https://example.com/", false, true},
                        Case{"http://example.com/", false, false}, Case{"ws://localhost/", true, false},
                        Case{"foo://localhost/", false, false}, Case{"file:///x", false, false}}) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->is_loopback(), c.loopback) << c.input;
    EXPECT_EQ(url->is_secure_or_loopback(), c.secure_or_loopback) << c.input;
  }
}

TEST(UrlEncoding, PathSegmentsKeepOnlyUnreservedCharacters) {
  using narv::platform::encode_path_segment;
  EXPECT_EQ(encode_path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(encode_path_segment("a b?#%"), "a%20b%3F%23%25");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment(".."), "..");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(UrlEncoding, FormPairs) {
  using narv::platform::form_urlencode;
  EXPECT_EQ(form_urlencode({{"a", "1"}, {"b", "x y"}}), "a=1&b=x+y");
  EXPECT_EQ(form_urlencode({{"q", "a&b=c+d"}}), "q=a%26b%3Dc%2Bd");
  EXPECT_EQ(form_urlencode({{"k", "*-._"}, {"k", "~!'()"}}), "k=*-._&k=%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode({{"w", "\xC3\xA9/"}}), "w=%C3%A9%2F");
  EXPECT_EQ(form_urlencode({{"", ""}}), "=");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
