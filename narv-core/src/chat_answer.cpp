/*
 * Keeps an answer within a byte budget: pieces pass whole until one overruns it, and that one is
 * cut and marked.
 */
#include "narv/core/chat_answer.hpp"

namespace narv::core::chat {

std::string AnswerBound::take(std::string_view piece) {
  if (reached_) return {};
  if (piece.size() <= left_) {
    left_ -= piece.size();
    return std::string(piece);
  }
  // piece[cut] exists here because the piece is longer than left_. Stepping back over continuation
  // bytes keeps a UTF-8 character whole: with 4 bytes left, "ab€" is cut to "ab".
  std::size_t cut = left_;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  reached_ = true;
  left_ = 0;
  return std::string(piece.substr(0, cut)) + kAnswerCut;
}

}  // namespace narv::core::chat
