#include "narv/platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "narv/platform/utf8.hpp"

namespace narv::platform {
namespace {

pcre2_match_data* data_of(void* p) { return static_cast<pcre2_match_data*>(p); }

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

std::size_t next_character(std::string_view text, std::size_t at) {
  std::size_t len = utf8::sequence_length(text, at);
  return at + (len > 0 ? len : 1);
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  // For a pattern that opens with a word boundary: the pattern without it. PCRE2 cannot skip
  // ahead to the possible first characters of a pattern that starts with \b, and tries every
  // position instead; the pattern without the boundary matches wherever the whole one does, so
  // it finds the candidates fast, and the whole pattern decides at each of them.
  pcre2_code* finder = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(finder);
    pcre2_code_free(code);
  }
};

namespace {

pcre2_code* compile(std::string_view pattern, std::uint32_t flags) {
  int error = 0;
  PCRE2_SIZE error_at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &error_at, nullptr);
  if (!code)
    throw RegexError(fmt::format("pattern `{}` does not compile at {}: {}", pattern, error_at, error_text(error)));
  // Without JIT (not supported here) it is interpreted. Searches of a part of a text take the
  // partial mode.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
  return code;
}

// The pattern without its leading \b (after a leading "(?i)"), or nothing.
std::optional<std::string> without_leading_boundary(std::string_view pattern) {
  std::string_view head = pattern.starts_with("(?i)") ? "(?i)" : "";
  if (pattern.substr(head.size()).starts_with("\\b"))
    return std::string(head) + std::string(pattern.substr(head.size() + 2));
  return std::nullopt;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned options) : pattern_(pattern), code_(std::make_unique<Code>()) {
  // Ill-formed subjects are searched as they are (their bad bytes match nothing), so no search
  // fails on them and none pays for a check of the whole subject at every call.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options & Caseless) flags |= PCRE2_CASELESS;
  if (auto finder = without_leading_boundary(pattern)) {
    code_->finder = compile(*finder, flags);
    // Only ever tried right at a candidate: anchored, and without the look-ahead for required
    // characters, which would scan the rest of a long subject at every candidate.
    code_->code = compile(pattern, flags | PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE);
  } else {
    code_->code = compile(pattern, flags);
  }
  code_->context = pcre2_match_context_create(nullptr);
  if (!code_->context) throw std::bad_alloc();
  pcre2_set_match_limit(code_->context, kMatchLimit);
  pcre2_set_depth_limit(code_->context, kMatchLimit);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

Regex::Searcher::Searcher(const Regex& regex, std::string_view subject)
    : regex_(regex), subject_(subject), match_data_(pcre2_match_data_create_from_pattern(regex.code_->code, nullptr)) {
  if (!match_data_) throw std::bad_alloc();
}

Regex::Searcher::~Searcher() { pcre2_match_data_free(data_of(match_data_)); }

std::optional<RegexMatch> Regex::Searcher::find(std::size_t from) { return search(from, false).match; }

Regex::Searcher::InPart Regex::Searcher::find_in_part(std::size_t from) { return search(from, true); }

Regex::Searcher::InPart Regex::Searcher::search(std::size_t from, bool in_part) {
  const auto& code = *regex_.code_;
  auto subject = reinterpret_cast<PCRE2_SPTR>(subject_.data());
  auto* data = data_of(match_data_);
  auto* searched = code.finder ? code.finder : code.code;
  // In part, a match that reaches the subject's end could grow or fail with what follows: such
  // an attempt is reported as pending instead.
  const std::uint32_t mode = in_part ? PCRE2_PARTIAL_HARD : 0;
  while (from <= subject_.size()) {
    int rc = pcre2_match(searched, subject, subject_.size(), from, mode, data, code.context);
    if (rc == PCRE2_ERROR_PARTIAL) return {std::nullopt, pcre2_get_ovector_pointer(data)[0]};
    if (rc >= 0 && code.finder) {
      // A candidate: the whole pattern must match right there.
      std::size_t at = pcre2_get_ovector_pointer(data)[0];
      rc = pcre2_match(code.code, subject, subject_.size(), at, mode, data, code.context);
      if (rc == PCRE2_ERROR_PARTIAL) return {std::nullopt, at};
      if (rc == PCRE2_ERROR_NOMATCH || is_limit(rc)) {
        from = next_character(subject_, at);
        continue;
      }
    }
    if (rc >= 0) {
      auto* ovector = pcre2_get_ovector_pointer(data);
      return {RegexMatch{ovector[0], ovector[1]}, std::nullopt};
    }
    if (!is_limit(rc) || from == subject_.size()) return {};
    // The attempt ran into the limit: it gives no match, and the search goes on one character
    // further, so the rest of the subject is still searched.
    from = next_character(subject_, from);
  }
  return {};
}

std::optional<RegexMatch> Regex::Searcher::next() {
  if (at_ > subject_.size()) return std::nullopt;
  auto m = find(at_);
  if (!m) {
    at_ = subject_.size() + 1;
    return std::nullopt;
  }
  at_ = m->end > m->begin ? m->end : next_character(subject_, m->end);
  return m;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  Searcher searcher(*this, subject);
  return searcher.find(from);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  Searcher searcher(*this, subject);
  std::vector<RegexMatch> out;
  while (auto m = searcher.next()) out.push_back(*m);
  return out;
}

}  // namespace narv::platform
