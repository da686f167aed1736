// The strict reader: a recursive-descent parser that keeps, for every value, the positions our
// peers' readers report failures at, and typed readers that produce their messages.
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <limits>

#include <locale.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_numbers.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::json {

Error::Error(std::string problem, Position at)
    : std::runtime_error(fmt::format("{} at line {} column {}", problem, at.line, at.column)),
      problem_(std::move(problem)),
      at_(at) {}

namespace {

constexpr int kDepthLimit = 128;

// The "C" locale, so a decimal point is a point whatever the user's locale says.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

namespace detail {

double read_double(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) return v;
  // Beyond the range of a double either way: the C library rounds correctly, giving an infinity
  // for a magnitude too large, and the nearest subnormal or a signed zero for one too small.
  std::string terminated(text);
  return strtod_l(terminated.c_str(), nullptr, c_locale());
}

}  // namespace detail

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Node document() {
    skip_ws();
    Node root = value(0);
    skip_ws();
    if (i_ < text_.size()) fail_peek("trailing characters");
    return root;
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;

  // Bytes consumed on the current line: the position reported "after" the last consumed byte.
  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  // The position of the next byte (what a reader that peeked at it reports).
  Position peek_position() const {
    return {line_, static_cast<std::uint32_t>(std::min(i_ + 1, text_.size()) - line_start_)};
  }
  [[noreturn]] void fail_here(const char* problem) const { throw Error(problem, here()); }
  [[noreturn]] void fail_peek(const char* problem) const { throw Error(problem, peek_position()); }

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  void advance() {
    if (text_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  Node value(int depth) {
    if (at_end()) fail_here("EOF while parsing a value");
    Node n;
    n.before_ = here();
    switch (peek()) {
      case '{':
        if (depth >= kDepthLimit) fail_peek("recursion limit exceeded");
        object(n, depth + 1);
        break;
      case '[':
        if (depth >= kDepthLimit) fail_peek("recursion limit exceeded");
        array(n, depth + 1);
        break;
      case '"':
        n.type_ = Type::String;
        n.string_ = string();
        break;
      case 't':
        literal("true");
        n.type_ = Type::Bool;
        n.bool_ = true;
        break;
      case 'f':
        literal("false");
        n.type_ = Type::Bool;
        break;
      case 'n':
        literal("null");
        n.type_ = Type::Null;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(n);
          break;
        }
        fail_peek("expected value");
    }
    n.end_ = here();
    return n;
  }

  void literal(std::string_view word) {
    advance();
    for (char expected : word.substr(1)) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() != expected) fail_peek("expected ident");
      advance();
    }
  }

  void digits() {
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
  }

  void number(Node& n) {
    std::size_t start = i_;
    bool fraction_or_exponent = false;
    if (peek() == '-') {
      n.negative_ = true;
      advance();
    }
    if (at_end()) fail_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_peek("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      fail_peek("invalid number");
    }
    if (!at_end() && peek() == '.') {
      fraction_or_exponent = true;
      advance();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') fail_peek("invalid number");
      digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction_or_exponent = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() < '0' || peek() > '9') fail_peek("invalid number");
      digits();
    }
    n.string_ = std::string(text_.substr(start, i_ - start));
    n.type_ = fraction_or_exponent ? Type::Float : Type::Integer;
    // Integers beyond 64 bits are read as floats, as our peers do.
    if (n.type_ == Type::Integer && !n.as_int64() && !n.as_uint64()) n.type_ = Type::Float;
    if (n.type_ == Type::Float && !std::isfinite(n.as_double())) fail_here("number out of range");
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_peek("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (at_end()) fail_here("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || peek() != '\\') fail_here("unexpected end of hex escape");
              advance();
              if (at_end() || peek() != 'u') fail_here("unexpected end of hex escape");
              advance();
              std::uint32_t low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            platform::utf8::append(out, cp);
            break;
          }
          default:
            fail_here("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      std::size_t len = platform::utf8::sequence_length(text_, i_);
      if (len == 0) fail_peek("invalid unicode code point");
      out.append(text_.substr(i_, len));
      i_ += len;
    }
  }

  void array(Node& n, int depth) {
    n.type_ = Type::Array;
    advance();
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return;
    }
    for (;;) {
      n.items_.push_back(value(depth));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        return;
      }
      if (peek() != ',') fail_peek("expected `,` or `]`");
      advance();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() == ']') fail_peek("trailing comma");
    }
  }

  void object(Node& n, int depth) {
    n.type_ = Type::Object;
    advance();
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      if (peek() != '"') fail_peek("key must be a string");
      Member m;
      m.key = string();
      m.key_end = here();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      advance();
      skip_ws();
      m.value = value(depth);
      n.members_.push_back(std::move(m));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        return;
      }
      if (peek() != ',') fail_peek("expected `,` or `}`");
      advance();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() == '}') fail_peek("trailing comma");
    }
  }
};

Node parse(std::string_view text) { return Parser(text).document(); }

bool Node::is_unsigned() const { return type_ == Type::Integer && !negative_ && as_uint64().has_value(); }

