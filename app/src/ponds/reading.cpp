// The pond manager's running ponds: watchers and reading passes, the cached ingestors and chats,
// the search model's download, the views that show their progress, and the searches.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "narv/app/crash.hpp"
#include "narv/app/ponds.hpp"
#include "narv/embed/embedder.hpp"
#include "narv/embed/query_vector.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/ingest_progress.hpp"
#include "narv/ingest/pond_chat.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app {
using platform::Uuid;

namespace {
auto logger() { return log::get("file_narv_lib::ponds"); }
}  // namespace

json::Json Ponds::view(const graph::PondInfo& entry) const {
  std::shared_ptr<ingest::PondIngestor> cached;
  {
    std::lock_guard lock(ingestors_mutex_);
    if (auto it = ingestors_.find(entry.id); it != ingestors_.end()) cached = it->second;
  }
  std::int64_t documents = 0;
  std::int64_t entities = 0;
  platform::best_effort("a pond whose file can't be opened still has its view, with nothing counted", [&] {
    auto store = library_->store(entry);
    documents = store->document_count();
    entities = store->entity_count();
  });
  json::Json folders = json::Json::array();
  for (const auto& f : entry.folders) folders.push_back(ingest::pass::path_text(f));
  json::Json out = json::Json::object();
  out["id"] = entry.id.hyphenated();
  out["name"] = entry.name;
  out["folders"] = std::move(folders);
  out["mode"] = std::string(graph::to_string(entry.mode));
  out["template"] = entry.template_name;
  out["locked"] = entry.passphrase.has_value();
  out["closed"] = is_closed(entry);
  out["masking"] = entry.masking ? json::Json(std::string(graph::to_string(*entry.masking))) : json::Json(nullptr);
  out["answers"] = entry.mode == graph::PondMode::Cloud || entry.cloud_answers;
  out["entities"] = entities;
  out["running"] = cached ? cached->is_running() : false;
  out["documents"] = documents;
  out["progress"] = cached ? json::Json(cached->progress()) : json::Json(ingest::IngestProgress{});
  return out;
}

// ---- running ponds ---------------------------------------------------------------------------

void Ponds::start(const graph::PondInfo& entry) {
  for (const auto& folder : entry.folders) crash::known_names().remember(folder);
  stop(entry.id);
  if (work_.stopping()) return;  // the run is ending: nothing is watched any more
  std::weak_ptr<Ponds> weak = weak_from_this();
  const Uuid id = entry.id;
  auto watcher = ingest::FolderWatcher::start(
      entry.folders, options_.debounce,
      [weak, id, work = work_] {
        // The watcher's thread never holds the manager: the last reference must not end there.
        work.post(runtime::Runtime::shared().tasks(), [weak, id](std::stop_token) {
          if (auto self = weak.lock()) self->spawn_sync(id);
        });
      },
      options_.watch);
  std::unique_ptr<ingest::FolderWatcher> replaced;
  {
    std::lock_guard lock(runs_mutex_);
    auto& slot = runs_[id];
    replaced = std::move(slot);
    slot = std::move(watcher);
  }
  replaced.reset();                       // outside the lock: dropping a watcher waits for its thread
  if (work_.stopping()) return stop(id);  // the end began meanwhile: this one would be missed
  spawn_sync(id);
}

void Ponds::stop(const Uuid& id) {
  std::unique_ptr<ingest::FolderWatcher> dropped;
  {
    std::lock_guard lock(runs_mutex_);
    if (auto it = runs_.find(id); it != runs_.end()) {
      dropped = std::move(it->second);
      runs_.erase(it);
    }
  }
}

bool Ponds::running(const Uuid& id) const {
  std::lock_guard lock(runs_mutex_);
  return runs_.contains(id);
}

void Ponds::start_all() {
  for (const auto& entry : library_->ponds()) start(entry);
}

void Ponds::stop_all() {
  std::map<Uuid, std::unique_ptr<ingest::FolderWatcher>> dropped;
  {
    std::lock_guard lock(runs_mutex_);
    dropped.swap(runs_);
  }
  // A pass reading through the service would otherwise go on storing its files as failed.
  std::lock_guard lock(passes_mutex_);
  passes_.request_stop();
  passes_ = std::stop_source();
}

