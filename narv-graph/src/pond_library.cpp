#include "narv/graph/pond_library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <system_error>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/io_error.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/parse_title.hpp"
#include "narv/graph/schema.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"
#include "vector_blocks.hpp"

namespace narv::graph {
namespace fs = std::filesystem;
namespace {

constexpr const char* kListFile = "ponds.json";
constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};
constexpr std::string_view kSubject = "the list of ponds";
const std::string kLog = "narv_graph::library";

auto logger() { return log::get(kLog); }

void create_root(const fs::path& root) {
  try {
    platform::files::create_private_folders(root);
  } catch (const std::exception& e) {
    throw io(e);
  }
}

StoreError not_listed() { return StoreError::engine("This pond is no longer in the library.", SQLITE_NOTFOUND); }

// Folders are the same when their names are, whatever the separators between them.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto names = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty() && part != "/") out.push_back(part.native());
    return std::pair(p.is_absolute(), out);
  };
  return names(a) == names(b);
}

// Removes a database file and its companions; a missing one among them is fine.
void remove_database(const fs::path& database) {
  for (const char* suffix : kCompanions) {
    std::error_code ignored;
    fs::remove(database.native() + suffix, ignored);
  }
}

// The bytes of the regular file `from` in a new owner-only file `to`.
void copy_regular(const platform::files::Opened& from, const fs::path& to) {
  try {
    auto copy = platform::files::create_new(to, 0600);
    if (!copy) throw std::system_error(std::make_error_code(std::errc::file_exists), to.string());
    platform::files::copy_all(from.file.fd(), copy->fd());
    copy->close();
  } catch (const std::exception& e) {
    throw io(e);
  }
}

// The source is only read, as bytes: SQLite never opens it, so nothing is written beside it (no
// log, no index of the log) and a file on read-only media or in a folder the user may not write
// imports as well as any other. What it still holds in its write-ahead log comes along as the
// copy's log, which the first opening of the copy reads.
void copy_pond_file(const fs::path& source, const fs::path& target) {
  // The database layer's own text for a missing or unreadable file says less than the system's;
  // and opening a FIFO would wait for a writer for ever.
  auto opened = platform::files::open_regular(source);
  if (!opened) throw io(opened.error);
  if (opened.status.st_size == 0)
    throw StoreError::engine("The file is empty, so it isn't a pond file and wasn't imported.", SQLITE_NOTADB);
  copy_regular(opened, target);
  auto log = platform::files::open_regular(source.native() + "-wal");
  if (log) copy_regular(log, target.native() + "-wal");
  else if (log.error != std::errc::no_such_file_or_directory) throw io(log.error);
}

// An imported file must be sound and hold no schema of its own: what SQLite runs at every write
// (triggers, constraints, indexes over expressions, defaults) or reads with every search (the
// full-text index's options and settings) must be this program's, for the file's version.
void check_imported(const fs::path& copy) {
  auto db = open_connection(copy, Access::ReadOnly);
  sql::translated([&] {
    SQLite::Statement check(db, "PRAGMA quick_check");
    if (!check.executeStep()) throw StoreError::engine("The pond file could not be checked.", SQLITE_CORRUPT);
    auto verdict = check.getColumn(0).getString();
    if (verdict != "ok") throw StoreError::engine("The pond file is damaged: " + verdict, SQLITE_CORRUPT);
    // A database of some other program: it has none of a pond's own tables.
    SQLite::Statement pond(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'grdb_migrations'");
    pond.executeStep();
    if (pond.getColumn(0).getInt64() == 0)
      throw StoreError::engine("The file isn't a pond file, so it wasn't imported.", SQLITE_NOTADB);
    if (auto found = schema::foreign_layout(db))
      throw StoreError::engine(fmt::format("The pond file {}, so it wasn't imported.", *found), SQLITE_CONSTRAINT);
  });
}

// The vectors' stored codes of a file from elsewhere are not taken on trust: codes that did not
// fit their vectors would leave passages out of searches. The first opening makes them anew
// from the vectors. The copy is then one file, its log taken in, so that it can take its name.
void settle_copy(const fs::path& copy) {
  auto db = open_connection(copy, Access::ReadWrite);
  sql::translated([&] {
    if (db.tableExists("vector_blocks")) {
      sql::Transaction transaction(db);
      vector_blocks::clear(db);
      transaction.commit();
    }
    db.exec("PRAGMA journal_mode = DELETE");
  });
}

// A pond without entity kinds takes its template's.
void seed_ontology(PondStore& store, const std::string& template_name) {
  if (store.ontology().entity_types.empty()) store.set_ontology(Ontology::from_template(template_name));
}

}  // namespace

std::shared_ptr<PondLibrary> PondLibrary::open(fs::path root) { return std::make_shared<PondLibrary>(std::move(root)); }

