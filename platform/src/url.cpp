/*
 * Parses absolute URLs into their normalized parts, writes them back as text and encodes text for
 * use in URLs. Url::parse trims and repairs the input, then UrlParser walks it byte by byte
 * through a state machine that fills a Url. Each host goes through set_host, which reduces IPv4,
 * IPv6 and international names to one spelling, so the loopback test can compare plain strings.
 * Url::str joins the stored parts, which are already encoded and must not be encoded again.
 */
#include "narv/platform/url.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "narv/platform/utf8.hpp"

namespace narv::platform {
namespace {

constexpr int kEnd = -1;  // the code point "past the end" of the parser's input

// Percent-encode sets, as bit tables over ASCII; every byte above 0x7E is always encoded.
struct EncodeSet {
  std::array<bool, 128> encode{};
  // Returns a widened copy and leaves this set as it is. `extra` must be ASCII, since each
  // character indexes the table of 128.
  constexpr EncodeSet with(std::string_view extra) const {
    EncodeSet out = *this;
    for (char c : extra) out.encode[static_cast<unsigned char>(c)] = true;
    return out;
  }
  // The range test comes first, so a byte of 128 or more doesn't index past the table.
  constexpr bool contains(unsigned char c) const { return c >= 128 || encode[c]; }
};

constexpr EncodeSet c0_control_set() {
  EncodeSet s;
  for (int c = 0; c < 0x20; ++c) s.encode[c] = true;
  s.encode[0x7F] = true;
  return s;
}

// Each set below grows from an earlier one. "%" joins only at kComponent, so the sets the parser
// uses leave an existing "%20" alone, while the last two would turn it into "%2520".
constexpr EncodeSet kC0Control = c0_control_set();
constexpr EncodeSet kFragment = kC0Control.with(" \"<>`");
constexpr EncodeSet kQuery = kC0Control.with(" \"#<>");
constexpr EncodeSet kSpecialQuery = kQuery.with("'");
constexpr EncodeSet kPath = kQuery.with("?`{}");
constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]^|");
constexpr EncodeSet kComponent = kUserinfo.with("$%&+,");
// Leaves only letters, digits and "*-._" as they are. The space is in the set too, so a caller
// that wants "+" for it must handle it before encoding.
constexpr EncodeSet kFormUrlencoded = kComponent.with("!'()~");

// The high four bits come first: the byte 0xC3 is written as "%C3".
void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void encode_into(std::string& out, std::string_view text, const EncodeSet& set) {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (set.contains(b)) percent_encode_byte(out, b);
    else out += ch;
  }
}

// These tests take an int so that kEnd can be passed and simply fails them.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for characters that passed is_hex. Setting bit 0x20 lowers a letter: "B" (0x42) becomes "b"
// (0x62), which gives 1 + 10 = 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// A "%" without two hex digits after it is kept as it stands, so "%4" and "%zz" come out
// unchanged. The result can hold any byte, including ill-formed UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "file" is special but has no default port and gives nullopt, like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_forbidden_host(unsigned char c) {
  // clang-format off
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
  // clang-format on
}

// Stricter than the host test by the remaining control characters and "%". A "%" still present
// after decoding was not part of a valid escape, or was itself escaped.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Accepts "C:" and the older "C|"; the normalized test below accepts only the colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A dot may be written as "%2e" in either case, so the lengths to look at are 2 (".."), 4 (".%2e"
// or "%2e.") and 6 ("%2e%2e").
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    auto is_dot = [](std::string_view t) { return t == "%2e" || t == "%2E"; };
    return is_dot(s.substr(0, 3)) && is_dot(s.substr(3));
  }
  return false;
}

// Gives at least one part, so back() is valid on the result: "" gives one empty part, and "a."
// gives "a" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // "0x" with nothing after it leaves no digits and counts as 0.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    // Octal: "010" is 8, while "08" is no number. A lone "0" is too short for this branch and is
    // read as decimal.
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) digit = c - '0';
    else return std::nullopt;
    // Growth stops once the value is above 2^40. The largest step before that stays near 2^44, so
    // 64 bits can't overflow, and the result is still too big for any IPv4 address.
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

