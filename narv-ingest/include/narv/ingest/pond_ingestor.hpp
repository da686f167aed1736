#pragma once
// One pond's ingestion engine: a pass brings the pond's database into line with the files in
// its folders (listing, change detection by size and modification time, reading each new or
// changed file), then gives vectors to passages that have none and builds the entity graph of
// new and changed documents. It also searches the pond.
//
// Every operation blocks the calling task (they run as runtime tasks) and never fails: what goes
// wrong with one file or one document is recorded in the progress, and failures of auxiliary
// store and service steps are dropped. A stop request ends a pass between two files; the pass
// then leaves the backfill and the graph to the next one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "narv/embed/embedder.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/chunker.hpp"
#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/ingest_progress.hpp"
#include "narv/ingest/personal_data_masker.hpp"
#include "narv/ingest/summariser.hpp"

namespace narv::core {
class NarvService;
}
namespace narv::graph {
struct PondInfo;
}

namespace narv::ingest {

// The SHA-256 of a regular file's bytes as 64 lower-case hexadecimal digits, read through a
// 1 MiB buffer. A sparse file (one with holes, which read as zeros nobody wrote) gives the
// SHA-256 of its stretches of data and where they lie instead, its holes never read. Throws
// std::system_error when the file cannot be opened (as platform::files::open_regular) or read.
std::string hash_file(const std::filesystem::path& path);

inline constexpr std::uint64_t kReadAheadBytes = 128ull << 20;

// What makes up one pond's ingestor.
struct IngestorParts {
  Chunker chunker{400, true};
  std::shared_ptr<graph::PondStore> store;
  // Every read goes through a CombinedParser over the two, the first tried first.
  std::shared_ptr<const DocumentParser> first;
  std::shared_ptr<const DocumentParser> second;
  std::shared_ptr<embed::Embedder> embedder;
  std::shared_ptr<Summariser> summariser;
  std::shared_ptr<GraphExtractor> extractor;
  std::optional<PersonalDataMasker> masker;
  // How many files may be read (hashed, parsed, masked, cut, embedded) ahead of the one being
  // saved, on the runtime's task pool. 0 reads one file at a time. Whatever the number, files
  // are saved one by one in the sorted order and the progress changes exactly as with 0;
  // service readers keep it 0, so that a pond sends one request at a time.
  std::size_t read_ahead = 0;
  // How many bytes of files may be read ahead at once, counting the one being saved: a file
  // whose size would pass it waits until those before it are saved. The next file is always
  // read, however large. A file's reading holds a few times its size: large files read at once
  // would multiply the peak.
  std::uint64_t read_ahead_bytes = kReadAheadBytes;
  // How many batches of passages the graph extractor may work on at once, on the runtime's CPU
  // pool, ahead of the one whose findings are being stored. 0 finds them on the pass's thread,
  // a batch at a time. Whatever the number, findings are stored batch by batch in the
  // passages' order; service extractors keep it 0, so that a pond sends one request at a time.
  std::size_t extract_ahead = 0;
  // How much text one file may give: past it the document keeps its beginning, and its note
  // says where it was cut.
  TextBound text_bound;
};

// One read file, ready to be saved (or the reason it will not be).
struct ReadFile;

namespace pass {
class HeldWrites;
struct Plan;
struct PlannedRead;
class ChangingFiles;
}  // namespace pass

class PondIngestor {
 public:
  using Listener = std::function<void(const IngestProgress&)>;

  explicit PondIngestor(IngestorParts parts);
  ~PondIngestor();
  PondIngestor(const PondIngestor&) = delete;
  PondIngestor& operator=(const PondIngestor&) = delete;

  // Sets the extractor of the graph pass, replacing any earlier one.
  PondIngestor& with_graph(std::shared_ptr<GraphExtractor> extractor);

  // One pass over the pond's folders, in their stored order. Returns at once, doing nothing,
  // while another pass runs.
  void sync(const std::vector<std::filesystem::path>& folders, std::stop_token stop = {});

  // A file of the pond's folders with the size and modification time the walk saw, measured
  // through its folder's descriptor: a path longer than the system takes by name is measured too.
  struct ListedFile {
    std::filesystem::path path;
    std::int64_t size = 0;
    std::optional<graph::DbDate> modified;
  };
  // The readable files under the folders: no dot files, nothing under dot folders, no symbolic
  // links below a folder; sorted component by component, each path once. The folders below
  // them that are there but can't be listed go into `unreadable`, in the same order.
  std::vector<ListedFile> files(const std::vector<std::filesystem::path>& folders,
                                std::vector<std::filesystem::path>* unreadable = nullptr) const;

  // Reads one file into the pond. Gives the failure text for the pass's progress, or none.
  // `path` lies below `folder`; nothing is read through a link below `folder`, and anything
  // but a regular file there is refused ("Not a regular file").
  std::optional<std::string> ingest(const std::filesystem::path& path, const std::filesystem::path& folder,
                                    const std::optional<graph::PondDocument>& existing, std::stop_token stop = {});

