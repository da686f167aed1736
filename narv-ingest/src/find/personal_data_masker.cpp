#include "narv/ingest/personal_data_masker.hpp"

#include <algorithm>

#include "find/characters.hpp"
#include "narv/ingest/rules.hpp"

namespace narv::ingest {
namespace masking {
namespace {

std::vector<Pattern> build() {
  std::vector<Pattern> out;
  auto add = [&](std::string kind, std::string_view pattern) {
    out.push_back({std::move(kind), platform::Regex(pattern)});
  };
  add("Email", R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})");
  add("IBAN", R"((?i)\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,3})?\b)");
  add("Card", R"(\b(?:\d[ -]?){13,19}\b)");
  add("NationalInsurance", R"((?i)\b[A-Z]{2} ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b)");
  add("SSN", R"(\b\d{3}-\d{2}-\d{4}\b)");
  add("SortCode", R"(\b\d{2}-\d{2}-\d{2}\b)");
  add("Postcode", R"((?i)\b[A-Z]{1,2}\d[A-Z\d]? ?\d[A-Z]{2}\b)");
  add("Phone", R"((?:\+\d{1,3}[\s.-]?)?(?:\(\d{2,5}\)[\s.-]?)?\d{2,5}(?:[\s.-]?\d{2,5}){1,4})");
  add("Address",
      R"((?i)\b\d{1,4}[a-z]?,? (?:[A-Z][a-z]+ ){1,3}(?:Road|Street|St|Lane|Avenue|Ave|Way|Square|Close|Drive|Crescent|Terrace|Place|Gardens|Court|Row|Hill|Wharf|Quay|Boulevard|Blvd)\b\.?)");
  return out;
}

std::size_t ascii_digits(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

bool has_lower_case(std::string_view text) {
  bool lower = false;
  chars::for_each(text, [&](char32_t c, std::size_t, std::size_t) { lower = lower || chars::is_lower(c); });
  return lower;
}

// Whether a match of the pattern of that kind stands as a finding.
bool accepted(std::string_view kind, std::string_view matched) {
  if (kind == "Postcode") return !has_lower_case(matched);
  if (kind == "Phone") {
    auto digits = ascii_digits(matched);
    return !matched.empty() && digits >= 9 && digits <= 13;
  }
  if (kind == "Card") return luhn(matched);
  return true;
}

}  // namespace

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> compiled = build();
  return compiled;
}

const platform::Regex& person_name() {
  static const platform::Regex regex(R"([A-Z][\p{L}'-]+(?:\s+[A-Z][\p{L}'-]+){0,3})");
  return regex;
}

bool luhn(std::string_view text) {
  std::vector<int> digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c - '0');
  if (digits.size() < 13 || digits.size() > 19) return false;
  int total = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, doubled = !doubled) {
    int d = doubled ? *it * 2 : *it;
    total += d > 9 ? d - 9 : d;
  }
  return total % 10 == 0;
}

}  // namespace masking

namespace {

const std::vector<std::string_view>& kinds() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> out;
    for (const auto& pattern : masking::patterns()) out.push_back(pattern.kind);
    out.push_back("Person");
    return out;
  }();
  return all;
}

std::size_t next_character(std::string_view text, std::size_t at) {
  const std::size_t length = platform::utf8::sequence_length(text, at);
  return at + (length > 0 ? length : 1);
}

}  // namespace

struct MaskStream::Span {
  std::size_t start, end;  // bytes in the whole text, end exclusive
  std::size_t pattern;     // the place of its pattern, names last: the earlier wins a tie
};

MaskStream::MaskStream(const PersonalDataMasker& masker, Output out)
    : names_(masker.masks_names()), out_(std::move(out)), next_(kinds().size() - (masker.masks_names() ? 0 : 1), 0) {}

MaskStream::~MaskStream() = default;

