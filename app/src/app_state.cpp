#include "narv/app/app_state.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/base_url.hpp"
#include "narv/app/commands.hpp"
#include "narv/app/crash.hpp"
#include "narv/app/ponds.hpp"
#include "narv/core/record_json.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utc_time.hpp"
#include "narv/platform/utf8.hpp"

#include "batch_text.hpp"

namespace narv::app {

namespace {

// The state's log target; the key store's warning of its fallback goes out under it too.
const std::string kLogTarget = "file_narv_lib::state";
auto logger() { return log::get(kLogTarget); }

// The JSON of the published values, as their events and the snapshot carry them.
template <class T, class Write>
json::Json or_null(const std::optional<T>& value, Write write) {
  return value ? write(*value) : json::Json(nullptr);
}
json::Json session_json(const Session& session) { return to_json(session); }
json::Json account_json(const std::optional<api::Account>& account) {
  return or_null(account, [](const api::Account& a) { return api::to_json(a); });
}
json::Json jobs_json(const std::vector<api::VideoJob>& jobs) { return api::VideoJob::to_json(jobs); }
json::Json settings_json(const core::Settings& settings) { return core::to_json(settings); }
json::Json text_json(const std::optional<std::string>& text) {
  return or_null(text, [](const std::string& t) { return json::Json(t); });
}
json::Json quick_json(const std::optional<core::QuickResult>& result) {
  return or_null(result, [](const core::QuickResult& r) { return core::to_json(r); });
}

// The texts `snapshot_json` sends for the batch and the history, written once however many pages
// ask.
struct KeptTexts {
  std::shared_ptr<const std::string> batch;
  std::shared_ptr<const std::string> history;
};

// The page snapshot's keys, in the order the pages get them, with the writer of each value: both
// snapshot writers follow this one list.
struct SnapshotKey {
  const char* name;
  json::Json (*write)(const Snapshot&);
  std::shared_ptr<const std::string> KeptTexts::*kept = nullptr;  // the text `snapshot_json` sends instead
};
const SnapshotKey kSnapshotKeys[] = {
    {"session", [](const Snapshot& s) { return session_json(s.session); }},
    {"account", [](const Snapshot& s) { return account_json(s.account); }},
    {"batch", [](const Snapshot& s) { return core::to_json(s.batch); }, &KeptTexts::batch},
    {"history", [](const Snapshot& s) { return core::to_json(s.history); }, &KeptTexts::history},
    {"jobs", [](const Snapshot& s) { return jobs_json(s.jobs); }},
    {"baseUrl", [](const Snapshot& s) { return json::Json(s.base_url); }},
    {"settings", [](const Snapshot& s) { return settings_json(s.settings); }},
    {"activity", [](const Snapshot& s) { return text_json(s.activity); }},
    {"lastQuickResult", [](const Snapshot& s) { return quick_json(s.last_quick_result); }},
    {"ponds", [](const Snapshot& s) { return s.ponds ? *s.ponds : json::Json::array(); }},
    {"model", [](const Snapshot& s) { return s.model ? *s.model : json::Json(nullptr); }},
    {"pondsNotice", [](const Snapshot& s) { return text_json(s.ponds_notice); }},
};

}  // namespace

AppConfig AppConfig::from_environment(core::Paths paths) {
  AppConfig config;
  config.paths = std::move(paths);
  if (const char* value = std::getenv("NARV_BASE_URL")) config.base_url = std::string(value);
  return config;
}

json::Json to_json(const Snapshot& s) {
  json::Json out = json::Json::object();
  for (const auto& key : kSnapshotKeys) out[key.name] = key.write(s);
  return out;
}

std::shared_ptr<AppState> AppState::create(AppConfig config) {
  std::shared_ptr<AppState> state(new AppState(std::move(config)));
  std::weak_ptr<AppState> weak = state;
  // Installed once the state is shared, so that the hooks can reach it without keeping it alive.
  state->batch_->set_listener([weak](const core::BatchState& batch) {
    auto s = weak.lock();
    if (!s) return;
    // Listener calls come one at a time, in the order of the changes. The copy shares the big
    // texts. Their JSON is written here, on the thread that changed the batch, each text once:
    // left to the window's thread, a run's tens of megabytes were written there all at once.
    core::write_shared_json(batch);
    auto text = std::make_shared<const BatchText>(batch, s->batch_pieces_);
    {
      std::lock_guard lock(s->texts_mutex_);
      s->batch_text_ = text;
    }
    if (auto app = s->handle()) {
      try {
        app->emit_latest("batch", [text] { return text->pieced(); });
      } catch (const std::exception& e) {
        logger()->warn("couldn't send the event batch: {}", e.what());
      }
    }
    s->refresh_tray();  // the status line and busy icon follow the batch
  });
  state->batch_->set_on_finished(
      [weak](const std::vector<core::BatchItem>& items, const std::optional<core::OpState>&) {
        if (auto s = weak.lock()) s->finished(items);
      });
  state->hot_folders_->set_on_run([weak](const core::HotFolderRule& rule, const core::QuickResult& result) {
    if (auto s = weak.lock()) s->hot_folder_ran(rule, result);
  });
  return state;
}

AppState::AppState(AppConfig config)
    : paths_(config.paths),
      base_url_(
          api::choose_base_url(config.base_url ? std::optional<std::string_view>(*config.base_url) : std::nullopt)),
      key_store_(config.key_store ? config.key_store : api::choose_key_store(config.paths.key_file(), kLogTarget)),
      key_mutex_(std::make_shared<std::shared_mutex>()),
      device_key_(std::make_shared<std::optional<std::string>>(key_store_->read())),
      sleeper_(config.sleeper ? config.sleeper : core::video_jobs::real_sleep()),
      shell_(std::move(config.shell)),
      follow_interval_(config.follow_interval),
      follow_sleeper_(config.follow_sleeper ? config.follow_sleeper : runtime::real_sleeper()),
      settings_("settings", settings_json, core::Settings::load(config.paths.settings())),
      activity_("activity", text_json),
      // Its event carries the result that was just set, never null.
      last_quick_result_("quick-result", quick_json),
      session_("session", session_json),
      account_("account", account_json),
      jobs_("jobs", jobs_json) {
  std::weak_ptr<std::shared_mutex> key_lock = key_mutex_;
  std::weak_ptr<std::optional<std::string>> key = device_key_;
  client_ = std::make_shared<api::NarvClient>(base_url_, [key_lock, key]() -> std::optional<std::string> {
    auto lock = key_lock.lock();
    auto value = key.lock();
    if (!lock || !value) return std::nullopt;
    std::shared_lock guard(*lock);
    return *value;
  });
  service_ = core::client_service(client_);
  job_runner_ = std::make_shared<core::VideoJobRunner>(service_, sleeper_);
  probe_ = config.probe ? *config.probe : core::media::ffprobe();
  batch_ = std::make_unique<core::Batch>(service_, paths_.outputs(), job_runner_, probe_);
  // The recorder reaches the state through a weak pointer set right below: a quick run that ends
  // before the window layer is up records nothing, as there is no page to tell.
  auto self = std::make_shared<std::weak_ptr<AppState>>();
  quick_runner_ = std::make_shared<core::QuickRunner>(
      service_, paths_.outputs(), job_runner_, probe_,
      [self](const std::vector<core::BatchItem>& items, const core::SavedFiles& saved) {
        auto s = self->lock();
        if (!s || !s->handle()) return;
        s->change_history([&](core::History& h) { h.record(items, platform::utc_now(), saved); });
      });
  hot_folders_ = std::make_unique<core::HotFolders>(
      paths_.hot_folders(), quick_runner_, config.hot_folder_interval,
      config.hot_folder_sleeper ? config.hot_folder_sleeper : runtime::real_sleeper());
  if (config.ponds) {
    ponds_ = config.ponds;
  } else if (config.make_ponds) {
    ponds_ = config.make_ponds(service_);
  } else {
    ponds_ = Ponds::create({.ponds_dir = paths_.ponds(),
                            .models_dir = paths_.models(),
                            .service = service_,
                            .settings_file = paths_.settings()});
  }
  {
    auto settings = settings_.hold();
    ponds_->set_sharing(settings->share_ponds_with_ai);
    ponds_->write_mcp_policy();
  }
  history_ = core::History::open(paths_.history());
  recorder_self_ = self;
}

AppState::~AppState() { shutdown(); }

bool AppState::spawn(std::function<void(std::stop_token)> job) {
  return work_.post(runtime::Runtime::shared().tasks(), std::move(job));
}

std::stop_token AppState::ending() const { return work_.stop_token(); }

void AppState::shutdown() {
  // Everything is asked to stop first, so that the waits below overlap.
  work_.request_stop();
  answer_stops_.stop_all();
  batch_->shutdown();
  ponds_->shutdown();
  hot_folders_->shutdown();
  // The tasks of the run may still reach the pond manager or start a poller while they end:
  // both refuse anything new by now.
  work_.stop_and_join();
  // However the run ends, no pond file keeps its log beside it.
  ponds_->close_files();
}

void AppState::set_handle(std::shared_ptr<AppHandle> handle) {
  {
    std::lock_guard lock(handle_mutex_);
    if (handle_) return;
    handle_ = handle;
  }
  ponds_->set_handle(std::move(handle));
  *recorder_self_ = weak_from_this();
  // The state is held only for one look at a time, so that its end is never held up.
  spawn([weak = weak_from_this(), sleeper = follow_sleeper_, interval = follow_interval_](std::stop_token stop) {
    std::optional<ListIdentities> seen;
    if (auto s = weak.lock()) seen = s->list_identities();
    while (seen && sleeper->sleep_for(interval, stop)) {
      auto s = weak.lock();
      if (!s) return;
      s->show_other_programs_changes(*seen);
    }
  });
}

AppState::ListIdentities AppState::list_identities() const {
  return {platform::files::identity(paths_.settings()), platform::files::identity(paths_.history()),
          platform::files::identity(paths_.hot_folders())};
}

void AppState::show_other_programs_changes(ListIdentities& seen) {
  // This program's own saves change the files too: what was read is shown only when it differs
  // from what is held.
  ponds_->show_changes();
  {
    const auto now = list_identities();
    if (now[0] != seen[0]) {
      auto settings = core::Settings::load(paths_.settings());
      if (settings != this->settings()) {
        ponds_->set_sharing(settings.share_ponds_with_ai);
        settings_.set(std::move(settings), *this);
      }
    }
    if (now[1] != seen[1]) {
      std::vector<core::HistoryEntry> entries;
      std::uint64_t version = 0;
      {
        std::lock_guard lock(history_mutex_);
        auto read = core::History::open(paths_.history());
        if (read.entries != history_.entries) {
          history_.entries = std::move(read.entries);
          entries = history_.entries;
          version = ++history_version_;
        }
      }
      if (version) publish_history(entries, version);
    }
    if (now[2] != seen[2] && hot_folders_->reload()) publish("hot-folders", commands::hot_folders_view(*hot_folders_));
    seen = now;
  }
}

std::shared_ptr<AppHandle> AppState::handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

void AppState::publish(std::string_view event, const json::Json& payload) const {
  if (!handle()) return;
  std::string text;
  try {
    text = json::dump(payload);
  } catch (const std::exception& e) {
    logger()->warn("couldn't write the event {}: {}", event, e.what());
    return;
  }
  publish_text(event, std::move(text));
}

void AppState::publish_text(std::string_view event, std::string payload) const {
  auto app = handle();
  if (!app) return;
  try {
    app->emit(event, std::move(payload));
  } catch (const std::exception& e) {
    logger()->warn("couldn't send the event {}: {}", event, e.what());
  }
}

std::optional<std::string> AppState::store_key(const std::string& key) {
  try {
    key_store_->write(key);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::unique_lock lock(*key_mutex_);
  *device_key_ = key;
  return std::nullopt;
}

void AppState::forget_key() {
  key_store_->remove();
  std::unique_lock lock(*key_mutex_);
  device_key_->reset();
}

bool AppState::has_key() const {
  std::shared_lock lock(*key_mutex_);
  return device_key_->has_value();
}

void AppState::set_session(Session session) { session_.set(std::move(session), *this); }

void AppState::set_account(std::optional<api::Account> account) { account_.set(std::move(account), *this); }

void AppState::set_activity(std::optional<std::string> text) {
  activity_.set(std::move(text), *this);
  refresh_tray();
}

void AppState::set_video_jobs(std::vector<api::VideoJob> jobs) {
  // The service decides how many jobs it lists and how long their names are; the pages get a
  // screen's worth of both, replaced at every poll.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const api::VideoJob& a, const api::VideoJob& b) { return a.created_at > b.created_at; });
  if (jobs.size() > kKeptJobs) jobs.resize(kKeptJobs);
  for (auto& job : jobs) job.filename = platform::utf8::cut(job.filename, kJobNameCharacters);
  jobs_.set(std::move(jobs), *this);
}

void AppState::set_last_quick_result(core::QuickResult result) { last_quick_result_.set(std::move(result), *this); }

std::optional<std::string> AppState::set_settings(core::Settings wanted) {
  // The page changed the settings it was shown; another program may have changed others since.
  core::Settings settings;
  try {
    settings = core::Settings::change(paths_.settings(), this->settings(), wanted);
  } catch (const platform::SaveError& e) {
    return e.what();
  }
  // The sharing policy first, so that the pages hear of the new settings once it holds.
  const bool share = settings.share_ponds_with_ai;
  if (ponds_->sharing() != share) {
    ponds_->set_sharing(share);
    ponds_->write_mcp_policy();
  }
  settings_.set(std::move(settings), *this);
  return std::nullopt;
}

Session AppState::session() const { return session_.get(); }

std::optional<api::Account> AppState::account() const { return account_.get(); }

std::vector<api::VideoJob> AppState::video_jobs() const { return jobs_.get(); }

std::vector<core::HistoryEntry> AppState::history() const {
  std::lock_guard lock(history_mutex_);
  return history_.entries;
}

core::Settings AppState::settings() const { return settings_.get(); }

std::optional<std::string> AppState::activity() const { return activity_.get(); }

std::optional<std::string> AppState::set_clipboard(const std::string& text) {
  std::lock_guard lock(clipboard_mutex_);
  auto app = handle();
  if (!app) return std::string("The clipboard can't be reached yet.");
  return app->set_clipboard_text(text);
}

std::optional<std::string> AppState::clipboard_text() {
  std::lock_guard lock(clipboard_mutex_);
  auto app = handle();
  if (!app) return std::nullopt;
  return app->clipboard_text();
}

AppState::ClipboardReplacement AppState::replace_clipboard(const std::string& expected, const std::string& text) {
  std::lock_guard lock(clipboard_mutex_);
  auto app = handle();
  if (!app) return {false, std::string("The clipboard can't be reached yet.")};
  auto now = app->clipboard_text();
  if (now == text) return {};  // another redaction of the same text was quicker
  if (now != expected) return {true, std::nullopt};
  return {false, app->set_clipboard_text(text)};
}

bool AppState::busy() const {
  if (activity_.hold()->has_value()) return true;
  return batch_->read([](const core::BatchState& s) { return s.running; });
}

TrayStatus AppState::tray_status() const {
  TrayStatus status;
  status.activity = activity();
  if (auto a = account()) {
    status.signed_in = true;
    status.email = a->email;
    status.anonymous = a->is_anonymous;
  }
  status.busy = busy();
  return status;
}

void AppState::refresh_tray() const {
  auto app = handle();
  if (!app) return;
  try {
    app->refresh_tray(tray_status());
  } catch (const std::exception& e) {
    logger()->warn("couldn't refresh the tray: {}", e.what());
  }
}

void AppState::hot_folder_ran(const core::HotFolderRule& rule, const core::QuickResult& result) {
  crash::known_names().remember(rule.watch);
  for (const auto& item : result.items) crash::known_names().remember(item.file.path);
  publish("hot-folders", commands::hot_folders_view(*hot_folders_));
  // Only a run with failures is worth a notification, and only its first failure.
  if (result.failures.empty()) return;
  if (auto app = handle()) app->notify(rule.name, result.failures.front());
}

void AppState::finished(const std::vector<core::BatchItem>& items) {
  change_history([&](core::History& h) { h.record(items, platform::utc_now()); });
  std::size_t ready = 0;
  for (const auto& item : items) {
    for (const auto& [op, st] : item.ops) {
      if (st.status == core::batch::Status::Done) {
        ++ready;
        break;
      }
    }
  }
  if (ready == 0) return;
  auto app = handle();
  if (!app) return;
  if (app->is_focused("main").value_or(false)) return;
  app->notify("The narv is done",
              ready == 1 ? std::string("1 file is ready.") : fmt::format("{} files are ready.", ready));
}

std::optional<std::string> AppState::change_history(const std::function<void(core::History&)>& change) {
  std::vector<core::HistoryEntry> entries;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(history_mutex_);
    try {
      change(history_);
    } catch (const platform::SaveError& e) {
      logger()->warn("the history was not changed: {}", e.reason());
      return e.what();
    }
    entries = history_.entries;
    version = ++history_version_;
  }
  publish_history(entries, version);
  return std::nullopt;
}

void AppState::publish_history(const std::vector<core::HistoryEntry>& entries, std::uint64_t version) {
  // Written outside the lock, an entry a piece: a page is sent only the entries it lacks, in
  // scripts of a bounded size, where ten thousand entries sent whole as one script held it for
  // seconds. The version keeps a slower writer from replacing a newer text or payload.
  auto pieced = std::make_shared<const json::PiecedText>(core::pieced_json(entries, &history_pieces_));
  keep_history_text(version, std::make_shared<const std::string>(pieced->joined()));
  auto app = handle();
  if (!app) return;
  std::lock_guard lock(history_sent_mutex_);
  if (version <= history_sent_version_) return;
  history_sent_version_ = version;
  try {
    app->emit_latest("history", [pieced] { return pieced; });
  } catch (const std::exception& e) {
    logger()->warn("couldn't send the event history: {}", e.what());
  }
}

void AppState::keep_history_text(std::uint64_t version, std::shared_ptr<const std::string> text) const {
  std::lock_guard lock(texts_mutex_);
  if (!history_text_ || version > history_text_version_) {
    history_text_ = std::move(text);
    history_text_version_ = version;
  }
}

std::shared_ptr<const std::string> AppState::history_text() const {
  {
    std::lock_guard lock(texts_mutex_);
    if (history_text_) return history_text_;
  }
  std::vector<core::HistoryEntry> entries;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(history_mutex_);
    entries = history_.entries;
    version = history_version_;
  }
  keep_history_text(version, std::make_shared<const std::string>(json::dump(core::to_json(entries))));
  std::lock_guard lock(texts_mutex_);
  return history_text_;
}

