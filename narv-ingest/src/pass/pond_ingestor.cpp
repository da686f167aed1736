// The ingestion pass: file listing, change detection, reading in order (optionally ahead on the
// task pool), then the backfill and the graph; and the progress around it.
#include "narv/ingest/pond_ingestor.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "folder_walk.hpp"
#include "held_writes.hpp"
#include "narv/graph/changing_files.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "read_file.hpp"

namespace narv::ingest {
namespace utf8 = platform::utf8;
namespace fs = std::filesystem;

namespace pass {

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  return utf8::is_valid(bytes) ? bytes : utf8::lossy(bytes);
}

std::string document_path(const fs::path& path) {
  const std::string& bytes = path.native();
  // Byte b (always 0x80 or above: every ASCII byte is valid) stands as U+10FF00 + b. A name that
  // really holds one of those characters has its bytes escaped too, so that no name can pass
  // for another: the text turns back into exactly one name.
  constexpr char32_t kByteCharacters = 0x10FF00;
  if (utf8::is_valid(bytes) && bytes.find("\xf4\x8f") == std::string::npos) return bytes;
  auto is_escape_character = [&](std::size_t at, std::size_t length) {
    std::size_t end = at;
    return length == 4 && utf8::next_code_point(bytes, end) >= kByteCharacters + 0x80;
  };
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8::sequence_length(bytes, at);
    if (length != 0 && !is_escape_character(at, length)) {
      out.append(bytes, at, length);
      at += length;
      continue;
    }
    for (const std::size_t end = at + std::max<std::size_t>(length, 1); at < end; ++at)
      utf8::append(out, kByteCharacters + static_cast<unsigned char>(bytes[at]));
  }
  return out;
}

namespace {
// The components of a path without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.native().empty()) out.push_back(part.native());
  return out;
}
}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // std::string compares its bytes as unsigned characters.
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = components(path);
  auto f = components(folder);
  if (f.size() > p.size()) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

bool same_time(const graph::DbDate& a, const graph::DbDate& b) {
  // Whole milliseconds, truncated toward zero.
  const __int128 ns = (static_cast<__int128>(a.unix_seconds()) - b.unix_seconds()) * 1'000'000'000 +
                      (static_cast<__int128>(a.nanos()) - b.nanos());
  const __int128 ms = ns / 1'000'000;
  return ms > -10 && ms < 10;
}

}  // namespace pass

namespace {

bool readable_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  return !error;
}

std::string file_name(const fs::path& path) { return pass::path_text(path.filename()); }

// The first folder of the list the path lies under; else the path's parent (empty without one).
fs::path folder_of(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders)
    if (pass::lies_under(path, folder)) return folder;
  return path.has_parent_path() ? path.parent_path() : fs::path();
}

// Releases the running flag however the pass ends.
struct Running {
  std::atomic<bool>& flag;
  ~Running() { flag.store(false); }
};

}  // namespace

PondIngestor::PondIngestor(IngestorParts parts) : parts_(std::move(parts)) {}
PondIngestor::~PondIngestor() = default;

PondIngestor& PondIngestor::with_graph(std::shared_ptr<GraphExtractor> extractor) {
  parts_.extractor = std::move(extractor);
  return *this;
}

std::vector<PondIngestor::ListedFile> PondIngestor::files(const std::vector<fs::path>& folders) const {
  std::vector<ListedFile> found;
  auto accepted = [&](const fs::path& path) {
    return parts_.first->can_parse(path) || (parts_.second && parts_.second->can_parse(path));
  };
  for (const auto& folder : folders)
    pass::walk_folder(folder, [&](const fs::path& path, const struct stat& st) {
      if (!accepted(path)) return;
      found.push_back({path, static_cast<std::int64_t>(st.st_size),
                       graph::DbDate::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))});
    });
  auto less = [](const ListedFile& a, const ListedFile& b) { return pass::path_less(a.path, b.path); };
  std::stable_sort(found.begin(), found.end(), less);
  auto same = [&](const ListedFile& a, const ListedFile& b) { return !less(a, b) && !less(b, a); };
  found.erase(std::unique(found.begin(), found.end(), same), found.end());
  return found;
}