  // Gives a vector to every stored passage without one, 64 at a time, until none is left or a
  // step fails.
  void embed_missing(std::stop_token stop = {});
  // Words through the full-text index and, with an embedder, meaning through the query's vector.
  // Empty for a blank query and when the store fails.
  std::vector<graph::SearchHit> search(std::string_view query, std::size_t limit, std::stop_token stop = {});
  // Sends the passages of documents that need the graph through the extractor and stores what
  // it finds; rebuilds the whole graph when the extractor changed.
  void build_graph(std::stop_token stop = {});

  // Applies one change to the progress, then tells the listener (with a copy). The two locks are
  // never held together.
  void update(const std::function<void(IngestProgress&)>& change);
  // Replaces the listener (none removes it). It runs on the pass's task under the listener
  // lock: it must return quickly and must not set a listener itself.
  void set_listener(Listener listener);
  IngestProgress progress() const;
  bool is_running() const { return running_.load(); }

  const std::shared_ptr<graph::PondStore>& store() const { return parts_.store; }
  const std::shared_ptr<embed::Embedder>& embedder() const { return parts_.embedder; }

 private:
  // A pass's steps, in the order pass() takes them. Each store step is best effort: what fails
  // is left for the next pass.
  void pass(const std::vector<std::filesystem::path>& folders, std::stop_token stop);
  // A pond embedded by another embedder loses its vectors, for the backfill to give them anew.
  void forget_vectors_of_another_embedder();
  // The stored documents; none when the store fails.
  std::vector<graph::PondDocument> stored_documents();
  // Removes the documents whose file is gone and forgets the changing counts of unlisted files.
  void tidy_before_reading(const pass::Plan& plan, pass::ChangingFiles& changing);
  // Starts the progress anew: the files to read and the folders that could not be read.
  void start_progress(const pass::Plan& plan, const std::vector<std::filesystem::path>& unreadable);
  // Reads the planned files in order (ahead on the task pool as the parts allow) and saves each,
  // telling the progress; false when stopped before the last.
  bool read_and_save(std::vector<pass::PlannedRead>& files, const std::vector<std::filesystem::path>& folders,
                     pass::ChangingFiles& changing, std::stop_token stop);
  // Saves one read file, counting whether it changed under its reader; gives the failure text.
  std::optional<std::string> save_counted(const std::filesystem::path& path, const std::string& name, ReadFile file,
                                          pass::ChangingFiles& changing, std::stop_token stop);
  // The part of reading a file that writes nothing: metadata, digest, text, masking, passages
  // and their vectors. Safe to run on several files at once.
  // `take_changed` stores a file that changes while it is read as it was read, instead of
  // leaving it for the next pass.
  ReadFile read(const std::filesystem::path& path, const std::filesystem::path& folder,
                const std::optional<graph::PondDocument>& existing, std::stop_token stop, bool take_changed) const;
  // The part that waits on the summariser and writes the store; in file order.
  std::optional<std::string> save(ReadFile file, std::stop_token stop);
  // Fails, in the progress, the files and documents whose writes a failed commit lost.
  void report_lost();

  IngestorParts parts_;
  mutable std::mutex progress_lock_;
  IngestProgress progress_;
  mutable std::mutex listener_lock_;
  std::shared_ptr<const Listener> listener_;
  std::atomic<bool> running_{false};
  // The writes of the running pass that wait for their commit; only the pass's task touches it.
  std::unique_ptr<pass::HeldWrites> held_;
};

// What the progress says of a file that changed during every read of several passes in a row
// and was stored as it was read the last time.
inline constexpr std::string_view kChangedWhileRead = "changed while it was read";
// How many passes in a row must find a file changing before it is stored as it was read.
inline constexpr int kChangedReadsBeforeTaking = 3;

// The ingestor of a pond as the pond manager assembles it, by the pond's mode: a local pond
// reads with the local reader alone, has no summariser and finds entities by the rules; a
// service-enhanced one reads through the service first (the local reader as fallback), and
// summarises and finds entities through the service. Both mask personal data as the pond asks
// and embed with the shared embedder. Local ponds read ahead on every core.
std::shared_ptr<PondIngestor> make_ingestor(const graph::PondInfo& pond, std::shared_ptr<graph::PondStore> store,
                                            std::shared_ptr<core::NarvService> service,
                                            std::shared_ptr<embed::Embedder> embedder);

namespace pass {

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The text a document is known by: a path that is valid UTF-8 as it is (so stored documents
// keep their identity); in any other, each byte of an ill-formed sequence as the private-use
// character U+10FF00 plus the byte, so two names that differ only there stay two documents.
// The characters the escape uses (U+10FF80 to U+10FFFF) are escaped byte by byte wherever they
// stand, so the text is one name's alone.
std::string document_path(const std::filesystem::path& path);
// Component by component, each by its bytes; a component that is a prefix of another first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` lies under `folder` (or is it), comparing whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);
// Whether two modification times are the same for change detection: under 10 whole
// milliseconds apart, either way.
bool same_time(const graph::DbDate& a, const graph::DbDate& b);

}  // namespace pass

}  // namespace narv::ingest
