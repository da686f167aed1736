#pragma once
// Regular expressions over UTF-8 text, by PCRE2: Unicode-aware classes (\b \d \s \w follow the
// Unicode properties, not the C locale), compiled once (JIT where the machine supports it) and
// shared read-only between threads. Alternatives are tried left to right (leftmost-first).
//
// Every search runs under a match limit: an attempt that would backtrack without end stops and
// counts as no match at that place, so no input can make a search hang. Ill-formed UTF-8 in a
// subject never matches a pattern character and never makes a search fail; callers that give
// positions back to users replace it first (utf8::lossy).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace narv::platform {

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the subject, end exclusive
  std::size_t end = 0;
  bool operator==(const RegexMatch&) const = default;
};

class RegexError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Regex {
 public:
  enum Option : unsigned { None = 0, Caseless = 1 };

  // Throws RegexError ("pattern `x` does not compile at 3: missing closing parenthesis").
  explicit Regex(std::string_view pattern, unsigned options = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  const std::string& pattern() const noexcept { return pattern_; }

  // One search at a time over one subject, keeping its match buffer between calls.
  class Searcher {
   public:
    Searcher(const Regex& regex, std::string_view subject);
    ~Searcher();
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    // The leftmost match that starts at or after `from`.
    std::optional<RegexMatch> find(std::size_t from);
    // As find, in a subject that more text may follow: the leftmost match that starts at or
    // after `from` and that no text after the subject could change, or else the place from
    // which a match could still begin once more text is known (`pending`). Neither: no match
    // can start before the subject's end, whatever follows.
    struct InPart {
      std::optional<RegexMatch> match;
      std::optional<std::size_t> pending;
    };
    InPart find_in_part(std::size_t from);
    // The next of the successive non-overlapping matches, left to right: the search goes on at
    // the end of the last match given (one character further after an empty one).
    std::optional<RegexMatch> next();

   private:
    InPart search(std::size_t from, bool in_part);
    const Regex& regex_;
    std::string_view subject_;
    void* match_data_;
    std::size_t at_ = 0;
  };

  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
  // All successive non-overlapping matches, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  bool matches_somewhere(std::string_view subject) const { return find(subject).has_value(); }

  // The match-limit of every search; an attempt that reaches it gives no match there.
  static constexpr std::uint32_t kMatchLimit = 200'000;

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

}  // namespace narv::platform