// Decides whether a host must be an IPv4 address, looking at the last label and ignoring one
// trailing dot. "a.09" counts because its last label is all digits, although "09" isn't valid
// octal; parse_ipv4 then refuses it instead of letting it pass as a name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the bytes the others leave. "127.1"
// gives 127 and 1, and the address is 1 + (127 << 24), which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number's limit depends on how many there are: 2^32 for one, 2^24 for two, 2^8 for
  // four.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. `piece` is the next of the eight 16-bit pieces to fill, and
// `compress` is the piece just after the "::", or -1 while none was seen.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEnd; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed with that piece below, so a colon found here is the
    // second of "::". Only one is allowed, since two would leave the lengths of the gaps open.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address. Step back and read them again as such.
      p -= length;
      // The IPv4 address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A number that starts with 0 may have no further digit, so "01" is refused here, unlike
          // the octal reading of a plain IPv4 host.
          if (v4 == -1) v4 = number;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. The piece is
        // complete after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that doesn't come.
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. "1::2" arrives with
    // piece 3 and compress 2, so one swap exchanges pieces 2 and 7 and gives 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly greater: with equal runs the first one wins, and since `best` starts at 1 a lone
    // zero piece is written out.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece its own ":" is already written, so one more completes the "::". At
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct UidnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII as browsers run it: no STD3 rules, hyphens and DNS lengths unchecked.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  // Opened once and shared by later calls. If opening fails the pointer stays null, and every name
  // that needs conversion is refused.
  static const std::unique_ptr<UIDNA, UidnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, UidnaCloser> made(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  if (!idna) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow the library reports the length it needs, so the second attempt has a buffer of
      // that size.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Faults in the name itself are reported in info.errors and not in the status, so both must be
    // looked at.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// A plain ASCII name only needs lowering. A label that starts with "xn--", in either case, is
// already encoded and goes through the library to be validated.
bool needs_idna(std::string_view domain) {
  if (has_non_ascii(domain)) return true;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      return true;
  return false;
}

}  // namespace