std::optional<std::int64_t> Node::as_int64() const {
  if (type_ != Type::Integer) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(string_.data(), string_.data() + string_.size(), v);
  if (ec != std::errc() || end != string_.data() + string_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Node::as_uint64() const {
  if (type_ != Type::Integer || negative_) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(string_.data(), string_.data() + string_.size(), v);
  if (ec != std::errc() || end != string_.data() + string_.size()) return std::nullopt;
  return v;
}

double Node::as_double() const { return detail::read_double(string_); }

const Node* Node::find(std::string_view key) const {
  const Member* found = nullptr;
  for (const auto& m : members_) {
    if (m.key != key) continue;
    if (found) fail_at(fmt::format("duplicate field `{}`", m.key), m.key_end);
    found = &m;
  }
  return found ? &found->value : nullptr;
}

Json Node::to_json() const {
  switch (type_) {
    case Type::Null: return nullptr;
    case Type::Bool: return bool_;
    case Type::Integer:
      if (auto u = as_uint64()) return *u;
      return *as_int64();
    case Type::Float: return as_double();
    case Type::String: return string_;
    case Type::Array: {
      Json out = Json::array();
      for (const auto& item : items_) out.push_back(item.to_json());
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      for (const auto& m : members_) {
        if (out.contains(m.key)) fail_at(fmt::format("duplicate field `{}`", m.key), m.key_end);
        out[m.key] = m.value.to_json();
      }
      return out;
    }
  }
  return nullptr;
}

namespace {

// A string as our peers' readers quote it in a failure ("string \"a\\nb\"").
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Node::unexpected() const {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Type::Integer: return fmt::format("integer `{}`", string_);
    case Type::Float: return fmt::format("floating point `{}`", detail::shortest_double(as_double()));
    case Type::String: return "string " + debug_quoted(string_);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

void fail_at(std::string problem, Position at) { throw Error(std::move(problem), at); }

void fail_type(const Node& n, std::string_view expected) {
  // Our peers report a container at the position before it (they never entered it), a scalar
  // after it.
  Position at = (n.type() == Type::Array || n.type() == Type::Object) ? n.before() : n.end();
  fail_at(fmt::format("invalid type: {}, expected {}", n.unexpected(), expected), at);
}

void fail_custom(const Node& n, std::string problem) { fail_at(std::move(problem), n.end()); }

std::string read_string(const Node& n) {
  if (n.type() != Type::String) fail_type(n, "a string");
  return n.string();
}

bool read_bool(const Node& n) {
  if (n.type() != Type::Bool) fail_type(n, "a boolean");
  return n.boolean();
}

std::int64_t read_i64(const Node& n) {
  if (n.type() == Type::Integer) {
    if (auto v = n.as_int64()) return *v;
    fail_custom(n, fmt::format("invalid value: integer `{}`, expected i64", n.number_text()));
  }
  fail_type(n, "i64");
}

std::uint64_t read_u64(const Node& n) {
  if (n.type() == Type::Integer) {
    if (auto v = n.as_uint64()) return *v;
    fail_custom(n, fmt::format("invalid value: integer `{}`, expected u64", n.number_text()));
  }
  fail_type(n, "u64");
}

double read_f64(const Node& n) {
  if (n.type() != Type::Integer && n.type() != Type::Float) fail_type(n, "f64");
  return n.as_double();
}

std::size_t read_variant(const Node& n, const std::vector<std::string_view>& names) {
  // Our peers expect a string (or a one-key map) where a variant stands, and say only
  // "expected value" for anything else.
  if (n.type() != Type::String) fail_at("expected value", {n.before().line, n.before().column + 1});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == n.string()) return i;
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  fail_custom(n, fmt::format("unknown variant `{}`, {}", n.string(), expected));
}

void expect_array(const Node& n) {
  if (n.type() != Type::Array) fail_type(n, "a sequence");
}

Record& Record::required(std::string key, std::function<void(const Node&)> read) {
  fields_.push_back({std::move(key), true, true, std::move(read)});
  return *this;
}

Record& Record::optional(std::string key, std::function<void(const Node&)> read, bool in_array_required) {
  fields_.push_back({std::move(key), false, in_array_required, std::move(read)});
  return *this;
}

void Record::read(const Node& n, Form form) const {
  if (n.type() == Type::Object) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& member : n.members()) {
      for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f].key != member.key) continue;
        if (seen[f]) fail_at(fmt::format("duplicate field `{}`", member.key), member.key_end);
        seen[f] = true;
        fields_[f].read(member.value);
        break;
      }
    }
    for (std::size_t f = 0; f < fields_.size(); ++f)
      if (!seen[f] && fields_[f].required) fail_at(fmt::format("missing field `{}`", fields_[f].key), n.end());
    return;
  }
  if (n.type() == Type::Array && form == Form::ObjectOrArray) {
    const auto& items = n.items();
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (f < items.size()) {
        fields_[f].read(items[f]);
        continue;
      }
      if (fields_[f].in_array_required)
        fail_at(fmt::format("invalid length {}, expected {} with {} element{}", f, name_, fields_.size(),
                            fields_.size() == 1 ? "" : "s"),
                n.end());
      break;
    }
    if (items.size() > fields_.size()) {
      Position first = items[fields_.size()].before();
      fail_at("trailing characters", {first.line, first.column + 1});
    }
    return;
  }
  fail_type(n, name_);
}

}  // namespace narv::json
