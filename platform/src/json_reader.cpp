// The strict reader: a recursive-descent parser that keeps, for every value, the positions our
// peers' readers report failures at, and typed readers that produce their messages.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_numbers.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::json {

// The base class is built first and formats `problem` before it is moved into `problem_`. So
// what() carries the position, while `problem_` keeps the bare words.
Error::Error(std::string problem, Position at)
    : std::runtime_error(fmt::format("{} at line {} column {}", problem, at.line, at.column)),
      problem_(std::move(problem)),
      at_(at) {}

namespace {

// The outermost container is read at depth 0, so 128 nested ones pass and the 129th is refused.
// This bounds the recursion here and in Node::to_json.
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
  // Out of range, from_chars leaves `v` as it was and gives the same error for 1e999 as for
  // 1e-999, so the second reader has to tell them apart.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc()) return v;
  // Beyond the range of a double either way: the C library rounds correctly, giving an infinity
  // for a magnitude too large, and the nearest subnormal or a signed zero for one too small.
  std::string terminated(text);
  // strtod_l reads up to a NUL, which a view into a larger document doesn't have at its end; hence
  // the copy.
  return strtod_l(terminated.c_str(), nullptr, c_locale());
}

}  // namespace detail

namespace detail {

// One entry of a document's tape, in document order. A value's type is told by its first byte
// in the text; what else it needs is in `info`:
//   array, object: `info` is the offset of the closing bracket, and the next entry holds the
//     index just past the container's last descendant (`at`) and its count of children
//     (`info`); its children follow (an object's as key, value, key, value, ...);
//   string: the length of its text, quotes included; with kEscaped, an index into `escaped`;
//   number: the length of its text, with kFloat for a fraction, an exponent or beyond 64 bits;
//   true, false, null: nothing.
// So a document costs its text, 8 bytes per value (16 per container) and its line starts.
struct Slot {
  std::uint32_t at;
  std::uint32_t info;
};

// Both flags can use the same bit because the value's first byte already tells a string from a
// number. The 31 bits left hold any length or index, as the parser refuses a text of 2^31 bytes or
// more.
constexpr std::uint32_t kEscaped = 0x8000'0000u;
constexpr std::uint32_t kFloat = 0x8000'0000u;

// What a parse leaves behind. Nodes share it and point into it by tape index, while the tape
// points into `text` by offset, so neither may change once nodes exist.
struct Document {
  std::string text;
  std::vector<Slot> tape;
  // In ascending order, since the parser adds to it as it moves forward; position() searches it by
  // halves and needs that.
  std::vector<std::uint32_t> line_starts;                      // the offset after every line feed outside strings
  std::vector<std::pair<std::string, std::uint32_t>> escaped;  // decoded text, length in the text

  char lead(std::uint32_t i) const { return text[tape[i].at]; }
  bool is_container(std::uint32_t i) const { return lead(i) == '[' || lead(i) == '{'; }
  // Steps over a value with all its descendants. In `[1,[2,3]]` the inner array sits at entries 3
  // and 4 and its items at 5 and 6, so next(3) is 7.
  std::uint32_t next(std::uint32_t i) const { return is_container(i) ? tape[i + 1].at : i + 1; }

  // The offset just past the value's last byte.
  std::uint32_t end_offset(std::uint32_t i) const {
    const Slot& s = tape[i];
    switch (text[s.at]) {
      case '[':
      case '{': return s.info + 1;
      // An escaped string's decoded text is shorter or longer than its source, so the source
      // length is taken from `escaped`.
      case '"': return s.at + ((s.info & kEscaped) ? escaped[s.info & ~kEscaped].second : s.info);
      case 't':
      case 'n': return s.at + 4;
      case 'f': return s.at + 5;
      default: return s.at + (s.info & ~kFloat);
    }
  }

  Position position(std::uint32_t offset) const {
    auto line = std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin();
    std::uint32_t start = line == 0 ? 0 : line_starts[static_cast<std::size_t>(line - 1)];
    return {static_cast<std::uint32_t>(line + 1), offset - start};
  }