std::string AppState::snapshot_json() const {
  Snapshot s;  // all but the batch and the history, whose kept texts are sent
  {
    auto session = session_.hold();
    auto account = account_.hold();
    s.session = *session;
    s.account = *account;
  }
  std::shared_ptr<const BatchText> latest;
  {
    std::lock_guard lock(texts_mutex_);
    latest = batch_text_;
  }
  if (!latest) latest = std::make_shared<const BatchText>(batch_->snapshot());
  KeptTexts kept{latest->whole(), history_text()};
  s.jobs = video_jobs();
  s.base_url = base_url_.str();
  s.settings = settings();
  s.activity = activity();
  s.last_quick_result = last_quick_result_.get();
  s.ponds = std::make_shared<const json::Json>(ponds_->views());
  s.model = std::make_shared<const json::Json>(ponds_->model_state());
  s.ponds_notice = ponds_->notice();

  std::string out;
  out.reserve(kept.batch->size() + kept.history->size() + 4096);
  for (const auto& key : kSnapshotKeys) {
    out += out.empty() ? "{\"" : ",\"";
    out += key.name;
    out += "\":";
    out += key.kept ? *(kept.*key.kept) : json::dump(key.write(s));
  }
  out += "}";
  return out;
}

std::optional<platform::Uuid> AppState::find_share(const std::string& document_id, const std::string& share_id) const {
  std::lock_guard lock(history_mutex_);
  for (const auto& entry : history_.entries) {
    if (entry.link && entry.link->document_id == document_id && entry.link->share_id == share_id) return entry.id;
  }
  return std::nullopt;
}

