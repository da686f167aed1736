// The ingestion pass: file listing, change detection, reading in order (optionally ahead on the
// task pool), then the backfill and the graph; and the progress around it.
#include "narv/ingest/pond_ingestor.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "folder_walk.hpp"
#include "held_writes.hpp"
#include "made_by.hpp"
#include "narv/graph/changing_files.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "pass_plan.hpp"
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

// The folders that can be read now, and those that can't (a disk not mounted, a folder gone).
std::pair<std::vector<fs::path>, std::vector<fs::path>> readable_and_not(const std::vector<fs::path>& folders) {
  std::pair<std::vector<fs::path>, std::vector<fs::path>> out;
  for (const auto& folder : folders) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    (error ? out.second : out.first).push_back(folder);
  }
  return out;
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

std::vector<PondIngestor::ListedFile> PondIngestor::files(const std::vector<fs::path>& folders,
                                                          std::vector<fs::path>* unreadable) const {
  std::vector<ListedFile> found;
  std::vector<fs::path> unlisted;
  pass::WalkSteps steps;
  steps.on_file = [&](const fs::path& path, const struct stat& st) {
    if (!parts_.first->can_parse(path) && !(parts_.second && parts_.second->can_parse(path))) return;
    found.push_back({path, static_cast<std::int64_t>(st.st_size),
                     graph::DbDate::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))});
  };
  steps.on_unreadable = [&](const fs::path& folder) { unlisted.push_back(folder); };
  for (const auto& folder : folders) pass::walk_folder(folder, steps);
  auto same = [](const fs::path& a, const fs::path& b) { return !pass::path_less(a, b) && !pass::path_less(b, a); };
  std::stable_sort(found.begin(), found.end(),
                   [](const ListedFile& a, const ListedFile& b) { return pass::path_less(a.path, b.path); });
  found.erase(std::unique(found.begin(), found.end(),
                          [&](const ListedFile& a, const ListedFile& b) { return same(a.path, b.path); }),
              found.end());
  if (unreadable) {
    std::stable_sort(unlisted.begin(), unlisted.end(), pass::path_less);
    unlisted.erase(std::unique(unlisted.begin(), unlisted.end(), same), unlisted.end());
    *unreadable = std::move(unlisted);
  }
  return found;
}

void PondIngestor::sync(const std::vector<fs::path>& folders, std::stop_token stop) {
  if (running_.exchange(true)) return;
  Running release{running_};
  held_ = std::make_unique<pass::HeldWrites>(*parts_.store);
  platform::best_effort<platform::AnyFailure>(
      "a pass never fails as a whole: what it reached stays in the store and the progress", [&] {
        // The pass's writes go in a few large transactions (see WriteBatch).
        graph::PondStore::WriteBatch batch(*parts_.store);
        pass(folders, stop);
      });
  // The batch's last transaction was committed as it ended.
  platform::best_effort<platform::AnyFailure>("the lost writes not told are read again by the next pass",
                                              [&] { report_lost(); });
  held_.reset();
  // A pass ends with the whole pond in its file, for a copy or a reader outside the program.
  platform::best_effort<platform::AnyFailure>("the pond's log is copied into its file by the next checkpoint",
                                              [&] { parts_.store->checkpoint(); });
}

namespace pass {

// The counts of files changing under their reader, as the pond keeps them: each change is made
// in memory and in the pond, where a failure to write only costs a count.
class ChangingFiles {
 public:
  explicit ChangingFiles(graph::PondStore& store)
      : store_(store),
        counts_(platform::best_effort("changing files are counted from naught when the counts can't be read", [&] {
                  return graph::changing_files::read(store);
                }).value_or(std::map<std::string, int>{})) {}
  const std::map<std::string, int>& counts() const { return counts_; }
  int passes(const std::string& text) const {
    auto it = counts_.find(text);
    return it == counts_.end() ? 0 : it->second;
  }
  void set(const std::string& text, int passes) {
    if (passes > 0) counts_[text] = passes;
    else counts_.erase(text);
    platform::best_effort("a count not written costs a pass's count",
                          [&] { graph::changing_files::set(store_, text, passes); });
  }

