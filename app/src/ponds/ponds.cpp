// The pond manager's record, views, sharing policy, locks and lifecycle.
#include "narv/app/ponds.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/core/settings.hpp"
#include "narv/embed/local_embedder.hpp"
#include "narv/graph/export_names.hpp"
#include "narv/graph/passphrase.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/graph/store_error.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app {
namespace fs = std::filesystem;
using platform::Uuid;

namespace {
auto logger() { return log::get("file_narv_lib::ponds"); }
}  // namespace

namespace ponds {

std::chrono::seconds unlock_wait(std::uint32_t failures) {
  return std::chrono::seconds((std::uint64_t{1} << std::min<std::uint32_t>(failures, 6)) - 1);
}

std::uint64_t seconds_left(std::chrono::steady_clock::duration left) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return whole < 1 ? 1 : static_cast<std::uint64_t>(whole);
}

bool reports_progress(std::uint64_t last_done, std::uint64_t done, std::uint64_t total) {
  if (done >= total) return true;
  // A done below the last one counts as no progress.
  return done > last_done && done - last_done > 1048575;
}

}  // namespace ponds

json::Json to_json(const ModelState& s) {
  json::Json out = json::Json::object();
  out["ready"] = s.ready;
  out["downloading"] = s.downloading;
  out["done"] = s.done;
  out["total"] = s.total;
  out["error"] = s.error ? json::Json(*s.error) : json::Json(nullptr);
  return out;
}

json::Json to_json(const AllPondsHit& h) {
  json::Json out = json::Json::object();
  out["pond"] = h.pond.hyphenated();
  out["pondName"] = h.pond_name;
  json::Json hit = h.hit;
  for (auto& [key, value] : hit.items()) out[key] = value;
  return out;
}

std::shared_ptr<Ponds> Ponds::create(PondsOptions options) {
  return std::shared_ptr<Ponds>(new Ponds(std::move(options)));
}

Ponds::Ponds(PondsOptions options)
    : options_(std::move(options)),
      library_(graph::PondLibrary::open(options_.ponds_dir)),
      embedder_(options_.embedder ? options_.embedder : std::make_shared<embed::LocalEmbedder>(options_.models_dir)) {
  model_.ready = embed::ModelFolder(options_.models_dir).is_ready();
}

Ponds::~Ponds() { shutdown(); }

void Ponds::set_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(handle_mutex_);
  if (!handle_) handle_ = std::move(handle);
}

void Ponds::emit(std::string_view event, const json::Json& payload) const {
  std::shared_ptr<AppHandle> handle;
  {
    std::lock_guard lock(handle_mutex_);
    handle = handle_;
  }
  if (!handle) return;
  try {
    handle->emit(event, json::dump(payload));
  } catch (const std::exception& e) {
    logger()->warn("the {} event was not sent: {}", event, e.what());
  }
}

void Ponds::emit_views() const { emit("ponds", views()); }

void Ponds::show_changes() {
  const auto listed = library_->ponds();  // read again when another program changed it
  const auto rereads = library_->rereads();
  if (shown_rereads_.exchange(rereads) == rereads) return;
  std::vector<Uuid> gone;
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto& [id, run] : runs_)
      if (std::none_of(listed.begin(), listed.end(), [&](const graph::PondInfo& e) { return e.id == id; }))
        gone.push_back(id);
  }
  for (const auto& id : gone) stop(id);
  emit_views();
}

std::chrono::steady_clock::time_point Ponds::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// ---- record and views ------------------------------------------------------------------------

graph::PondInfo Ponds::open(const Uuid& id) const {
  auto entry = library_->pond(id);
  if (!entry) throw PondError(ponds::kGone);
  if (is_closed(*entry)) throw PondError(ponds::kLocked);
  return *entry;
}

bool Ponds::is_closed(const graph::PondInfo& entry) const {
  if (!entry.passphrase) return false;
  std::lock_guard lock(unlocked_mutex_);
  return !unlocked_.contains(entry.id);
}

