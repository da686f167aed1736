#pragma once
// Strict JSON: a reader that keeps where every value stood, so that typed readers can report
// "missing field `x` at line 1 column 20" the way our peers' readers do, and writers that keep a
// record's declared key order (`Json`, insertion order) or byte-sorted keys (`SortedJson`).
//
// Reading follows one rule set everywhere: keys match exactly, undeclared keys are skipped, a
// declared key given twice fails, a missing required key fails, a value of the wrong JSON type
// fails, and only white space may follow the one value of a document.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace narv::json {

// Documents built for writing. `Json` keeps insertion order; `SortedJson` sorts keys bytewise.
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// A line and column as our readers report them: both from 1, the column counting bytes.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// A reading failure. what() is "{problem} at line {line} column {column}".
class Error : public std::runtime_error {
 public:
  Error(std::string problem, Position at);
  const std::string& problem() const { return problem_; }
  Position position() const { return at_; }

 private:
  std::string problem_;
  Position at_;
};

enum class Type { Null, Bool, Integer, Float, String, Array, Object };

namespace detail {
struct Document;
}

class Node;
struct Member;

// The items of an array, or the members of an object, walked in order. A range keeps its
// document alive; `size` is known at once, `operator[]` walks from the first item.
template <class Element>
class Children {
 public:
  class iterator {
   public:
    using value_type = Element;
    using reference = Element;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    iterator() = default;
    Element operator*() const { return range_->element(at_); }
    iterator& operator++() {
      at_ = range_->after(at_);
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class Children;
    iterator(const Children* range, std::uint32_t at) : range_(range), at_(at) {}
    const Children* range_ = nullptr;
    std::uint32_t at_ = 0;
  };

  iterator begin() const;
  iterator end() const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Element operator[](std::size_t i) const;
  Element at(std::size_t i) const;  // std::out_of_range past the end
  Element front() const { return *begin(); }

 private:
  friend class Node;
  Children(std::shared_ptr<const detail::Document> doc, std::uint32_t first, std::uint32_t end, std::uint32_t count)
      : doc_(std::move(doc)), first_(first), end_(end), count_(count) {}
  Element element(std::uint32_t at) const;
  std::uint32_t after(std::uint32_t at) const;
  std::shared_ptr<const detail::Document> doc_;
  std::uint32_t first_ = 0, end_ = 0, count_ = 0;
};

using Items = Children<Node>;
using Members = Children<Member>;

// One value of a parsed document, with the positions that failures are reported at. A node is
// a small handle: the document is kept once, in a compact form, for as long as any node of it
// (or a range over its children) is alive.
class Node {
 public:
  Node();  // null
  Type type() const;
  bool is_null() const { return type() == Type::Null; }

  // Accessors assume the type was checked; use the typed readers below for checked access.
  bool boolean() const;
  std::string string() const;                    // decoded text of a String
  std::string number_text() const;               // literal text of a number
  bool is_unsigned() const;                      // an Integer literal without a minus sign that fits 64 bits unsigned
  std::optional<std::int64_t> as_int64() const;  // an Integer literal that fits i64
  std::optional<std::uint64_t> as_uint64() const;
  double as_double() const;  // any number
  Items items() const;       // empty unless an Array
  Members members() const;   // empty unless an Object
  // The member with this key, or none. A key given twice fails (Error "duplicate field `k`" at
  // its second place), as it does in records: a reader never picks one of two values.
  std::optional<Node> find(std::string_view key) const;
  // The member with this key, the last one where it was given twice (as JSON-RPC peers read a
  // message); none when it is missing or this is no object.
  std::optional<Node> find_last(std::string_view key) const;

  // Where the value ends (its last byte) and the position just before it begins.
  Position end() const;
  Position before() const;

  // The value as a document for writing (objects keep their member order); a key given twice
  // in an object fails as in `find`.
  Json to_json() const;

  // The serde-style description of this value in a type failure: "string \"a\"",
  // "integer `5`", "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
  std::string unexpected() const;

