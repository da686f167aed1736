#pragma once
// An answer of the service's model, taken piece by piece within a bound: an answer that would
// not end (a service that keeps writing, a document that steers the model into writing on and on)
// fills no memory and no screen past it. The piece that reaches the bound is cut at the edge of a
// character, the sentence saying where the answer stops follows it, and nothing after it is taken.
#include <cstddef>
#include <string>
#include <string_view>

namespace narv::core::chat {

inline constexpr std::size_t kAnswerBytes = 128000;
inline constexpr const char* kAnswerCut =
    "\n\nThe narv stopped here: this answer grew past 128 KB, more than a chat can hold.";

class AnswerBound {
 public:
  explicit AnswerBound(std::size_t bytes = kAnswerBytes) : left_(bytes) {}
  // What to add to the answer for `piece`: all of it while it fits, the part that fits followed
  // by the sentence when it reaches the bound, nothing once the bound was reached.
  std::string take(std::string_view piece);
  bool reached() const { return reached_; }

 private:
  std::size_t left_;
  bool reached_ = false;
};

}  // namespace narv::core::chat