Snapshot AppState::snapshot() const {
  Snapshot s;
  {
    // The fixed order of the page snapshot; only copies are made while these are held.
    auto session = session_.hold();
    auto account = account_.hold();
    s.session = *session;
    s.account = *account;
    s.batch = batch_->snapshot();
    std::lock_guard history(history_mutex_);
    s.history = history_.entries;
    auto jobs = jobs_.hold();
    s.jobs = *jobs;
    s.base_url = base_url_.str();
    s.settings = settings();
    auto activity = activity_.hold();
    s.activity = *activity;
    auto quick = last_quick_result_.hold();
    s.last_quick_result = *quick;
  }
  // The pond manager's views read pond files: never under the state's locks.
  s.ponds = std::make_shared<const json::Json>(ponds_->views());
  s.model = std::make_shared<const json::Json>(ponds_->model_state());
  s.ponds_notice = ponds_->notice();
  return s;
}

void AppState::refresh_account(std::stop_token stop) { account::refresh(*this, stop); }
void AppState::refresh_video_jobs(std::stop_token stop) { account::refresh_video_jobs(*this, stop); }
void AppState::signed_in(std::stop_token stop) { account::signed_in(*this, stop); }
void AppState::start_sign_in() { sign_in_.start(*this); }
void AppState::cancel_sign_in() { sign_in_.cancel(); }

platform::Uuid AppState::open_chat(std::shared_ptr<ChatSession> session) { return chats_.open(std::move(session)); }
std::shared_ptr<ChatSession> AppState::chat(const platform::Uuid& id) const { return chats_.find(id); }
void AppState::close_chat(const platform::Uuid& id) { chats_.close(id); }
void AppState::clear_chats() { chats_.clear(); }

std::stop_source AppState::register_stop(const platform::Uuid& id) { return answer_stops_.add(id); }
void AppState::release_stop(const platform::Uuid& id, const std::stop_source& source) {
  answer_stops_.release(id, source);
}
void AppState::trigger_stop(const platform::Uuid& id) { answer_stops_.trigger(id); }

}  // namespace narv::app
