#pragma once
// The bound on the text one file gives a pond, held both where a reader hands its text over in
// parts and where it gives its pages whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "narv/ingest/document_parser.hpp"

namespace narv::ingest::pass {

// Hands the text on to `to` until `limit` bytes have gone; the part that passes it is cut (after
// its last line feed within the bound, else between characters) and TextBoundReached thrown.
class BoundedText final : public TextStream {
 public:
  BoundedText(TextStream& to, std::uint64_t limit) : to_(to), limit_(limit) {}
  void page() override;
  void text(std::string_view part) override;
  bool reached() const { return reached_; }

 private:
  TextStream& to_;
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
  bool reached_ = false;
};

// Cuts pages held whole to `limit` bytes of text as BoundedText cuts a stream, the pages past
// it dropped. True when something was cut.
bool cut_pages(std::vector<std::string>& pages, std::uint64_t limit);

}  // namespace narv::ingest::pass