json::Json Ponds::views() const {
  json::Json out = json::Json::array();
  for (const auto& entry : library_->ponds()) out.push_back(view(entry));
  return out;
}

ModelState Ponds::model() const {
  std::lock_guard lock(model_mutex_);
  return model_;
}

json::Json Ponds::model_state() const { return to_json(model()); }

std::optional<std::string> Ponds::notice() const {
  if (!library_->damaged()) return std::nullopt;
  const auto copy = library_->damaged_copy().value_or(library_->root() / "ponds.json.bad");
  return fmt::format(
      "Part of the list of ponds couldn't be read, so some ponds may be missing here. The list as it was is kept "
      "in {}.",
      platform::utf8::lossy(copy.native()));
}

bool Ponds::sharing() const { return sharing_.load(std::memory_order_relaxed); }
void Ponds::set_sharing(bool on) { sharing_.store(on, std::memory_order_relaxed); }

bool Ponds::shared_now() const {
  if (!options_.settings_file) return sharing();
  std::string bytes;
  if (platform::files::read_all(*options_.settings_file, bytes, platform::stored_file::kMaxBytes)) return false;
  return platform::best_effort("settings that don't read share nothing",
                               [&] { return core::Settings::parse(bytes).share_ponds_with_ai; })
      .value_or(false);
}

void Ponds::write_mcp_policy() {
  // Made under the ponds folder's lock from the list and the settings as they are now, so that
  // a pond locked by another program, or sharing switched off there, is never shared again from
  // a list or a switch read before.
  try {
    library_->with_list([&](const std::vector<graph::PondInfo>& list) {
      mcp::McpPolicy policy;
      if (shared_now()) {
        policy.access = mcp::Access::Full;
        for (const auto& entry : list)
          if (!entry.passphrase) policy.ponds.push_back(entry.id);
      }
      if (options_.write_policy) {
        options_.write_policy(policy, library_->root());
      } else {
        policy.write(library_->root());
      }
    });
  } catch (const std::exception& e) {
    logger()->warn("couldn't write the MCP policy: {}", e.what());
    // Fail closed: an older file may share more than the switch now allows, and a missing file
    // shares nothing.
    std::error_code ignored;
    fs::remove(library_->root() / mcp::kPolicyFile, ignored);
  }
}

// ---- locks -----------------------------------------------------------------------------------

void Ponds::unlock(const Uuid& id, std::string_view passphrase) {
  auto entry = library_->pond(id);
  if (!entry) throw PondError(ponds::kGone);
  {
    std::lock_guard lock(attempts_mutex_);
    if (auto it = attempts_.find(id); it != attempts_.end()) {
      auto left = ponds::unlock_wait(it->second.failures) - (now() - it->second.last);
      if (left > std::chrono::steady_clock::duration::zero()) {
        throw PondError(fmt::format("Too many tries: wait {} seconds", ponds::seconds_left(left)));
      }
    }
  }
  // The Argon2 check is slow: no lock is held across it.
  if (entry->opens_with(passphrase)) {
    {
      std::lock_guard lock(attempts_mutex_);
      attempts_.erase(id);
    }
    {
      std::lock_guard lock(unlocked_mutex_);
      unlocked_.insert(id);
    }
    emit_views();
    return;
  }
  {
    std::lock_guard lock(attempts_mutex_);
    auto& a = attempts_[id];
    if (a.failures < UINT32_MAX) ++a.failures;  // saturates: the wait is 63 s long before that
    a.last = now();
  }
  throw PondError(ponds::kWrongPassphrase);
}

void Ponds::close(const Uuid& id) {
  {
    std::lock_guard lock(unlocked_mutex_);
    unlocked_.erase(id);
  }
  forget_chat(id);
  emit_views();
}

