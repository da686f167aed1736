// The names a report can know of: the files and folders the run touched and the user's home,
// scrubbed from every report as whole words whatever shape they have.
#include <algorithm>
#include <string>
#include <vector>

#include "narv/app/crash.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app::crash {
namespace {

namespace fs = std::filesystem;

// Shorter names are words of the error's own wording as often as they are a person's.
constexpr std::size_t kShortestName = 3;

bool word_character(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Whether [at, at + length) of `text` stands as a word: no letter or digit glued to it.
bool whole_word(const std::string& text, std::size_t at, std::size_t length) {
  const bool open_before = at == 0 || !word_character(static_cast<unsigned char>(text[at - 1]));
  const bool open_after = at + length >= text.size() || !word_character(static_cast<unsigned char>(text[at + length]));
  return open_before && open_after;
}

std::string replace_words(std::string text, const std::string& known, std::string_view mark) {
  for (std::size_t at = text.find(known); at != std::string::npos; at = text.find(known, at)) {
    if (!whole_word(text, at, known.size())) {
      ++at;
      continue;
    }
    text.replace(at, known.size(), mark);
    at += mark.size();
  }
  return text;
}

}  // namespace

void KnownNames::add(std::string text, std::string_view mark) {
  if (text.size() < kShortestName) return;
  std::lock_guard lock(mutex_);
  if (!seen_.insert(text).second) return;
  known_.emplace_back(std::move(text), mark);
  if (known_.size() > kMaxKnown) {
    seen_.erase(known_.front().first);
    known_.pop_front();
  }
}

void KnownNames::remember(const fs::path& path) {
  if (path.empty()) return;
  const fs::path plain = path.has_filename() ? path : path.parent_path();
  add(platform::utf8::lossy(plain.native()), "<path>");
  add(platform::utf8::lossy(plain.filename().native()), "<file>");
  add(platform::utf8::lossy(plain.stem().native()), "<file>");
}

void KnownNames::remember_home(const fs::path& home) {
  const fs::path plain = home.has_filename() ? home : home.parent_path();
  if (plain.empty() || plain == "/") return;
  add(platform::utf8::lossy(plain.native()), "<path>");
  add(platform::utf8::lossy(plain.filename().native()), "<name>");
}

std::string KnownNames::scrub(std::string text) const {
  std::vector<std::pair<std::string, std::string_view>> known;
  {
    std::lock_guard lock(mutex_);
    known.assign(known_.begin(), known_.end());
  }
  // The longest first, so that a path goes whole before its name could be taken out of it.
  std::stable_sort(known.begin(), known.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, mark] : known) text = replace_words(std::move(text), name, mark);
  return text;
}

KnownNames& known_names() {
  static KnownNames names;
  return names;
}

}  // namespace narv::app::crash