// The basic URL parser of the URL Standard, for absolute URLs (no base, no state override).
class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  // Call once: the finished Url is moved out. `reason` is written only on failure, and it points
  // at a string literal, so it stays valid after the parser is gone.
  std::optional<Url> run(std::string_view* reason) {
    if (!parse()) {
      if (reason) *reason = reason_;
      return std::nullopt;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment
  };

  // The conversion to unsigned char matters: a signed byte 0xFF would be -1 and look like the end
  // of the input.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEnd;
  }
  // Looks at the byte after the current one, not at the current one.
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool fail(std::string_view why) {
    reason_ = why;
    return false;
  }

  // Handles one byte per turn, with the end of input passed through the states as kEnd. The loop
  // adds 1 to p_ after each turn, so a state that does --p_ hands the same byte to the next state,
  // and one that does ++p_ skips a byte.
  bool parse() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    auto slash_or_path = [&](State after_slash) {
      if (at(p_) == '/' || at(p_) == '\\') {
        state = after_slash;
      } else {
        state = State::Path;
        --p_;
      }
    };
    // Starts the query or the fragment on "?" or "#"; false for any other code point.
    auto query_or_fragment = [&](int c) {
      if (c == '?') {
        url_.query_.emplace();
        state = State::Query;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state = State::Fragment;
      }
      return c == '?' || c == '#';
    };
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      switch (state) {
        case State::SchemeStart:
          if (!is_alpha(c)) return fail("relative URL without a base");
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
          break;
        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
              state = State::PathOrAuthority;
              ++p_;
            } else {
              // Without a slash after the scheme, as in "mailto:a", the rest up to "?" or "#" is
              // kept as one string in path_[0] and isn't split into segments.
              url_.opaque_path_ = true;
              url_.path_.assign(1, std::string());
              state = State::OpaquePath;
            }
          } else {
            return fail("relative URL without a base");
          }
          break;
        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          // The two slashes may be missing: for "https:host" the step back makes the next state
          // start at the "h". Surplus slashes are skipped by that state.
          if (c == '/' && remaining_starts_with('/')) ++p_;
          else --p_;
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p_;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;
        case State::Authority:
          if (c == '@') {
            // An earlier "@" turned out to belong to the credentials. In "a@b@host" the second one
            // makes the buffer "%40b", and the user name becomes "a%40b". kUserinfo doesn't hold
            // "%", so the escape isn't encoded twice.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                // Only the first colon separates the name from the password; later ones are
                // encoded as part of the password.
                password_token_seen = true;
                continue;
              }
              encode_into(password_token_seen ? url_.password_ : url_.username_, std::string_view(&b, 1), kUserinfo);
            }
            buffer.clear();
          } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("empty host");
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Host:
          // Inside brackets a colon belongs to the IPv6 address and doesn't start the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("empty host");
            if (!set_host(buffer, !special())) return false;
            buffer.clear();
            state = State::Port;
          } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p_;
            if (special() && buffer.empty()) return fail("empty host");
            if (!set_host(buffer, !special())) return false;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
            // Refuses more than five digits after leading zeros, which also keeps std::stoul below
            // from overflowing. "123456" has its first nonzero digit at 0 < 1 and fails; "000080"
            // has it at 4 and passes.
            if (buffer.size() > 5 && buffer.find_first_not_of('0') < buffer.size() - 5)
              return fail("invalid port number");
          } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              unsigned long port = std::stoul(buffer);
              if (port > 65535) return fail("invalid port number");
              if (default_port(url_.scheme_) == port) url_.port_.reset();
              else url_.port_ = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            return fail("invalid port number");
          }
          break;
        case State::File:
          url_.has_host_ = true;
          url_.host_.clear();
          slash_or_path(State::FileSlash);
          break;
        case State::FileSlash: slash_or_path(State::FileHost); break;
        case State::FileHost:
          if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer)) {
              // "file://C:/x": the drive letter is the path's first segment, kept in the buffer.
              state = State::Path;
            } else if (buffer.empty()) {
              state = State::PathStart;
            } else {
              if (!set_host(buffer, false)) return false;
              if (url_.host_ == "localhost") url_.host_.clear();
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p_;
          } else if (!query_or_fragment(c) && c != kEnd) {
            state = State::Path;
            if (c != '/') --p_;
          }
          break;
        case State::Path:
          if (c == kEnd || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              // Without a slash after it, ".." leaves an empty last segment that stands for the
              // trailing slash: "/a/b/.." becomes "/a/". A final "." does the same without
              // removing a segment.
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url_.path_.emplace_back();
            } else {
              // Only the first segment of a file path can be a drive, and "C|" is rewritten so
              // that shorten_path recognizes it.
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path_.push_back(std::move(buffer));
            }
            // The buffer may have been moved from, which leaves its content unspecified, so it is
            // cleared before it is used again.
            buffer.clear();
            query_or_fragment(c);
          } else {
            encode_into(buffer, std::string_view(&in_[p_], 1), kPath);
          }
          break;
        case State::OpaquePath:
          if (query_or_fragment(c)) break;
          if (c == ' ') {
            // A space just before the query or fragment would be lost when read back.
            url_.path_[0] += (at(p_ + 1) == '?' || at(p_ + 1) == '#') ? "%20" : " ";
          } else if (c != kEnd) {
            encode_into(url_.path_[0], std::string_view(&in_[p_], 1), kC0Control);
          }
          break;
        case State::Query:
          if (c == '#' || c == kEnd) {
            // The query is collected raw and encoded once it is complete. For special schemes the
            // single quote is encoded as well.
            encode_into(*url_.query_, buffer, special() ? kSpecialQuery : kQuery);
            buffer.clear();
            query_or_fragment(c);
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Fragment:
          // Nothing ends a fragment but the end of the input, so a second "#" is kept as part of
          // it.
          if (c != kEnd) encode_into(*url_.fragment_, std::string_view(&in_[p_], 1), kFragment);
          break;
      }
      // A state that stepped back re-reads the end; one that did not has finished.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) return true;
    }
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Takes one of three routes: brackets mean IPv6, an opaque host is only checked and encoded, and
  // the rest is decoded and normalized as a domain or IPv4 address. On false, reason_ is set and
  // the Url is incomplete.
  bool set_host(const std::string& input, bool opaque) {
    url_.has_host_ = true;
    if (!input.empty() && input.front() == '[') {
      if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
      auto address = parse_ipv6(std::string_view(input).substr(1, input.size() - 2));
      if (!address) return fail("invalid IPv6 address");
      url_.host_ = serialize_ipv6(*address);
      url_.host_kind_ = Url::HostKind::Ipv6;
      return true;
    }
    if (opaque) {
      for (char c : input)
        if (is_forbidden_host(static_cast<unsigned char>(c))) return fail("invalid domain character");
      url_.host_.clear();
      encode_into(url_.host_, input, kC0Control);
      url_.host_kind_ = Url::HostKind::Opaque;
      return true;
    }
    // Decoding can produce ill-formed UTF-8 even though the input was repaired before parsing, so
    // the result is repaired again.
    std::string domain = utf8::lossy(percent_decode(input));
    if (domain.rfind("\xEF\xBB\xBF", 0) == 0) domain.erase(0, 3);
    std::string ascii;
    if (needs_idna(domain)) {
      auto converted = idna_to_ascii(domain);
      if (!converted) return fail("invalid international domain name");
      ascii = std::move(*converted);
    } else {
      ascii = domain;
      for (char& c : ascii) c = lower(c);
    }
    // Conversion drops some code points, such as the soft hyphen, so a name that wasn't empty can
    // become so.
    if (ascii.empty()) return fail("empty host");
    // Must come after decoding and conversion: in "a%2Fb" the slash only appears then.
    for (char c : ascii)
      if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
    if (ends_in_a_number(ascii)) {
      auto address = parse_ipv4(ascii);
      if (!address) return fail("invalid IPv4 address");
      url_.host_ = serialize_ipv4(*address);
      url_.host_kind_ = Url::HostKind::Ipv4;
      return true;
    }
    url_.host_ = std::move(ascii);
    url_.host_kind_ = Url::HostKind::Domain;
    return true;
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  Url url_;
  std::string_view reason_;
};