void Ponds::shutdown() {
  // Watchers first (dropping one waits for its thread), so that no wake-up comes afterwards.
  work_.request_stop();
  stop_all();
  work_.stop_and_join();
}

void Ponds::close_files() {
  // The engines and chats hold their ponds' stores: they go first, then the library's own.
  std::map<Uuid, std::shared_ptr<ingest::PondIngestor>> engines;
  std::map<Uuid, std::shared_ptr<PondConversation>> chats;
  {
    std::lock_guard lock(ingestors_mutex_);
    engines.swap(ingestors_);
  }
  {
    std::lock_guard lock(chats_mutex_);
    chats.swap(chats_);
  }
  engines.clear();
  chats.clear();
  library_->close_stores();
}

void Ponds::spawn_sync(const Uuid& id) {
  // The job holds the manager until its pass ends; `shutdown` waits for that.
  work_.post(runtime::Runtime::shared().tasks(), [self = shared_from_this(), id](std::stop_token) {
    try {
      self->sync(id);
    } catch (const std::exception& e) {
      logger()->warn("a reading pass failed: {}", e.what());
    }
  });
}

void Ponds::sync(const Uuid& id, std::stop_token caller) {
  std::stop_token passes;
  {
    std::lock_guard lock(passes_mutex_);
    passes = passes_.get_token();
  }
  runtime::AnyStop any{caller, passes, work_.stop_token()};
  const std::stop_token stop = any.token();
  auto entry = library_->pond(id);
  if (!entry) return;
  auto engine = ingestor(*entry);
  if (!engine) return;
  std::weak_ptr<Ponds> weak = weak_from_this();
  const std::string text = id.hyphenated();
  // Each report also carries how many documents the pond holds by now, so that a first pass of
  // many minutes is counted as it goes (a count of one indexed table: cheap beside reading a file),
  // and of the failures only those that are new: the pages keep the others.
  auto reports = std::make_shared<ingest::ProgressReports>();
  engine->set_listener([weak, text, reports, store = engine->store()](const ingest::IngestProgress& progress) {
    auto self = weak.lock();
    if (!self) return;
    json::Json out = json::Json::object();
    out["id"] = text;
    out["progress"] = reports->next(progress);
    out["running"] = true;
    out["documents"] = store->document_count();
    self->emit("pond-progress", out);
  });
  emit_views();
  // The folders of the entry as it is now: a change of folders since the start is read too.
  auto current = library_->pond(id);
  engine->sync(current ? current->folders : entry->folders, stop);
  emit_views();
}

std::shared_ptr<ingest::PondIngestor> Ponds::ingestor(const graph::PondInfo& entry) {
  {
    std::lock_guard lock(ingestors_mutex_);
    if (auto it = ingestors_.find(entry.id); it != ingestors_.end()) return it->second;
  }
  std::shared_ptr<graph::PondStore> store;
  try {
    store = library_->store(entry);
  } catch (const std::exception&) {
    return nullptr;
  }
  auto made = ingest::make_ingestor(entry, std::move(store), options_.service, embedder_);
  std::lock_guard lock(ingestors_mutex_);
  ingestors_[entry.id] = made;
  return made;
}

std::shared_ptr<PondConversation> Ponds::chat(const Uuid& id) {
  {
    std::lock_guard lock(chats_mutex_);
    if (auto it = chats_.find(id); it != chats_.end()) return it->second;
  }
  auto entry = library_->pond(id);
  if (!entry) return nullptr;
  auto engine = ingestor(*entry);
  if (!engine) return nullptr;
  auto made = std::make_shared<PondConversation>();
  made->chat = ingest::make_chat(*entry, std::move(engine), options_.service);
  std::lock_guard lock(chats_mutex_);
  chats_[id] = made;
  return made;
}

void Ponds::forget_chat(const Uuid& id) {
  std::shared_ptr<PondConversation> dropped;
  std::lock_guard lock(chats_mutex_);
  if (auto it = chats_.find(id); it != chats_.end()) {
    dropped = std::move(it->second);
    chats_.erase(it);
  }
}

// ---- the search model ------------------------------------------------------------------------

void Ponds::ensure_model() {
  {
    std::lock_guard lock(model_mutex_);
    if (model_.ready || model_.downloading) return;
    model_.error.reset();
    model_.done = 0;
    model_.total = 0;
    model_.downloading = true;
  }
  bool started = work_.post(runtime::Runtime::shared().tasks(),
                            [self = shared_from_this()](std::stop_token stop) { self->download_model(stop); });
  if (!started) {
    std::lock_guard lock(model_mutex_);
    model_.downloading = false;
  }
}