  std::string_view number(std::uint32_t i) const {
    return std::string_view(text).substr(tape[i].at, tape[i].info & ~kFloat);
  }

  // Only for the entry of a string. The view points into the document and lasts as long as it
  // does; without escapes it is the source less its two quotes.
  std::string_view string(std::uint32_t i) const {
    const Slot& s = tape[i];
    if (s.info & kEscaped) return escaped[s.info & ~kEscaped].first;
    return std::string_view(text).substr(s.at + 1, s.info - 2);
  }
};

namespace {

// An upper bound of the entries a document needs, counted outside strings: every value or key
// but the first follows a comma, a colon or an opening bracket, and a container takes one more.
std::size_t entries_bound(std::string_view text) {
  // A bracket adds three: its own two entries and a first child. `{"a":[1]}` gives 1+3+1+3 = 8 for
  // the 6 entries it takes. The result only sizes a reserve, so a malformed text may count wrong
  // without harm to the parse.
  std::size_t bound = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case ',':
      case ':': ++bound; break;
      case '[':
      case '{': bound += 3; break;
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      default: break;
    }
  }
  return std::min(bound, text.size() + 1);
}

}  // namespace
}  // namespace detail

using detail::Slot;

// Reads the text in one pass, writing the tape as it goes. Each reading method starts with `i_` on
// the first byte of its construct and leaves it just past the last, and the first failure throws.
// A parser serves for one document, as document() gives its `doc_` away.
class Parser {
 public:
  explicit Parser(std::string text) : doc_(std::make_shared<detail::Document>()) {
    // Offsets and lengths are kept in 32 bits; replies are capped far below.
    if (text.size() >= detail::kEscaped) throw Error("the document is too large", {1, 0});
    // A text grown by doubling (a reply of unannounced length) gives back its spare room.
    if (text.capacity() > text.size() + text.size() / 8) text.shrink_to_fit();
    doc_->text = std::move(text);
    // Viewed only after the move, since a short string's bytes change address when it is moved.
    text_ = doc_->text;
    doc_->tape.reserve(detail::entries_bound(text_));
  }

  Node document() {
    skip_ws();
    value(0);
    skip_ws();
    if (i_ < text_.size()) fail_peek("trailing characters");
    return Node(std::move(doc_), 0);
  }

 private:
  std::shared_ptr<detail::Document> doc_;
  std::string_view text_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;

  std::vector<Slot>& tape() { return doc_->tape; }
  std::uint32_t offset() const { return static_cast<std::uint32_t>(i_); }

