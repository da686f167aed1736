/*
 * Writes a batch state's JSON on demand; whole() joins the text pieced() keeps, and call_once
 * leaves its flag unset when the writing throws.
 */
#include "batch_text.hpp"

namespace narv::app {

std::shared_ptr<const json::PiecedText> BatchText::pieced() const {
  std::call_once(pieced_once_, [this] {
    pieced_ = std::make_shared<const json::PiecedText>(core::pieced_json(state_, kept_.get()));
  });
  return pieced_;
}

std::shared_ptr<const std::string> BatchText::whole() const {
  std::call_once(whole_once_, [this] { whole_ = std::make_shared<const std::string>(pieced()->joined()); });
  return whole_;
}

}  // namespace narv::app