std::optional<Url> Url::parse(std::string_view text) { return parse(text, nullptr); }

std::optional<Url> Url::parse(std::string_view text, std::string_view* reason) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  // Tabs and newlines are dropped inside the text too, so a URL broken across lines is joined
  // again.
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // The standard works on code points: ill-formed UTF-8 becomes U+FFFD first.
  return UrlParser(utf8::lossy(input)).run(reason);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Compares text, relying on set_host having lowered names and written addresses in their normal
// form. Subdomains such as "a.localhost" count, and so does every IPv4 address starting with 127.
// An opaque host doesn't, even if it reads "localhost".
bool Url::is_loopback() const {
  switch (host_kind_) {
    case HostKind::Domain: {
      constexpr std::string_view kSuffix = ".localhost";
      return host_ == "localhost" || (host_.size() > kSuffix.size() &&
                                      host_.compare(host_.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
    }
    case HostKind::Ipv4: return host_.rfind("127.", 0) == 0;
    case HostKind::Ipv6: return host_ == "[::1]";
    case HostKind::Opaque: return false;
  }
  return false;
}

// "https" passes with any host, "http" only with a loopback one, and other schemes are refused.
bool Url::is_secure_or_loopback() const {
  return scheme_ == "https" || (scheme_ == "http" && has_host_ && is_loopback());
}

std::string Url::str() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    // The "@" is needed when either part is set: a password without a user name is written as
    // ":secret@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  if (opaque_path_) {
    out += path_.empty() ? std::string() : path_[0];
  } else {
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (!has_host_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    for (const auto& segment : path_) out += "/" + segment;
  }
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// Takes raw text, not text already escaped: "a/b%" becomes "a%2Fb%25", so the slash can't split
// the segment.
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto b = static_cast<unsigned char>(ch);
    if (is_alpha(b) || is_digit(b) || b == '-' || b == '.' || b == '_' || b == '~') out += ch;
    else percent_encode_byte(out, b);
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      // "+" stands for the space, so a real plus sign has to become "%2B", which kFormUrlencoded
      // sees to.
      if (ch == ' ') out += '+';
      else encode_into(out, std::string_view(&ch, 1), kFormUrlencoded);
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty name and value write "=", so `out` is empty only before the first pair. The
    // pair "a b" and "1&2" gives "a+b=1%262".
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace narv::platform