  // Bytes consumed on the current line: the position reported "after" the last consumed byte.
  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  // The position of the next byte (what a reader that peeked at it reports).
  Position peek_position() const {
    // One byte further than here(), except at the end of the text, where there is no next byte: in
    // `[1 x` the x is reported at column 4.
    return {line_, static_cast<std::uint32_t>(std::min(i_ + 1, text_.size()) - line_start_)};
  }
  [[noreturn]] void fail_here(const char* problem) const { throw Error(problem, here()); }
  [[noreturn]] void fail_peek(const char* problem) const { throw Error(problem, peek_position()); }

  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  // The one place where lines are counted. Code that moves `i_` itself must be sure that it passes
  // no line feed.
  void advance() {
    if (text_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
      doc_->line_starts.push_back(static_cast<std::uint32_t>(i_ + 1));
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

  // Expects blanks to be skipped already. `depth` is the number of containers open around the
  // value, tested before another is entered.
  void value(int depth) {
    if (at_end()) fail_here("EOF while parsing a value");
    switch (peek()) {
      case '{':
        if (depth >= kDepthLimit) fail_peek("recursion limit exceeded");
        object(depth + 1);
        break;
      case '[':
        if (depth >= kDepthLimit) fail_peek("recursion limit exceeded");
        array(depth + 1);
        break;
      case '"': string(); break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n': literal("null"); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number();
          break;
        }
        fail_peek("expected value");
    }
  }

  // The caller has matched the first letter, so only the rest is compared. What follows the word
  // is left to the next reader: `truex` fails on the x as a trailing character.
  void literal(std::string_view word) {
    tape().push_back({offset(), 0});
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

  // Follows the JSON grammar strictly: `01`, `.5`, `1.` and `1e` are all refused. The tape gets an
  // entry only once the whole number is accepted.
  void number() {
    std::size_t start = i_;
    bool fraction_or_exponent = false;
    if (peek() == '-') advance();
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
    auto text = text_.substr(start, i_ - start);
    // Integers beyond 64 bits are read as floats, as our peers do.
    bool is_float = fraction_or_exponent || (!fits<std::int64_t>(text) && !fits<std::uint64_t>(text));
    // Only a magnitude too large gives an infinity, so 1e999 is refused while 1e-999 is kept and
    // reads as zero.
    if (is_float && !std::isfinite(detail::read_double(text))) fail_here("number out of range");
    tape().push_back({static_cast<std::uint32_t>(start),
                      static_cast<std::uint32_t>(text.size()) | (is_float ? detail::kFloat : 0u)});
  }

  // from_chars takes no minus sign for an unsigned type, so a negative number can only fit
  // int64_t. 18446744073709551615 still fits uint64_t; one more fits neither and is marked as a
  // float.
  template <class T>
  static bool fits(std::string_view text) {
    T v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size();
  }

  // Takes exactly four digits of either case and stops past the last, so a fail_here that follows
  // reports the position of that digit.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_peek("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  // Reads a string onto the tape. Its text is decoded only when it holds an escape; otherwise
  // the document's text is its content.
  void string() {
    const std::uint32_t start = offset();
    tape().push_back({start, 0});
    const std::size_t entry = tape().size() - 1;
    advance();  // opening quote
    std::optional<std::string> decoded;
    std::size_t plain_from = i_;  // the run of bytes not yet copied into `decoded`
    for (;;) {
      if (at_end()) fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        if (decoded) decoded->append(text_.substr(plain_from, i_ - plain_from));
        advance();
        break;
      }
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (!decoded) decoded.emplace();
        // Copies the plain bytes before the backslash; `plain_from` then restarts after the
        // escape. For `ab\ncd` the parts are "ab", the line feed and, at the closing quote, "cd".
        decoded->append(text_.substr(plain_from, i_ - plain_from));
        advance();
        if (at_end()) fail_here("EOF while parsing a string");
        char e = peek();
        advance();
        std::string& out = *decoded;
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
            // A first half of a surrogate pair is accepted only with the second half's escape
            // right behind it.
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
          default: fail_here("invalid escape");
        }
        plain_from = i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;  // never a line feed here
        continue;
      }
      std::size_t len = platform::utf8::sequence_length(text_, i_);
      if (len == 0) fail_peek("invalid unicode code point");
      // Moves without advance(), as the bytes of a multi-byte UTF-8 character are never line
      // feeds.
      i_ += len;
    }
    const auto length = offset() - start;
    if (decoded) {
      // The index is taken before the entry is added, so it is the new entry's own. The source
      // length goes along with the decoded text because `info` has no room left for it.
      tape()[entry].info = detail::kEscaped | static_cast<std::uint32_t>(doc_->escaped.size());
      doc_->escaped.emplace_back(std::move(*decoded), length);
    } else {
      tape()[entry].info = length;
    }
  }

  // The container's two entries; the second is filled once its children are read.
  std::size_t open() {
    tape().push_back({offset(), 0});
    tape().push_back({0, 0});
    advance();
    return tape().size() - 2;
  }
  // Expects `i_` on the closing bracket. The container is passed as an index, not a reference,
  // because the tape may have moved while its children were added. Its size at this moment is the
  // index just past the last descendant.
  void close(std::size_t entry, std::uint32_t count) {
    tape()[entry].info = offset();
    advance();
    tape()[entry + 1] = {static_cast<std::uint32_t>(tape().size()), count};
  }

  // `[1,2]` leaves four entries: {0,4} and {4,2} for the array, whose bracket closes at offset 4
  // and whose two children end before entry 4, then {1,1} and {3,1} for the items.
  void array(int depth) {
    const std::size_t entry = open();
    std::uint32_t count = 0;
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a list");
    if (peek() == ']') return close(entry, count);
    for (;;) {
      value(depth);
      ++count;
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      if (peek() == ']') return close(entry, count);
      if (peek() != ',') fail_peek("expected `,` or `]`");
      advance();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      // Caught before value() is called, which would report the bracket as "expected value".
      if (peek() == ']') fail_peek("trailing comma");
    }
  }

  // `count` is of members, each a key's entry followed by its value's. A repeated key is accepted
  // here; Node::find, Node::to_json and Record::read refuse it where it matters to them.
  void object(int depth) {
    const std::size_t entry = open();
    std::uint32_t count = 0;
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') return close(entry, count);
    for (;;) {
      if (peek() != '"') fail_peek("key must be a string");
      string();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      advance();
      skip_ws();
      value(depth);
      ++count;
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() == '}') return close(entry, count);
      if (peek() != ',') fail_peek("expected `,` or `}`");
      advance();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() == '}') fail_peek("trailing comma");
    }
  }
};

