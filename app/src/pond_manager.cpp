/*
 * Answers with an empty pond list and a fixed idle model state; only the sharing switch is kept.
 */
#include "narv/app/pond_manager.hpp"

#include <nlohmann/json.hpp>

namespace narv::app {

json::Json IdlePonds::views() const { return json::Json::array(); }

// The same keys that to_json gives for a ModelState, with error null, not left out.
json::Json IdlePonds::model_state() const {
  json::Json out = json::Json::object();
  out["ready"] = false;
  out["downloading"] = false;
  out["done"] = 0;
  out["total"] = 0;
  out["error"] = nullptr;
  return out;
}

bool IdlePonds::sharing() const { return sharing_; }
void IdlePonds::set_sharing(bool on) { sharing_ = on; }

}  // namespace narv::app