void Ponds::download_model(std::stop_token stop) {
  auto progress = [this](std::uint64_t done, std::uint64_t total) {
    ModelState copy;
    {
      std::lock_guard lock(model_mutex_);
      if (!ponds::reports_progress(model_.done, done, total)) return;
      model_.done = done;
      model_.total = total;
      copy = model_;
    }
    emit("model", to_json(copy));
  };
  std::optional<std::string> failure;
  try {
    embed::ModelFolder(options_.models_dir).download(progress, options_.download, stop);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ModelState copy;
  {
    std::lock_guard lock(model_mutex_);
    model_.downloading = false;
    if (failure) {
      model_.error = failure;
    } else {
      model_.ready = true;
    }
    copy = model_;
  }
  emit("model", to_json(copy));
  if (failure) return;
  // Passages stored while the model was missing get their vectors now, pond by pond.
  for (const auto& entry : library_->ponds()) {
    if (stop.stop_requested()) return;
    if (auto engine = ingestor(entry)) engine->embed_missing(stop);
  }
}

// ---- searches --------------------------------------------------------------------------------

std::vector<graph::SearchHit> Ponds::search(const Uuid& id, std::string_view query, std::stop_token stop) {
  auto entry = library_->pond(id);
  if (!entry) throw PondError(ponds::kGone);
  auto engine = ingestor(*entry);
  if (!engine) throw PondError(ponds::kCannotOpen);
  return engine->search(query, 30, stop);
}

std::vector<AllPondsHit> Ponds::search_all(std::string_view query, std::stop_token stop) {
  constexpr std::size_t kPerPond = 10;
  constexpr std::size_t kKept = 40;
  std::vector<AllPondsHit> all;
  const std::string trimmed(platform::utf8::trim_white_space(query));
  if (trimmed.empty()) return all;
  struct Searched {
    graph::PondInfo entry;
    std::shared_ptr<ingest::PondIngestor> engine;
    std::vector<graph::SearchHit> hits;
  };
  std::vector<Searched> ponds;
  bool shared = false;
  for (const auto& entry : library_->ponds()) {
    if (is_closed(entry)) continue;
    auto engine = ingestor(entry);
    if (!engine) continue;
    shared = shared || (engine->embedder() && engine->embedder() == embedder_);
    ponds.push_back({entry, std::move(engine), {}});
  }
  // Every pond sharing the one embedder takes the query's one vector, as each pond's own search
  // would have made it; it is made while the ponds look up the query's words.
  embed::QueryVector vector(shared ? embedder_ : nullptr, trimmed, stop);
  const float min_similarity = shared ? embedder_->min_similarity() : 0;
  auto search_one = [&](Searched& pond) {
    auto& engine = *pond.engine;
    if (!engine.embedder() || engine.embedder() != embedder_) {
      pond.hits = engine.search(trimmed, kPerPond, stop);
      return;
    }
    try {
      auto keyword = engine.store()->keyword_search(trimmed);
      pond.hits = engine.store()->search(std::move(keyword), vector.get(), min_similarity, kPerPond);
    } catch (const std::exception&) {
      pond.hits.clear();
    }
  };
  // Each pond has its own file and connection: they are searched side by side, one task per
  // core this process may use.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < ponds.size();) search_one(ponds[i]);
  };
  std::vector<runtime::Task<void>> helpers;
  const std::size_t workers = std::min(ponds.size(), runtime::usable_cores());
  for (std::size_t i = 1; i < workers; ++i) helpers.push_back(runtime::Runtime::shared().tasks().spawn(work));
  work();
  for (const auto& helper : helpers) helper.wait();
  for (auto& pond : ponds)
    for (auto& hit : pond.hits) all.push_back({pond.entry.id, pond.entry.name, std::move(hit)});
  std::stable_sort(all.begin(), all.end(), [](const AllPondsHit& a, const AllPondsHit& b) {
    return std::strong_order(b.hit.score, a.hit.score) < 0;
  });
  if (all.size() > kKept) all.resize(kKept);
  return all;
}

}  // namespace narv::app
