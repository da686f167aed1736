#pragma once
// Absolute URLs as web browsers read and write them (scheme and host lower-cased, an empty path
// of an http(s) URL written as "/", percent-encoding where browsers add it), plus the encodings
// our requests need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace narv::platform {

class Url {
 public:
  // Parses an absolute URL; none for a relative reference or anything browsers would refuse.
  static std::optional<Url> parse(std::string_view text);
  // The same; on a refusal `reason` (when given) receives why: "relative URL without a base",
  // "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
  // "invalid international domain name", "invalid domain character".
  static std::optional<Url> parse(std::string_view text, std::string_view* reason);

  const std::string& scheme() const { return scheme_; }        // "https", without ':'
  const std::string& host() const { return host_; }            // serialised: lower case, "[::1]" for IPv6
  std::optional<std::uint16_t> port() const { return port_; }  // none for the scheme's default port
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The path's segments, percent-encoded as serialised ("/a/b/" gives "a", "b", "").
  const std::vector<std::string>& path_segments() const { return path_; }
  std::optional<std::string> query() const { return query_; }        // without '?'
  std::optional<std::string> fragment() const { return fragment_; }  // without '#'
  bool is_special() const;                                           // http, https, ws, wss, ftp, file
  bool has_host() const { return has_host_; }                        // "file:///x" has an empty host, "mailto:x" none
  bool has_opaque_path() const { return opaque_path_; }

  // True for "localhost" and names under ".localhost", 127.0.0.0/8 and [::1].
  bool is_loopback() const;
  // True for https, and for http on a loopback host.
  bool is_secure_or_loopback() const;

  // The standard serialisation ("href").
  std::string str() const;

  void set_path_segments(std::vector<std::string> encoded_segments) { path_ = std::move(encoded_segments); }
  void set_query(std::optional<std::string> encoded) { query_ = std::move(encoded); }

 private:
  std::string scheme_, username_, password_, host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  bool opaque_path_ = false;  // "mailto:x" style URLs keep their path as one text
  std::optional<std::string> query_, fragment_;
  bool has_host_ = false;
  enum class HostKind { Domain, Ipv4, Ipv6, Opaque };
  HostKind host_kind_ = HostKind::Domain;
  friend class UrlParser;
};

// Percent-encodes one path segment so that it can never add a level ("/" becomes "%2F").
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded pairs: "a=1&b=x+y" (space as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace narv::platform