 private:
  friend class Parser;
  template <class>
  friend class Children;
  Node(std::shared_ptr<const detail::Document> doc, std::uint32_t index) : doc_(std::move(doc)), index_(index) {}
  std::string_view literal() const;
  std::shared_ptr<const detail::Document> doc_;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string key;
  Position key_end;  // the closing quote of the key
  Node value;
};

// Parses one whole document: one value, then only white space. Throws Error. The document keeps
// its own copy of the text; the second form takes the text over instead.
Node parse(std::string_view text);
Node parse(std::string&& text);
inline Node parse(const char* text) { return parse(std::string_view(text)); }

// Failure helpers, positioned as our peers' readers position them.
[[noreturn]] void fail_type(const Node& n, std::string_view expected);  // invalid type: X, expected Y
[[noreturn]] void fail_at(std::string problem, Position at);
[[noreturn]] void fail_custom(const Node& n, std::string problem);  // positioned at the value's end

// Typed readers of single values. Each throws Error on a value of the wrong type.
std::string read_string(const Node& n);
// A file path: a string that the system takes whole. A NUL would end the path there for every
// system call, so that "a.desktop\0.txt" opens "a.desktop": such a string fails with
// "invalid value: a path can't hold a NUL character".
std::filesystem::path read_path(const Node& n);
bool read_bool(const Node& n);
std::int64_t read_i64(const Node& n);  // JSON integers only; a fraction or exponent fails
std::uint64_t read_u64(const Node& n);
double read_f64(const Node& n);  // integers accepted
// A closed set of strings: another string fails with
// "unknown variant `x`, expected one of `a`, `b`".
std::size_t read_variant(const Node& n, const std::vector<std::string_view>& names);

template <class T>
using Reader = std::function<T(const Node&)>;

void expect_array(const Node& n);  // a non-array fails with "expected a sequence"

// Reads an array, each element with `element` (a callable taking a Node).
template <class F>
auto read_list(const Node& n, F&& element) {
  using T = std::decay_t<decltype(element(n))>;
  expect_array(n);
  std::vector<T> out;
  out.reserve(n.items().size());
  for (const auto& item : n.items()) out.push_back(element(item));
  return out;
}

// Null gives none, anything else is read by `inner`.
template <class F>
auto read_optional(const Node& n, F&& inner) {
  using T = std::decay_t<decltype(inner(n))>;
  if (n.is_null()) return std::optional<T>{};
  return std::optional<T>{inner(n)};
}

// The field table of a record. Fields are listed in declared order; the record reads as an
// object (any key order) and, where allowed, as an array of its values in declared order.
class Record {
 public:
  // `name` as it appears in failures: "struct DocumentResult".
  explicit Record(std::string name) : name_(std::move(name)) {}

  // A key that must be present (and in the array form, its position must be present).
  Record& required(std::string key, std::function<void(const Node&)> read);
  // A key that may be absent; `read` is not called then. `in_array_required` says whether the
  // array form must still hold its position (true unless the field has a default).
  Record& optional(std::string key, std::function<void(const Node&)> read, bool in_array_required = true);

  enum class Form { ObjectOnly, ObjectOrArray };
  // Reads `n` by the table. Throws Error:
  //   not an object (or array) -> "invalid type: X, expected {name}"
  //   key twice -> "duplicate field `k`"; missing key -> "missing field `k`";
  //   short array -> "invalid length N, expected {name} with M elements"; long array -> "trailing characters".
  void read(const Node& n, Form form = Form::ObjectOnly) const;

 private:
  struct Field {
    std::string key;
    bool required;
    bool in_array_required;
    std::function<void(const Node&)> read;
  };
  std::string name_;
  std::vector<Field> fields_;
};

// Parses `text` and reads it with `read`; every failure is an Error.
template <class F>
auto read_document(std::string_view text, F&& read) {
  return read(parse(text));
}

// Writing. Compact output for the pages and the service; pretty output (two-space indentation,
// "key": value) for files. Floats are written in their shortest round-trip form ("1.0",
// "0.1", "1e20"); NaN and infinities as null. Strings must be valid UTF-8 (Error otherwise).
std::string dump(const Json& value);
std::string dump(const SortedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const SortedJson& value);
// Appends one string as `dump` writes it, for replies written piece by piece (a list of many
// thousands of records whose pieces repeat).
void append_string(std::string& out, std::string_view text);

}  // namespace narv::json