PondLibrary::PondLibrary(fs::path root) : root_(std::move(root)) {
  std::lock_guard lock(list_mutex_);
  read_locked();
}

void PondLibrary::read_locked() const {
  // The identity before the bytes: a file replaced in between is read again at the next look.
  known_ = platform::files::identity(root_ / kListFile);
  PondListReading reading;
  auto loaded = platform::stored_file::load(root_ / kListFile, kLog, [&](std::string_view bytes) {
    reading = read_pond_list_entries(bytes);
    if (reading.problem) throw *reading.problem;
  });
  entries_ = std::move(reading.entries);
  if (loaded.state == platform::stored_file::Loaded::State::Unreadable) {
    logger()->warn("the list of ponds did not read whole; {} of its entries read", entries_.size());
    damage_ = Damage{loaded.copy, std::move(loaded.bytes), loaded.copy.has_value()};
  }
}

void PondLibrary::refresh_locked() const {
  if (platform::files::identity(root_ / kListFile) == known_) return;
  read_locked();
  ++rereads_;
}

std::uint64_t PondLibrary::rereads() const {
  std::lock_guard lock(list_mutex_);
  return rereads_;
}

fs::path PondLibrary::database_path(const platform::Uuid& id) const {
  return root_ / (id.hyphenated_upper() + ".narv");
}

std::optional<PondInfo> PondLibrary::pond(const platform::Uuid& id) const {
  std::lock_guard lock(list_mutex_);
  refresh_locked();
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const PondInfo& p) { return p.id == id; });
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

std::vector<PondInfo> PondLibrary::ponds() const {
  std::lock_guard lock(list_mutex_);
  refresh_locked();
  return entries_;
}

void PondLibrary::with_list(const std::function<void(const std::vector<PondInfo>&)>& work) {
  std::lock_guard lock(list_mutex_);
  platform::stored_file::FolderLock folder(root_ / kListFile);
  refresh_locked();
  work(entries_);
}

bool PondLibrary::damaged() const {
  std::lock_guard lock(list_mutex_);
  return damage_.has_value();
}

std::optional<fs::path> PondLibrary::damaged_copy() const {
  std::lock_guard lock(list_mutex_);
  return damage_ ? damage_->copy : std::nullopt;
}

void PondLibrary::save() {
  change([](std::vector<PondInfo>&) {});
}

void PondLibrary::change(const std::function<void(std::vector<PondInfo>&)>& edit) {
  // Held while writing, so that saves follow one another and each file shows one whole list.
  std::lock_guard lock(list_mutex_);
  try {
    auto changed = platform::stored_file::change<std::vector<PondInfo>>(
        root_ / kListFile, kSubject,
        [&] {
          refresh_locked();
          return entries_;
        },
        edit, [&](const std::vector<PondInfo>& next) { return text_locked(next); });
    entries_ = std::move(changed.value);
    known_ = changed.identity;
  } catch (const platform::SaveError& e) {
    logger()->warn("the list of ponds was not saved: {}", e.reason());
    throw;
  }
}

std::string PondLibrary::text_locked(const std::vector<PondInfo>& list) {
  std::string text = write_pond_list(list);
  const fs::path file = root_ / kListFile;
  // A list that did not read whole is replaced only once what it held is kept.
  if (damage_ && !damage_->kept) {
    try {
      damage_->copy = platform::stored_file::keep(file, damage_->bytes);
    } catch (const std::system_error& e) {
      // A file that is gone by now (and was never read) has nothing left to keep.
      if (damage_->bytes || e.code() != std::errc::no_such_file_or_directory) throw;
    }
    damage_->kept = true;
    damage_->bytes.reset();
  }
  return text;
}

std::optional<PondInfo> PondLibrary::update(const platform::Uuid& id, const std::function<void(PondInfo&)>& edit) {
  std::optional<PondInfo> out;
  change([&](std::vector<PondInfo>& list) {
    for (auto& entry : list) {
      if (entry.id != id) continue;
      edit(entry);
      if (!out) out = entry;
    }
  });
  return out;
}

// ---- store cache, create, import, relocate, remove -------------------------------------------

void PondLibrary::close_stores() {
  std::unordered_map<platform::Uuid, std::shared_ptr<PondStore>> open;
  {
    std::lock_guard lock(cache_mutex_);
    open.swap(stores_);
  }
  // Not a structured binding: clang before 16 cannot capture one.
  for (const auto& entry : open) {
    const std::shared_ptr<PondStore>& store = entry.second;
    platform::best_effort("closing the last connection copies the log all the same", [&] { store->checkpoint(); });
  }
}

