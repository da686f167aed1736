// The ingestion pass: file listing, change detection, reading in order (optionally ahead on the
// task pool), then the backfill and the graph; and the progress around it.
#include "narv/ingest/pond_ingestor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "folder_walk.hpp"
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
  if (utf8::is_valid(bytes)) return bytes;
  constexpr char32_t kByteCharacters = 0x10FF00;
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    if (auto length = utf8::sequence_length(bytes, at)) {
      out.append(bytes, at, length);
      at += length;
    } else {
      utf8::append(out, kByteCharacters + static_cast<unsigned char>(bytes[at]));
      ++at;
    }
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

std::vector<fs::path> PondIngestor::files(const std::vector<fs::path>& folders) const {
  std::vector<fs::path> found;
  auto accepted = [&](const fs::path& path) {
    return parts_.first->can_parse(path) || (parts_.second && parts_.second->can_parse(path));
  };
  for (const auto& folder : folders)
    pass::walk_folder(folder, [&](const fs::path& path) {
      if (accepted(path)) found.push_back(path);
    });
  std::stable_sort(found.begin(), found.end(), pass::path_less);
  auto same = [](const fs::path& a, const fs::path& b) { return !pass::path_less(a, b) && !pass::path_less(b, a); };
  found.erase(std::unique(found.begin(), found.end(), same), found.end());
  return found;
}

void PondIngestor::sync(const std::vector<fs::path>& folders, std::stop_token stop) {
  if (running_.exchange(true)) return;
  Running release{running_};
  try {
    // The pass's writes go in a few large transactions (see WriteBatch).
    graph::PondStore::WriteBatch batch(*parts_.store);
    pass(folders, stop);
  } catch (...) {
    // A pass never fails as a whole; what it reached stays in the store and the progress.
  }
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

  {
    std::unordered_map<std::string, bool> listed_texts;
    for (const auto& path : listed) listed_texts.emplace(pass::document_path(path), true);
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
  for (const auto& path : listed) {
    auto it = by_path.find(pass::document_path(path));
    if (it != by_path.end()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && it->second->size == static_cast<std::int64_t>(st.st_size)) {
        auto modified = graph::DbDate::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        if (modified && pass::same_time(*modified, it->second->modified_at)) continue;
      }
    }
    todo.push_back(path);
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
    auto it = changed_reads_.find(pass::document_path(path));
    return it != changed_reads_.end() && it->second + 1 >= kChangedReadsBeforeTaking;
  };
  auto start_reading = [&](std::size_t upto) {
    for (; next < todo.size() && next <= upto; ++next) {
      struct stat st {};
      const std::uint64_t size = ::stat(todo[next].c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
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
    if (file.changed_while_read)
      ++changed_reads_[text];
    else if (file.outcome != ReadFile::Outcome::Later)
      changed_reads_.erase(text);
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
      failure = save(std::move(file), stop);
      if (taken_changed && !failure) failure = std::string(kChangedWhileRead);
    } catch (const std::exception& e) {
      failure = std::string(e.what());
    }
    existing[i].reset();
    in_flight -= saving_size;
    store.commit_if_due();
    if (failure) update([&](IngestProgress& p) { p.failed.set(name, *failure); });
    update([&](IngestProgress& p) { ++p.done; });
  }
  if (stopped || stop.stop_requested()) return;

  embed_missing(stop);
  update([](IngestProgress& p) { p.current.reset(); });
  if (stop.stop_requested()) return;
  build_graph(stop);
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