 private:
  graph::PondStore& store_;
  std::map<std::string, int> counts_;  // by document path text
};

}  // namespace pass

namespace {

// The pass's readers on the task pool, reading the files ahead of the one being saved: up to
// `ahead` files past it, and no more bytes of them at once than `bytes`, counting the one being
// saved (the next file is always read, however large). Every reader has ended before this ends.
class ReadAhead {
 public:
  // Called on the pass's thread as file `i` is started; the read it gives runs on the pool.
  using Read = std::function<ReadFile(std::stop_token stop)>;
  using Reader = std::function<Read(std::size_t i)>;

  // `sizes`: the files' sizes, in order.
  ReadAhead(std::vector<std::uint64_t> sizes, std::size_t ahead, std::uint64_t bytes, Reader reader,
            std::stop_token stop)
      : sizes_(std::move(sizes)),
        ahead_(ahead),
        bytes_(bytes),
        reader_(std::move(reader)),
        stop_readers_(std::move(stop), [this] { readers_.request_stop(); }) {}
  ~ReadAhead() {
    readers_.request_stop();
    for (auto& t : reading_) t.wait();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // File `i`, the next in order, once read; the files after it are started as the limits allow.
  ReadFile take(std::size_t i) {
    start(i + ahead_);
    auto task = std::move(reading_.front());
    reading_.pop_front();
    saving_ = reading_sizes_.front();
    reading_sizes_.pop_front();
    return std::move(*task.get());
  }
  // The file taken last is saved: its bytes no longer count.
  void saved() {
    in_flight_ -= saving_;
    saving_ = 0;
  }

 private:
  void start(std::size_t upto) {
    for (; next_ < sizes_.size() && next_ <= upto; ++next_) {
      const std::uint64_t size = sizes_[next_];
      if (in_flight_ > 0 && in_flight_ + size > bytes_) break;
      in_flight_ += size;
      reading_sizes_.push_back(size);
      // A task's result is shared, and so read only: the file comes behind a pointer, so that it
      // moves into its save instead of being copied, passages and vectors and all.
      reading_.push_back(runtime::Runtime::shared().tasks().spawn(
          [read = reader_(next_), token = readers_.get_token()] { return std::make_shared<ReadFile>(read(token)); }));
    }
  }

  const std::vector<std::uint64_t> sizes_;
  const std::size_t ahead_;
  const std::uint64_t bytes_;
  const Reader reader_;
  std::stop_source readers_;
  std::stop_callback<std::function<void()>> stop_readers_;
  std::deque<runtime::Task<std::shared_ptr<ReadFile>>> reading_;
  std::deque<std::uint64_t> reading_sizes_;  // the sizes of the files in `reading_`
  std::uint64_t in_flight_ = 0;              // those together with the one being saved
  std::uint64_t saving_ = 0;
  std::size_t next_ = 0;  // the first file not handed to a reader yet
};

}  // namespace

void PondIngestor::pass(const std::vector<fs::path>& folders, std::stop_token stop) {
  // A reader killed during OCR leaves its folder behind, maybe with a drawn page in it.
  local::remove_stale_ocr_folders();
  forget_vectors_of_another_embedder();
  auto [readable, unreadable] = readable_and_not(folders);
  // A folder below that can't be listed is kept as a folder of the list is: a share that was
  // not mounted loses no part of the pond.
  std::vector<fs::path> unreadable_below;
  const auto listed = files(readable, &unreadable_below);
  unreadable.insert(unreadable.end(), unreadable_below.begin(), unreadable_below.end());
  auto stored = stored_documents();
  pass::ChangingFiles changing(*parts_.store);
  auto plan = pass::plan(listed, std::move(stored), unreadable, changing.counts());
  tidy_before_reading(plan, changing);
  start_progress(plan, unreadable);
  if (!read_and_save(plan.read, folders, changing, stop)) return;
  embed_missing(stop);
  update([](IngestProgress& p) { p.current.reset(); });
  if (stop.stop_requested()) return;
  build_graph(stop);
}

void PondIngestor::forget_vectors_of_another_embedder() {
  if (!parts_.embedder) return;
  auto& store = *parts_.store;
  pass::forget_work_of_another(store, "embedder", parts_.embedder->identifier(), [&] { store.clear_embeddings(); });
}

std::vector<graph::PondDocument> PondIngestor::stored_documents() {
  return platform::best_effort("a pond whose documents can't be read is read as a new one",
                               [&] { return parts_.store->documents(); })
      .value_or(std::vector<graph::PondDocument>{});
}

void PondIngestor::tidy_before_reading(const pass::Plan& plan, pass::ChangingFiles& changing) {
  for (const auto& text : plan.forget_changing) changing.set(text, 0);
  if (plan.remove.empty()) return;
  platform::best_effort("the next pass removes the documents of gone files again",
                        [&] { parts_.store->remove(plan.remove); });
}

void PondIngestor::start_progress(const pass::Plan& plan, const std::vector<fs::path>& unreadable) {
  IngestProgress start;
  start.total = plan.read.size();
  for (const auto& folder : unreadable) start.missing_folders.push_back(pass::path_text(folder));
  update([&](IngestProgress& p) { p = std::move(start); });
}

bool PondIngestor::read_and_save(std::vector<pass::PlannedRead>& files, const std::vector<fs::path>& folders,
                                 pass::ChangingFiles& changing, std::stop_token stop) {
  auto take_changed = [&](const fs::path& path) {
    return changing.passes(pass::document_path(path)) + 1 >= kChangedReadsBeforeTaking;
  };
  // The files are read (maybe ahead) and saved in order; the progress changes the same way
  // whether they are read ahead or not.
  const std::size_t ahead = parts_.read_ahead;
  std::optional<ReadAhead> readers;
  if (ahead > 0) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& file : files) sizes.push_back(file.size);
    readers.emplace(
        std::move(sizes), ahead, parts_.read_ahead_bytes,
        [&](std::size_t i) -> ReadAhead::Read {
          const auto& file = files[i];
          return [this, path = file.path, folder = folder_of(file.path, folders), existing = file.existing,
                  take = take_changed(file.path)](std::stop_token token) {
            return read(path, folder, existing, token, take);
          };
        },
        stop);
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop.stop_requested()) return false;
    const auto& path = files[i].path;
    const auto name = file_name(path);
    update([&](IngestProgress& p) { p.current = name; });
    std::optional<std::string> failure;
    try {
      ReadFile file = readers ? readers->take(i)
                              : read(path, folder_of(path, folders), files[i].existing, stop, take_changed(path));
      failure = save_counted(path, name, std::move(file), changing, stop);
    } catch (const std::exception& e) {
      failure = std::string(e.what());
    }
    files[i].existing.reset();
    if (readers) readers->saved();
    parts_.store->commit_if_due();
    if (failure) update([&](IngestProgress& p) { p.failed.set(name, *failure); });
    report_lost();
    update([&](IngestProgress& p) { ++p.done; });
  }
  return !stop.stop_requested();
}

std::optional<std::string> PondIngestor::save_counted(const fs::path& path, const std::string& name, ReadFile file,
                                                      pass::ChangingFiles& changing, std::stop_token stop) {
  // Counts the passes in a row that saw the file change under its reader; a read that saw it
  // still starts the count again.
  const auto text = pass::document_path(path);
  if (file.changed_while_read) changing.set(text, changing.passes(text) + 1);
  else if (file.outcome != ReadFile::Outcome::Later && changing.counts().contains(text)) changing.set(text, 0);
  const bool taken_changed = file.changed_while_read && file.outcome != ReadFile::Outcome::Later;
  const bool writes = file.outcome != ReadFile::Outcome::Error && file.outcome != ReadFile::Outcome::Later;
  const auto before = held_->mark();
  auto failure = save(std::move(file), stop);
  if (writes && !failure) held_->wrote(name, before);
  if (taken_changed && !failure) failure = std::string(kChangedWhileRead);
  return failure;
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