void Ponds::set_passphrase(const Uuid& id, std::optional<std::string_view> passphrase) {
  graph::PondInfo entry = open(id);
  if (passphrase && platform::utf8::length(*passphrase) < 4) throw PondError(ponds::kShortPassphrase);
  try {
    entry.set_passphrase(passphrase);
  } catch (const graph::PassphraseError& e) {
    throw PondError(e.what());
  }
  // A lock that only held in memory would vanish at the next start while the pond looks locked
  // now: a change that can't be saved is not made. Only the lock changes, on the entry as the
  // list holds it now, and a lock set by another program since is never taken off from here.
  std::optional<graph::PondInfo> saved;
  try {
    saved = library_->update(id, [&](graph::PondInfo& now) {
      if (is_closed(now)) throw PondError(ponds::kLocked);
      now.passphrase = entry.passphrase;
    });
  } catch (const platform::SaveError& e) {
    throw PondError(fmt::format("Couldn't lock the pond: {}", e.reason()));
  }
  if (!saved) throw PondError(ponds::kGone);
  {
    std::lock_guard lock(unlocked_mutex_);
    unlocked_.insert(id);
  }
  write_mcp_policy();
  emit_views();
}

// ---- lifecycle -------------------------------------------------------------------------------

json::Json Ponds::create(graph::PondInfo entry) {
  try {
    entry = library_->create(std::move(entry));
  } catch (const graph::StoreError& e) {
    throw PondError(e.what());
  }
  if (entry.passphrase) {
    std::lock_guard lock(unlocked_mutex_);
    unlocked_.insert(entry.id);
  }
  write_mcp_policy();
  ensure_model();
  start(entry);
  emit_views();
  return view(entry);
}

void Ponds::remove(const Uuid& id) {
  const auto entry = library_->pond(id);
  const bool was_running = running(id);
  stop(id);
  try {
    library_->remove(id);
  } catch (const platform::SaveError&) {
    // The pond stays as it was, running again if it ran.
    if (entry && was_running) start(*entry);
    throw;
  }
  {
    std::lock_guard lock(ingestors_mutex_);
    ingestors_.erase(id);
  }
  forget_chat(id);
  write_mcp_policy();
  emit_views();
}

Ponds::Imported Ponds::import(const fs::path& file) {
  graph::PondInfo entry;
  try {
    entry = library_->import(file);
  } catch (const graph::StoreError& e) {
    throw PondError(fmt::format("Couldn't open that pond: {}", e.what()));
  }
  Imported out;
  try {
    out.folders = library_->store(entry)->folders();
  } catch (const graph::StoreError& e) {
    throw PondError(e.what());
  }
  ensure_model();
  emit_views();
  out.entry = std::move(entry);
  return out;
}

Ponds::Exported Ponds::export_pond(const Uuid& id, graph::PondExport format, const fs::path& folder) {
  graph::PondInfo entry = open(id);
  std::shared_ptr<graph::PondStore> store;
  try {
    store = library_->store(entry);
  } catch (const graph::StoreError& e) {
    throw PondError(e.what());
  }
  Exported out;
  // The folder named after the pond is made and opened without following a link, like every
  // level below it: a link planted at that name leads nowhere.
  const graph::ExportPlace place(folder, graph::safe_filename(entry.name));
  out.target = place.target();
  try {
    out.files = graph::export_pond(*store, format, entry.name, place);
  } catch (const graph::StoreError& e) {
    throw PondError(fmt::format("Couldn't export: {}", e.what()));
  }
  return out;
}

json::Json Ponds::relocate(const Uuid& id, std::string_view from, const fs::path& to) {
  try {
    library_->relocate(id, from, to);
  } catch (const graph::StoreError& e) {
    throw PondError(e.what());
  }
  auto entry = library_->pond(id);
  if (!entry) throw PondError(ponds::kGone);
  {
    std::lock_guard lock(ingestors_mutex_);
    ingestors_.erase(id);
  }
  start(*entry);
  return view(*entry);
}

void Ponds::set_ontology(const Uuid& id, const graph::Ontology& ontology) {
  // A closed pond is changed by no one without its passphrase: a new ontology empties its graph.
  const graph::PondInfo entry = open(id);
  try {
    auto store = library_->store(entry);
    store->set_ontology(ontology);
    store->reset_graph();
  } catch (const graph::StoreError& e) {
    throw PondError(e.what());
  }
  spawn_sync(id);
}

}  // namespace narv::app
