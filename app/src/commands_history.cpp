// History, share and hot-folder commands.
#include "narv/app/command.hpp"
#include "narv/app/commands.hpp"
#include "narv/core/hot_folder_rule.hpp"
#include "narv/platform/stored_file.hpp"

namespace narv::app {

namespace commands {

// Serves the share history and the hot folders. History changes go through change_history, whose
// returned sentence fail_on turns into a Failure; hot-folder changes go through hot_folders_after,
// which does the same for a SaveError. Each successful hot-folder command answers with the full
// view built here, so the page can redraw from the reply alone.
json::Json hot_folders_view(const core::HotFolders& hot) {
  std::vector<core::HotFolderRule> rules = hot.rules();
  json::Json out = json::Json::object();
  out["rules"] = core::to_json(rules);
  json::Json activity = json::Json::object();
  for (const auto& [id, text] : hot.last_activity()) activity[id.hyphenated()] = text;
  json::Json active = json::Json::array();
  for (const auto& rule : rules) {
    if (hot.is_active(rule.id)) active.push_back(rule.id.hyphenated());
  }
  out["activity"] = std::move(activity);
  out["active"] = std::move(active);
  return out;
}

}  // namespace commands

namespace {

// A change that could not be saved is answered with its sentence.
void fail_on(const std::optional<std::string>& failure) {
  if (failure) throw Failure(*failure);
}

// Runs one change and answers with the view as it stands afterwards. Only a SaveError is
// translated here; other exceptions pass through to the caller.
template <class Change>
json::Json hot_folders_after(Call& call, Change&& change) {
  core::HotFolders& hot = call.state().hot_folders();
  try {
    change(hot);
  } catch (const platform::SaveError& e) {
    throw Failure(e.what());
  }
  return commands::hot_folders_view(hot);
}

json::Json revoke_share(Call& call) {
  const std::string document_id = call.required("documentId", args::text);
  const std::string share_id = call.required("shareId", args::text);
  const std::optional<platform::Uuid> history_id = call.optional("historyId", args::uuid);
  AppState& state = call.state();
  try {
    // The service comes before the history: if it refuses, the throw below leaves the entry
    // unmarked, and the history does not claim a revocation that failed.
    state.client()->revoke_share(document_id, share_id);
  } catch (const api::NarvError& e) {
    throw Failure(e.what());
  }
  // An id sent by the page wins; otherwise the entry is looked up by its document and share. If
  // neither gives one, the share is still revoked and only the local mark is skipped.
  auto id = history_id ? history_id : state.find_share(document_id, share_id);
  if (id) fail_on(state.change_history([&](core::History& h) { h.mark_revoked(*id); }));
  return nullptr;
}

json::Json hot_folder_save(Call& call) {
  core::HotFolderRule rule = call.required(
      "rule", [](const json::Node& n) { return core::HotFolderRule::read(n, args::kRecord); });
  return hot_folders_after(call, [&](core::HotFolders& hot) {
    auto rules = hot.rules();
    // The rule's own id decides between the two: an id already on the list updates that rule, and
    // a new id adds one. The page thus needs one command for both.
    bool known = std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.id == rule.id; });
    if (known) {
      hot.update(rule);
    } else {
      hot.add(std::move(rule));
    }
  });
}

}  // namespace

std::vector<Command> history_commands() {
  return {
      {"revoke_share", true, revoke_share},
      {"history_remove", false,
       [](Call& call) -> json::Json {
         platform::Uuid id = call.required("id", args::uuid);
         fail_on(call.state().change_history([&](core::History& h) { h.remove(id); }));
         return nullptr;
       }},
      {"history_clear", false,
       [](Call& call) -> json::Json {
         fail_on(call.state().change_history([](core::History& h) { h.clear(); }));
         return nullptr;
       }},
      {"hot_folders_get", false,
       [](Call& call) -> json::Json { return commands::hot_folders_view(call.state().hot_folders()); }},
      {"hot_folder_save", false, hot_folder_save},
      {"hot_folder_remove", false,
       [](Call& call) -> json::Json {
         platform::Uuid id = call.required("id", args::uuid);
         return hot_folders_after(call, [&](core::HotFolders& hot) { hot.remove(id); });
       }},
  };
}

}  // namespace narv::app