void MaskStream::text(std::string_view part) {
  held_.append(part);
  // Looked at again once what is held has doubled: a stretch held long costs its size a few
  // times, not once for every small part.
  if (held_.size() >= 2 * looked_) look(false);
}

void MaskStream::end() {
  look(true);
  held_.clear();
  base_ = emitted_ = looked_ = 0;
  std::fill(next_.begin(), next_.end(), 0);
  found_.clear();
}

void MaskStream::whole(std::string_view text) {
  held_.append(text);
  end();
}

void MaskStream::look(bool ends) {
  const std::size_t end = base_ + held_.size();
  // Everything before `certain` that any pattern can match is found.
  std::size_t certain = end;
  const auto& patterns = masking::patterns();
  for (std::size_t k = 0; k < next_.size(); ++k) {
    const bool name = k == patterns.size();
    const auto& regex = name ? masking::person_name() : patterns[k].regex;
    platform::Regex::Searcher searcher(regex, held_);
    std::size_t from = next_[k] - base_;
    for (;;) {
      auto found = ends ? platform::Regex::Searcher::InPart{searcher.find(from), std::nullopt}
                        : searcher.find_in_part(from);
      if (found.pending && held_.size() - *found.pending > kMaskedSpanBytes) {
        // No detail runs this long: no match begins here.
        from = next_character(held_, *found.pending);
        continue;
      }
      if (found.pending) {
        certain = std::min(certain, base_ + *found.pending);
        from = *found.pending;
        break;
      }
      if (!found.match) {
        from = held_.size();
        break;
      }
      const auto m = *found.match;
      const auto matched = std::string_view(held_).substr(m.begin, m.end - m.begin);
      from = m.end > m.begin ? m.end : next_character(held_, m.end);
      if (!name) {
        if (masking::accepted(patterns[k].kind, matched)) found_.push_back({base_ + m.begin, base_ + m.end, k});
        continue;
      }
      auto c = rules::classify(matched);
      if (!c || c->kind != rules::EntityClass::person) continue;
      auto at = matched.find(c->name);
      if (at != std::string_view::npos)
        found_.push_back({base_ + m.begin + at, base_ + m.begin + at + c->name.size(), k});
    }
    next_[k] = base_ + from;
  }

  // Earliest first, the longer of two that start together first, then by the order of their
  // patterns, so the earlier pattern wins. A span that starts inside one already replaced is
  // dropped whole: no stretch is ever half replaced.
  std::sort(found_.begin(), found_.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.pattern < b.pattern;
  });
  std::string out;
  std::size_t applied = 0;
  const auto& kind = kinds();
  for (; applied < found_.size() && found_[applied].start < certain; ++applied) {
    const auto& span = found_[applied];
    if (span.start < emitted_) continue;
    out.append(held_, emitted_ - base_, span.start - emitted_);
    out += '[';
    out += kind[span.pattern];
    out += ']';
    emitted_ = span.end;
  }
  found_.erase(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(applied));
  if (certain > emitted_) {
    out.append(held_, emitted_ - base_, certain - emitted_);
    emitted_ = certain;
  }
  if (!out.empty()) out_(out);

  // What no search needs again goes; a character before the searches' places stays, for the
  // word boundaries that look back at it.
  std::size_t keep = emitted_;
  for (auto at : next_) keep = std::min(keep, at);
  keep -= base_;
  if (keep > 0) {
    std::size_t before = keep;
    platform::utf8::previous_code_point(held_, before);
    keep = before;
  }
  if (keep > 0) {
    held_.erase(0, keep);
    base_ += keep;
  }
  looked_ = held_.size();
}

std::string PersonalDataMasker::mask(std::string_view raw) const {
  std::string storage;
  const std::string_view text = chars::well_formed(raw, storage);
  std::string out;
  MaskStream stream(*this, [&](std::string_view part) {
    if (out.empty()) out.reserve(text.size());
    out.append(part);
  });
  stream.whole(text);
  return out;
}

}  // namespace narv::ingest
