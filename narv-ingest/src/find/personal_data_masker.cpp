#include "narv/ingest/personal_data_masker.hpp"

#include <algorithm>

#include "find/characters.hpp"
#include "narv/ingest/rules.hpp"

namespace narv::ingest {
namespace masking {
namespace {

std::vector<Pattern> build() {
  std::vector<Pattern> out;
  auto add = [&](std::string kind, std::string_view pattern) { out.push_back({std::move(kind), platform::Regex(pattern)}); };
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

struct Span {
  std::size_t start, end;  // bytes, end exclusive
  std::string_view kind;
};

}  // namespace

std::string PersonalDataMasker::mask(std::string_view raw) const {
  std::string storage;
  const std::string_view text = chars::well_formed(raw, storage);

  std::vector<Span> spans;
  for (const auto& pattern : masking::patterns()) {
    platform::Regex::Searcher searcher(pattern.regex, text);
    while (auto m = searcher.next())
      if (masking::accepted(pattern.kind, text.substr(m->begin, m->end - m->begin)))
        spans.push_back({m->begin, m->end, pattern.kind});
  }
  if (names_) {
    platform::Regex::Searcher searcher(masking::person_name(), text);
    while (auto m = searcher.next()) {
      auto matched = text.substr(m->begin, m->end - m->begin);
      auto c = rules::classify(matched);
      if (!c || c->kind != rules::EntityClass::person) continue;
      auto at = matched.find(c->name);
      if (at != std::string_view::npos) spans.push_back({m->begin + at, m->begin + at + c->name.size(), "Person"});
    }
  }
  if (spans.empty()) return std::string(text);

  // Earliest first, the longer of two that start together first; equal spans keep the order in
  // which they were found, so the earlier pattern wins. A span that starts inside one already
  // replaced is dropped whole: no stretch is ever half replaced.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start || (a.start == b.start && a.end > b.end); });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& span : spans) {
    if (span.start < at) continue;
    out.append(text.substr(at, span.start - at));
    out += '[';
    out += span.kind;
    out += ']';
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace narv::ingest
