#pragma once
// One published state of the main window's batch and its JSON, each written when first asked
// for and then kept: the pieced text the pages' "batch" event is sent from, and the whole text
// of the snapshot the pages start from. However many pages and readers ask, a state is written
// once, and a state that nobody asks for is never written.
#include <memory>
#include <mutex>
#include <string>

#include "narv/core/batch_state.hpp"
#include "narv/platform/json_pieces.hpp"

namespace narv::app {

class BatchText {
 public:
  // With `kept`, the items that did not change since the state last written with it are the
  // pieces written then, so that a page holding them is not sent them again.
  explicit BatchText(core::BatchState state, std::shared_ptr<core::ItemPieces> kept = nullptr)
      : state_(std::move(state)), kept_(std::move(kept)) {}

  // Both throw when the state cannot be written (a path that is not UTF-8); a later call tries
  // again.
  std::shared_ptr<const json::PiecedText> pieced() const;
  std::shared_ptr<const std::string> whole() const;

 private:
  const core::BatchState state_;
  const std::shared_ptr<core::ItemPieces> kept_;
  mutable std::once_flag pieced_once_, whole_once_;
  mutable std::shared_ptr<const json::PiecedText> pieced_;
  mutable std::shared_ptr<const std::string> whole_;
};

}  // namespace narv::app