// Copies the text, so the caller's may go away at once; the overload below takes the string over
// instead. Either way the nodes keep the document alive.
Node parse(std::string_view text) { return Parser(std::string(text)).document(); }
Node parse(std::string&& text) { return Parser(std::move(text)).document(); }

namespace {

// One document shared by all default-made nodes, so that they read as null through the same code
// as parsed ones, with no test for a missing document.
const std::shared_ptr<const detail::Document>& null_document() {
  static const std::shared_ptr<const detail::Document> doc = [] {
    auto d = std::make_shared<detail::Document>();
    d->text = "null";
    d->tape.push_back({0, 0});
    return d;
  }();
  return doc;
}

}  // namespace

Node::Node() : doc_(null_document()), index_(0) {}

Type Node::type() const {
  switch (doc_->lead(index_)) {
    case '{': return Type::Object;
    case '[': return Type::Array;
    case '"': return Type::String;
    case 't':
    case 'f': return Type::Bool;
    case 'n': return Type::Null;
    default: return (doc_->tape[index_].info & detail::kFloat) ? Type::Float : Type::Integer;
  }
}

// False for anything but `true`, other types included; read_bool is the one that checks the type.
bool Node::boolean() const { return doc_->lead(index_) == 't'; }

// A view into the document: a string's decoded text without quotes, or a number exactly as
// written. Other types give an empty view, which an empty string gives as well.
std::string_view Node::literal() const {
  auto t = type();
  if (t == Type::String) return doc_->string(index_);
  if (t == Type::Integer || t == Type::Float) return doc_->number(index_);
  return {};
}

std::string Node::string() const { return std::string(type() == Type::String ? literal() : std::string_view()); }

std::string Node::number_text() const {
  auto t = type();
  return std::string(t == Type::Integer || t == Type::Float ? literal() : std::string_view());
}

// False for `-0`, as as_uint64 turns down any minus sign.
bool Node::is_unsigned() const { return type() == Type::Integer && as_uint64().has_value(); }