void PondIngestor::sync(const std::vector<fs::path>& folders, std::stop_token stop) {
  if (running_.exchange(true)) return;
  Running release{running_};
  held_ = std::make_unique<pass::HeldWrites>(*parts_.store);
  try {
    // The pass's writes go in a few large transactions (see WriteBatch).
    graph::PondStore::WriteBatch batch(*parts_.store);
    pass(folders, stop);
  } catch (...) {
    // A pass never fails as a whole; what it reached stays in the store and the progress.
  }
  // The batch's last transaction was committed as it ended.
  try {
    report_lost();
  } catch (...) {
  }
  held_.reset();
  // A pass ends with the whole pond in its file, for a copy or a reader outside the program.
  try {
    parts_.store->checkpoint();
  } catch (...) {
  }
}

void PondIngestor::pass(const std::vector<fs::path>& folders, std::stop_token stop) {
  auto& store = *parts_.store;

  if (parts_.embedder) {
    std::optional<std::string> stored;
    try {
      stored = store.meta("embedder");
    } catch (const std::exception&) {
    }
    const auto identifier = parts_.embedder->identifier();
    if (stored != identifier) {
      try {
        store.clear_embeddings();
      } catch (const std::exception&) {
      }
      try {
        store.set_meta("embedder", identifier);
      } catch (const std::exception&) {
      }
    }
  }

  std::vector<fs::path> present, missing;
  for (const auto& folder : folders) (readable_folder(folder) ? present : missing).push_back(folder);

  const auto listed = files(present);

  std::vector<graph::PondDocument> stored;
  try {
    stored = store.documents();
  } catch (const std::exception&) {
  }

  // Passes in a row that found a file changed while it was read, by path text; kept in the pond.
  std::map<std::string, int> changing;
  try {
    changing = graph::changing_files::read(store);
  } catch (const std::exception&) {
  }
  auto set_changing = [&](const std::string& text, int passes) {
    if (passes > 0) changing[text] = passes;
    else changing.erase(text);
    try {
      graph::changing_files::set(store, text, passes);
    } catch (const std::exception&) {
    }
  };

  {
    std::unordered_map<std::string, bool> listed_texts;
    for (const auto& file : listed) listed_texts.emplace(pass::document_path(file.path), true);
    for (auto it = changing.begin(); it != changing.end();) {
      const auto text = (it++)->first;
      if (!listed_texts.contains(text)) set_changing(text, 0);
    }
    std::vector<std::string> gone;
    for (const auto& doc : stored) {
      if (listed_texts.contains(doc.path)) continue;
      const bool kept = std::any_of(missing.begin(), missing.end(), [&](const fs::path& folder) {
        return pass::lies_under(fs::path(doc.path), fs::path(pass::document_path(folder)));
      });
      if (!kept) gone.push_back(doc.path);
    }
    if (!gone.empty()) {
      try {
        store.remove(gone);
      } catch (const std::exception&) {
      }
    }
  }

  std::unordered_map<std::string, const graph::PondDocument*> by_path;
  for (const auto& doc : stored) by_path.emplace(doc.path, &doc);

  std::vector<fs::path> todo;
  std::vector<std::uint64_t> todo_sizes;
  for (const auto& file : listed) {
    auto it = by_path.find(pass::document_path(file.path));
    if (it != by_path.end() && it->second->size == file.size && file.modified &&
        pass::same_time(*file.modified, it->second->modified_at))
      continue;
    todo.push_back(file.path);
    todo_sizes.push_back(static_cast<std::uint64_t>(file.size));
  }

  {
    IngestProgress start;
    start.total = todo.size();
    for (const auto& folder : missing) start.missing_folders.push_back(pass::path_text(folder));
    update([&](IngestProgress& p) { p = std::move(start); });
  }

  std::vector<std::optional<graph::PondDocument>> existing;
  existing.reserve(todo.size());
  for (const auto& path : todo) {
    auto it = by_path.find(pass::document_path(path));
    existing.push_back(it == by_path.end() ? std::nullopt : std::optional(*it->second));
  }
  stored.clear();
  by_path.clear();

  // The files are read (maybe ahead) and saved in order; the progress changes the same way
  // whether they are read ahead or not.
  const std::size_t ahead = parts_.read_ahead;
  // A task's result is shared, and so read only: the file comes behind a pointer, so that it
  // moves into its save instead of being copied, passages and vectors and all.
  using Reading = runtime::Task<std::shared_ptr<ReadFile>>;
  std::deque<Reading> reading;
  // The sizes of the files in `reading`, and of those together with the one being saved.
  std::deque<std::uint64_t> reading_sizes;
  std::uint64_t in_flight = 0;
  std::stop_source readers;
  std::stop_callback stop_readers(stop, [&readers] { readers.request_stop(); });
  std::size_t next = 0;  // the first file not handed to a reader yet
  auto take_changed = [&](const fs::path& path) {
    auto it = changing.find(pass::document_path(path));
    return it != changing.end() && it->second + 1 >= kChangedReadsBeforeTaking;
  };
  auto start_reading = [&](std::size_t upto) {
    for (; next < todo.size() && next <= upto; ++next) {
      const std::uint64_t size = todo_sizes[next];
      if (in_flight > 0 && in_flight + size > parts_.read_ahead_bytes) break;
      in_flight += size;
      reading_sizes.push_back(size);
      auto path = todo[next];
      auto folder = folder_of(path, folders);
      auto doc = existing[next];
      const bool take = take_changed(path);
      reading.push_back(runtime::Runtime::shared().tasks().spawn(
          [this, path = std::move(path), folder = std::move(folder), doc = std::move(doc), take,
           token = readers.get_token()] { return std::make_shared<ReadFile>(read(path, folder, doc, token, take)); }));
    }
  };
  // Counts the passes in a row that saw the file change under its reader; a read that saw it
  // still starts the count again.
  auto count_changes = [&](const fs::path& path, const ReadFile& file) {
    const auto text = pass::document_path(path);
    if (file.changed_while_read) {
      auto it = changing.find(text);
      set_changing(text, (it == changing.end() ? 0 : it->second) + 1);
    } else if (file.outcome != ReadFile::Outcome::Later && changing.contains(text)) {
      set_changing(text, 0);
    }
  };
  struct Drain {
    std::deque<Reading>& tasks;
    std::stop_source& stop;
    // Readers hold the ingestor: none may outlive the pass, however it ends.
    ~Drain() {
      stop.request_stop();
      for (auto& t : tasks) t.wait();
    }
  } drain{reading, readers};

  bool stopped = false;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    const auto& path = todo[i];
    const auto name = file_name(path);
    update([&](IngestProgress& p) { p.current = name; });
    std::optional<std::string> failure;
    std::uint64_t saving_size = 0;
    try {
      ReadFile file;
      if (ahead == 0) {
        file = read(path, folder_of(path, folders), existing[i], stop, take_changed(path));
      } else {
        start_reading(i + ahead);
        auto task = std::move(reading.front());
        reading.pop_front();
        saving_size = reading_sizes.front();
        reading_sizes.pop_front();
        file = std::move(*task.get());
      }
      count_changes(path, file);
      const bool taken_changed = file.changed_while_read && file.outcome != ReadFile::Outcome::Later;
      const bool writes = file.outcome != ReadFile::Outcome::Error && file.outcome != ReadFile::Outcome::Later;
      const auto before = held_->mark();
      failure = save(std::move(file), stop);
      if (writes && !failure) held_->wrote(name, before);
      if (taken_changed && !failure) failure = std::string(kChangedWhileRead);
    } catch (const std::exception& e) {
      failure = std::string(e.what());
    }
    existing[i].reset();
    in_flight -= saving_size;
    store.commit_if_due();
    if (failure) update([&](IngestProgress& p) { p.failed.set(name, *failure); });
    report_lost();
    update([&](IngestProgress& p) { ++p.done; });
  }
  if (stopped || stop.stop_requested()) return;

  embed_missing(stop);
  update([](IngestProgress& p) { p.current.reset(); });
  if (stop.stop_requested()) return;
  build_graph(stop);
}

void PondIngestor::report_lost() {
  if (!held_) return;
  auto lost = held_->settle();
  if (lost.empty()) return;
  update([&](IngestProgress& p) {
    for (auto& [name, why] : lost) p.failed.set(name, std::move(why));
  });
}

void PondIngestor::update(const std::function<void(IngestProgress&)>& change) {
  IngestProgress copy;
  {
    std::lock_guard lock(progress_lock_);
    change(progress_);
    copy = progress_;
  }
  std::lock_guard lock(listener_lock_);
  if (auto listener = listener_) (*listener)(copy);
}

void PondIngestor::set_listener(Listener listener) {
  auto next = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::shared_ptr<const Listener> previous;
  {
    std::lock_guard lock(listener_lock_);
    previous = std::exchange(listener_, std::move(next));
  }
}

IngestProgress PondIngestor::progress() const {
  std::lock_guard lock(progress_lock_);
  return progress_;
}

}  // namespace narv::ingest