std::shared_ptr<PondStore> PondLibrary::store(const PondInfo& info) {
  std::promise<std::shared_ptr<PondStore>> promise;
  Opening opening;
  std::uint64_t removals = 0;
  bool first = false;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto cached = stores_.find(info.id); cached != stores_.end()) return cached->second;
    removals = removals_[info.id];
    if (auto pending = openings_.find(info.id); pending != openings_.end()) {
      opening = pending->second;
    } else {
      opening = promise.get_future().share();
      openings_.emplace(info.id, opening);
      first = true;
    }
  }
  // Another caller is opening this pond: share its store (or its failure).
  if (!first) return opening.get();

  std::shared_ptr<PondStore> store;
  std::exception_ptr failure;
  try {
    if (!pond(info.id)) throw not_listed();
    store = open_store(info);
  } catch (...) {
    failure = std::current_exception();
  }
  bool removed_meanwhile = false;
  {
    std::lock_guard lock(cache_mutex_);
    openings_.erase(info.id);
    removed_meanwhile = removals_[info.id] != removals;
    if (store && !removed_meanwhile) stores_[info.id] = store;
  }
  if (store && removed_meanwhile) {
    // Deleted while it was being opened: let no file of it stay behind.
    store.reset();
    remove_files(info.id);
    failure = std::make_exception_ptr(not_listed());
  }
  if (failure) {
    promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  promise.set_value(store);
  return store;
}

PondInfo PondLibrary::create(PondInfo info) {
  change([&](std::vector<PondInfo>& list) { list.push_back(info); });
  store(info);
  return info;
}

void PondLibrary::remove(const platform::Uuid& id) {
  // The list first: a pond whose removal can't be saved keeps its file.
  change([&](std::vector<PondInfo>& list) { std::erase_if(list, [&](const PondInfo& p) { return p.id == id; }); });
  {
    std::lock_guard lock(cache_mutex_);
    stores_.erase(id);
    ++removals_[id];
  }
  remove_files(id);
}

std::int64_t PondLibrary::relocate(const platform::Uuid& id, std::string_view old_folder, const fs::path& new_folder) {
  auto info = pond(id);
  if (!info) return 0;
  auto count = store(*info)->rewrite_paths(std::string(old_folder), platform::utf8::lossy(new_folder.native()));
  update(id, [&](PondInfo& entry) {
    bool listed = std::any_of(entry.folders.begin(), entry.folders.end(),
                              [&](const fs::path& folder) { return same_folder(folder, new_folder); });
    if (!listed) entry.folders.push_back(new_folder);
  });
  return count;
}

std::shared_ptr<PondStore> PondLibrary::open_store(const PondInfo& info) {
  create_root(root_);
  const auto path = database_path(info.id);
  try {
    platform::files::create_new(path, 0600);  // an existing file is left as it is
  } catch (const std::exception& e) {
    throw io(e);
  }
  auto store = PondStore::prepare(open_connection(path, Access::ReadWrite));
  store->set_meta("name", info.name);
  store->set_meta("mode", to_string(info.mode));
  store->set_meta("template", info.template_name);
  seed_ontology(*store, info.template_name);
  return store;
}

PondInfo PondLibrary::import(const fs::path& source) {
  const auto id = platform::Uuid::random();
  create_root(root_);
  const auto path = database_path(id);
  // The copy is checked under a name of its own: a file the checks refuse never bears a pond's.
  const auto copy = root_ / (".import-" + id.hyphenated_upper() + ".narv");
  std::shared_ptr<PondStore> store;
  std::string name, template_name;
  PondMode mode = PondMode::Local;
  try {
    copy_pond_file(source, copy);
    check_imported(copy);
    settle_copy(copy);
    if (::rename(copy.c_str(), path.c_str()) != 0) throw io(std::error_code(errno, std::generic_category()));
    remove_database(copy);
    store = PondStore::prepare(open_connection(path, Access::ReadWrite));
    // Text from another computer enters the list as valid text, so that the list can be written.
    name = platform::utf8::lossy(store->meta("name").value_or(parse::title(source)));
    mode = store->meta("mode") == "cloud" ? PondMode::Cloud : PondMode::Local;
    template_name = platform::utf8::lossy(store->meta("template").value_or("general"));
  } catch (...) {
    store.reset();
    remove_database(copy);
    remove_files(id);
    throw;
  }
  auto info = PondInfo::make(std::move(name), {}, mode, std::move(template_name));
  info.id = id;
  try {
    change([&](std::vector<PondInfo>& list) { list.push_back(info); });
  } catch (...) {
    store.reset();
    remove_files(id);
    throw;
  }
  {
    std::lock_guard lock(cache_mutex_);
    stores_[id] = std::move(store);
  }
  return info;
}

void PondLibrary::remove_files(const platform::Uuid& id) const { remove_database(database_path(id)); }

}  // namespace narv::graph
