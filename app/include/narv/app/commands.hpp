#pragma once
// Views the commands share with the hooks of the program's start-up.
#include "narv/core/hot_folders.hpp"
#include "narv/platform/json.hpp"

namespace narv::app::commands {

// {"rules", "activity" (rule id to text), "active" (enabled rule ids in rule order)}.
json::Json hot_folders_view(const core::HotFolders& hot);

}  // namespace narv::app::commands
