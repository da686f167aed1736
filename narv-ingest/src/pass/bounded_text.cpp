#include "bounded_text.hpp"

namespace narv::ingest::pass {

namespace {

// How much of `text` is kept within `room` bytes: up to its last line feed there, else up to
// the last character that ends there.
std::size_t kept(std::string_view text, std::uint64_t room) {
  if (room >= text.size()) return text.size();
  auto at = static_cast<std::size_t>(room);
  if (const auto line_end = text.substr(0, at).rfind('\n'); line_end != std::string_view::npos) return line_end + 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

void BoundedText::page() {
  if (reached_) throw TextBoundReached();
  to_.page();
}

void BoundedText::text(std::string_view part) {
  if (reached_) throw TextBoundReached();
  if (part.size() <= limit_ - taken_) {
    taken_ += part.size();
    to_.text(part);
    return;
  }
  const auto head = part.substr(0, kept(part, limit_ - taken_));
  reached_ = true;
  if (!head.empty()) to_.text(head);
  throw TextBoundReached();
}

bool cut_pages(std::vector<std::string>& pages, std::uint64_t limit) {
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].size() <= limit - taken) {
      taken += pages[i].size();
      continue;
    }
    pages[i].resize(kept(pages[i], limit - taken));
    pages.resize(i + 1);
    return true;
  }
  return false;
}

}  // namespace narv::ingest::pass