// An integer may still give nullopt here: 9223372036854775808 fits only as_uint64.
std::optional<std::int64_t> Node::as_int64() const {
  if (type() != Type::Integer) return std::nullopt;
  auto text = literal();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Node::as_uint64() const {
  if (type() != Type::Integer) return std::nullopt;
  auto text = literal();
  if (!text.empty() && text[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Check the type first, as read_f64 does: null, booleans and containers give 0, and a string's
// text would be read as if it were a number.
double Node::as_double() const { return detail::read_double(literal()); }

// Anything but an array gives an empty range, not a failure. The children start two entries on,
// past the array's own pair, whose second entry holds where they end and how many there are.
Items Node::items() const {
  if (doc_->lead(index_) != '[') return Items(doc_, 0, 0, 0);
  const auto& extra = doc_->tape[index_ + 1];
  return Items(doc_, index_ + 2, extra.at, extra.info);
}

Members Node::members() const {
  if (doc_->lead(index_) != '{') return Members(doc_, 0, 0, 0);
  const auto& extra = doc_->tape[index_ + 1];
  return Members(doc_, index_ + 2, extra.at, extra.info);
}

template <class Element>
Element Children<Element>::element(std::uint32_t at) const {
  if constexpr (std::is_same_v<Element, Member>) {
    const auto& doc = *doc_;
    // The value's entry is right behind the key's. A member is built anew at each access, with a
    // copy of its key and a search for its position.
    return Member{std::string(doc.string(at)), doc.position(doc.end_offset(at)), Node(doc_, at + 1)};
  } else {
    return Node(doc_, at);
  }
}

template <class Element>
std::uint32_t Children<Element>::after(std::uint32_t at) const {
  // A member is its key's entry followed by its value's.
  return std::is_same_v<Element, Member> ? doc_->next(at + 1) : doc_->next(at);
}

template <class Element>
typename Children<Element>::iterator Children<Element>::begin() const {
  return iterator(this, count_ ? first_ : end_);
}

template <class Element>
typename Children<Element>::iterator Children<Element>::end() const {
  return iterator(this, end_);
}

// Walks from the first child, stepping over whole values, so the cost grows with `i`. The index
// isn't checked; at() does that.
template <class Element>
Element Children<Element>::operator[](std::size_t i) const {
  auto it = begin();
  for (; i > 0; --i) ++it;
  return *it;
}

template <class Element>
Element Children<Element>::at(std::size_t i) const {
  if (i >= count_) throw std::out_of_range("no such item");
  return (*this)[i];
}

template class Children<Node>;
template class Children<Member>;

std::optional<Node> Node::find(std::string_view key) const {
  std::optional<Node> found;
  if (doc_->lead(index_) != '{') return found;
  const auto& doc = *doc_;
  const auto& extra = doc.tape[index_ + 1];
  for (std::uint32_t at = index_ + 2; at < extra.at; at = doc.next(at + 1)) {
    if (doc.string(at) != key) continue;
    if (found) fail_at(fmt::format("duplicate field `{}`", key), doc.position(doc.end_offset(at)));
    found = Node(doc_, at + 1);
  }
  return found;
}

// The last of several equal keys wins, where find would fail.
std::optional<Node> Node::find_last(std::string_view key) const {
  std::optional<Node> found;
  if (doc_->lead(index_) != '{') return found;
  const auto& doc = *doc_;
  const auto& extra = doc.tape[index_ + 1];
  for (std::uint32_t at = index_ + 2; at < extra.at; at = doc.next(at + 1))
    if (doc.string(at) == key) found = Node(doc_, at + 1);
  return found;
}

// In `[12]` the number ends at column 3, its last byte, and before() gives column 1, the byte in
// front of it.
Position Node::end() const { return doc_->position(doc_->end_offset(index_)); }
Position Node::before() const { return doc_->position(doc_->tape[index_].at); }

Json Node::to_json() const {
  switch (type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean();
    case Type::Integer:
      // Integers without a minus sign become unsigned ones, the rest signed. as_int64 has a value
      // here because the parser marks as an integer only what fits one of the two types.
      if (auto u = as_uint64()) return *u;
      return *as_int64();
    case Type::Float: return as_double();
    case Type::String: return string();
    case Type::Array: {
      Json out = Json::array();
      for (const auto& item : items()) out.push_back(item.to_json());
      return out;
    }
    case Type::Object: {
      Json out = Json::object();
      for (const auto& m : members()) {
        // Tested before the assignment, which would silently replace the earlier value.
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
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
    case Type::Integer: return fmt::format("integer `{}`", literal());
    // Printed from the value and not from the source, so 2.50 is reported as 2.5; an integer is
    // shown as written.
    case Type::Float: return fmt::format("floating point `{}`", detail::shortest_double(as_double()));
    case Type::String: return "string " + debug_quoted(string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

// Always throws. Readers such as read_i64 end on a failing call without a return after it, and
// depend on that.
void fail_at(std::string problem, Position at) { throw Error(std::move(problem), at); }

void fail_type(const Node& n, std::string_view expected) {
  // Our peers report a container at the position before it (they never entered it), a scalar
  // after it.
  Position at = (n.type() == Type::Array || n.type() == Type::Object) ? n.before() : n.end();
  fail_at(fmt::format("invalid type: {}, expected {}", n.unexpected(), expected), at);
}

// Reports the position after the value for containers too, unlike fail_type.
void fail_custom(const Node& n, std::string problem) { fail_at(std::move(problem), n.end()); }

std::string read_string(const Node& n) {
  if (n.type() != Type::String) fail_type(n, "a string");
  return n.string();
}

std::filesystem::path read_path(const Node& n) {
  std::string text = read_string(n);
  if (text.find('\0') != std::string::npos) fail_custom(n, "invalid value: a path can't hold a NUL character");
  return std::filesystem::path(std::move(text));
}

bool read_bool(const Node& n) {
  if (n.type() != Type::Bool) fail_type(n, "a boolean");
  return n.boolean();
}

// A number of the wrong kind and one out of range fail differently: 1.0 is an invalid type, while
// 9223372036854775808 is an invalid value.
std::int64_t read_i64(const Node& n) {
  if (n.type() == Type::Integer) {
    if (auto v = n.as_int64()) return *v;
    fail_custom(n, fmt::format("invalid value: integer `{}`, expected i64", n.number_text()));
  }
  fail_type(n, "i64");
}

std::uint64_t read_u64(const Node& n) {
  if (n.type() == Type::Integer) {
    // Any integer with a minus sign ends up in the invalid value message below.
    if (auto v = n.as_uint64()) return *v;
    fail_custom(n, fmt::format("invalid value: integer `{}`, expected u64", n.number_text()));
  }
  fail_type(n, "u64");
}

// Takes integers too, rounded to the nearest double: 9007199254740993 reads as 9007199254740992.
double read_f64(const Node& n) {
  if (n.type() != Type::Integer && n.type() != Type::Float) fail_type(n, "f64");
  return n.as_double();
}

// Returns the index of the name in `names`, so callers depend on the order of that list. The
// comparison is exact, case included.
std::size_t read_variant(const Node& n, const std::vector<std::string_view>& names) {
  // Our peers expect a string (or a one-key map) where a variant stands, and say only
  // "expected value" for anything else.
  if (n.type() != Type::String) fail_at("expected value", {n.before().line, n.before().column + 1});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == n.string()) return i;
  // Two names read "expected `a` or `b`"; from three on it is "expected one of `a`, `b`, `c`".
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

// The order of these calls matters: it is the order of the items when a record is written as an
// array, and the order in which missing fields are looked for.
Record& Record::required(std::string key, std::function<void(const Node&)> read) {
  fields_.push_back({std::move(key), true, true, std::move(read)});
  return *this;
}

// An object may always leave the field out; `in_array_required` makes an array that stops before
// it fail all the same.
Record& Record::optional(std::string key, std::function<void(const Node&)> read, bool in_array_required) {
  fields_.push_back({std::move(key), false, in_array_required, std::move(read)});
  return *this;
}

// Runs the fields' readers in document order for an object, passing over unknown keys, and in
// declared order for an array. Readers run as the values are met, so a later failure leaves what
// earlier ones have stored.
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
    // Only the first missing field, in declared order, is reported, at the object's end.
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
      // All items have been read by now, so `f` is the array's length: `[1]` for three required
      // fields gives "invalid length 1, expected ... with 3 elements".
      if (fields_[f].in_array_required)
        fail_at(fmt::format("invalid length {}, expected {} with {} element{}", f, name_, fields_.size(),
                            fields_.size() == 1 ? "" : "s"),
                n.end());
      break;
    }
    if (items.size() > fields_.size()) {
      // Points at the first byte of the first item too many: for two fields, `[1,2,3]` fails at
      // column 6.
      Position first = items[fields_.size()].before();
      fail_at("trailing characters", {first.line, first.column + 1});
    }
    return;
  }
  fail_type(n, name_);
}

}  // namespace narv::json
