// Filling a local pond: a generated corpus of mixed files (md, txt, csv, json, html, docx, odt
// and text PDFs) read by the local reader with the rules extractor, first without the embedding
// model and then with it (the generated model of bench_embed's shape, when the build has it);
// the embedder alone on the same passages; text PDFs alone; peak memory; bytes written against
// the pond file's final size; and a pass over 10,000 unchanged files.
//
// usage: bench_ingest [FILES] [UNCHANGED] [MODEL_FOLDERS]   (default: 2000 10000 10)
// The corpus lies in 40 folders; the pass with the model reads the first MODEL_FOLDERS of them
// (a quarter by default: a model of the real shape needs minutes for the whole corpus), and the
// embedder alone is timed on the same passages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "document_files.hpp"
#include "memory.hpp"
#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/temp_dir.hpp"
#include "sqlite_writes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using bench::reset_peak;
using bench::status_kib;

// Bytes this process has caused to be written to storage (pages it dirtied), and those it
// spared the storage by truncating them before they were written back (a log emptied).
struct Written {
  // Both counts run from the start of the process, so a single reading says little; run_pass takes
  // one before and one after and keeps the difference.
  long long bytes = 0, cancelled = 0;
};

// Reads the kernel's "name: value" lines. If the file can't be opened the loop never runs and both
// counts stay 0.
Written written_bytes() {
  Written w;
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    // The match must be at position 0, since "write_bytes:" also occurs inside
    // "cancelled_write_bytes:". The 12 here and the 22 below are the lengths of the two prefixes,
    // and stoll skips the space that follows.
    if (line.rfind("write_bytes:", 0) == 0) w.bytes = std::stoll(line.substr(12));
    if (line.rfind("cancelled_write_bytes:", 0) == 0) w.cancelled = std::stoll(line.substr(22));
  }
  return w;
}

const char* kWords[] = {"the",      "pond",    "report",   "quarterly", "results", "Alice",  "Martin",   "signed",
                        "contract", "with",    "Acme",     "Limited",   "on",      "March",  "invoice",  "payment",
                        "due",      "meeting", "notes",    "budget",    "project", "review", "approved", "delivery",
                        "schedule", "of",      "and",      "for",       "London",  "Dana",   "Reyes",    "agreement",
                        "harbour",  "survey",  "customer", "account"};

// Needs at least one word, because the first letter is raised in place; the caller passes 6 to 19.
std::string sentence(std::mt19937& random, int words) {
  std::string s;
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[random() % std::size(kWords)];
  }
  // toupper is defined only for values of unsigned char (and EOF), hence the inner cast.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

// Adds whole paragraphs until the target is reached, so the result can pass `bytes` by up to one
// paragraph. A target of 0 gives no paragraphs.
std::vector<std::string> paragraphs(std::mt19937& random, std::size_t bytes) {
  std::vector<std::string> out;
  std::size_t size = 0;
  while (size < bytes) {
    std::string p;
    const int sentences = 1 + static_cast<int>(random() % 6);
    for (int s = 0; s < sentences; ++s) p += (s ? " " : "") + sentence(random, 6 + static_cast<int>(random() % 14));
    // Two bytes more than the text are counted for each paragraph, as for a break between
    // paragraphs.
    size += p.size() + 2;
    out.push_back(std::move(p));
  }
  return out;
}

// One file of the kind, of about `bytes` bytes of text.
void write_file(const fs::path& path, const std::string& kind, std::mt19937& random, std::size_t bytes) {
  bench::write_document(path, kind, paragraphs(random, bytes));
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// SQLite in write-ahead mode keeps recent pages in the -wal file beside the database, so the main
// file alone can understate an open pond. A side file that doesn't exist sets the error code and
// adds nothing.
std::uint64_t pond_bytes(const fs::path& pond) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code error;
    auto size = fs::file_size(pond.string() + suffix, error);
    if (!error) total += size;
  }
  return total;
}

// The written, cancelled and sqlite figures are differences over the pass, while peak_mib is the
// resident memory of the whole process, including what it held before the pass.
struct PassFigures {
  double seconds = 0;
  std::size_t files = 0;
  std::size_t passages = 0;
  std::size_t failed = 0;
  long long written = 0;
  long long cancelled = 0;
  bench::SqliteWrites::Figures sqlite;
  std::uint64_t final_size = 0;
  double peak_mib = 0;
};

// Loads the text of each stored document just to count its passages, so run_pass calls it after
// the clock and the write counters have been read.
std::size_t passage_count(graph::PondStore& store) {
  std::size_t n = 0;
  for (const auto& d : store.documents())
    if (d.id) n += store.chunk_texts(*d.id).size();
  return n;
}

// Builds a new pond at `pond` from `folders`; a null embedder means a pass without vectors. The
// finished pond stays on disk after the return, and main reads passages back from it.
PassFigures run_pass(const fs::path& pond, const std::vector<fs::path>& folders,
                     std::shared_ptr<embed::Embedder> embedder) {
  // All passes in main share one path, so the last pond has to go first, or its documents would
  // still be there. When there is no file, as on the first pass, remove just returns false.
  fs::remove(pond);
  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  ingest::IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<const ingest::LocalParser>();
  parts.embedder = std::move(embedder);
  parts.extractor = std::make_shared<ingest::RulesExtractor>();
  parts.read_ahead = runtime::usable_cores();
  ingest::PondIngestor ingestor(std::move(parts));
  // The baselines are taken after the pond, its ontology and the ingestor are set up, so that work
  // isn't charged to the pass. The clock starts last and is read first afterwards, which keeps the
  // reading of counters out of the time.
  reset_peak();
  const auto written = written_bytes();
  const auto sqlite = bench::SqliteWrites::now();
  const auto start = Clock::now();
  ingestor.sync(folders);
  PassFigures f;
  f.seconds = seconds_since(start);
  f.sqlite = bench::SqliteWrites::since(sqlite);
  const auto after = written_bytes();
  f.written = after.bytes - written.bytes;
  f.cancelled = after.cancelled - written.cancelled;
  // The kernel gives this mark in KiB. It covers this pass alone only because reset_peak ran just
  // before it.
  f.peak_mib = status_kib("VmHWM:") / 1024.0;
  f.files = ingestor.progress().total;
  f.failed = ingestor.progress().failed.size();
  f.passages = passage_count(*store);
  // Measured while the store is still open, so a log not yet folded into the main file is counted
  // too.
  f.final_size = pond_bytes(pond);
  return f;
}

void print(const char* what, const PassFigures& f) {
  fmt::print("{}: {} files in {:.1f} s = {:.0f} files/min, {} passages = {:.0f} passages/s, {} failed\n", what, f.files,
             f.seconds, f.files / f.seconds * 60, f.passages, f.passages / f.seconds, f.failed);
  // The ratio shows how often the same data was rewritten: 300 MB written for a pond of 100 MB
  // prints 3.00. An empty pond prints 0 instead of dividing by zero.
  fmt::print("  peak memory {:.0f} MiB; bytes written {:.1f} MB = {:.2f} x the final pond size ({:.1f} MB)\n",
             f.peak_mib, f.written / 1e6, f.final_size ? double(f.written) / double(f.final_size) : 0.0,
             f.final_size / 1e6);
  using W = bench::SqliteWrites;
  fmt::print(
      "  of which truncated before reaching the disk {:.1f} MB; SQLite wrote {:.1f} MB to the file, {:.1f} MB to "
      "the log, {:.1f} MB to journals and temporary files ({} syncs of the file, {} of the log)\n",
      f.cancelled / 1e6, f.sqlite.bytes[W::Database] / 1e6, f.sqlite.bytes[W::Log] / 1e6,
      (f.sqlite.bytes[W::Journal] + f.sqlite.bytes[W::Other]) / 1e6, f.sqlite.syncs[W::Database],
      f.sqlite.syncs[W::Log]);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int unchanged = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int model_folders = argc > 3 ? std::atoi(argv[3]) : 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Installed before the first pond is opened, so the counters are in place for each pass that
  // takes differences from them.
  bench::SqliteWrites::install();
  testing::TempDir dir;
  const auto corpus = dir.path() / "corpus";
  const auto pdfs = dir.path() / "pdfs";
  // The fixed seed makes the corpus repeatable for the same arguments. The PDFs below draw from
  // the same generator after the corpus, so another file count changes their text as well.
  std::mt19937 random(11);
  const char* kinds[] = {"md", "txt", "csv", "json", "html", "docx", "odt", "pdf"};
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string kind = kinds[i % std::size(kinds)];
    // 40 is a multiple of the 8 kinds, so each folder holds one kind: f00 and f08 only md, f03
    // only json. The first 10 folders thus hold md and txt twice and the other kinds once.
    const auto folder = corpus / fmt::format("f{:02}", i % 40);
    fs::create_directories(folder);
    // Sizes from 2 KB to about 60 KB, 25 KB on average.
    write_file(folder / fmt::format("doc{:05}.{}", i, kind), kind, random, 2000 + random() % 46000);
  }
  fs::create_directories(pdfs);
  for (int i = 0; i < 200; ++i) write_file(pdfs / fmt::format("p{:04}.pdf", i), "pdf", random, 4000 + random() % 20000);
  fmt::print("corpus: {} files, {:.1f} MB, made in {:.0f} s; {} usable cores\n", count, folder_bytes(corpus) / 1e6,
             seconds_since(start), runtime::usable_cores());

  auto pond = dir.path() / "pond.narv";
  auto pdf_only = run_pass(pond, {pdfs}, nullptr);
  fmt::print("text PDFs alone: {:.0f} PDFs/min ({} in {:.1f} s)\n", pdf_only.files / pdf_only.seconds * 60,
             pdf_only.files, pdf_only.seconds);

  auto without = run_pass(pond, {corpus}, nullptr);
  print("without the model", without);

#ifdef NARV_BENCH_MODEL_DIR
  const fs::path generated = NARV_BENCH_MODEL_DIR;
  const auto models = dir.path() / "models";
  // The folder object gives the place under `models` where the embedder, built on the same root,
  // looks for its files. Links spare a copy of the model.
  embed::ModelFolder folder(models);
  fs::create_directories(folder.path());
  for (const auto& f : embed::model::files)
    fs::create_symlink(generated / std::string(f.name), folder.path() / std::string(f.name));
  auto embedder = std::make_shared<embed::LocalEmbedder>(models);
  // One call before any timing, so that work done on first use doesn't count against the rates
  // below.
  embedder->embed_documents({"warm up"});

  std::vector<fs::path> some;
  for (int i = 0; i < std::min(model_folders, 40); ++i) some.push_back(corpus / fmt::format("f{:02}", i));
  // Gives the figure to set beside the pass with the model, and leaves a pond of just these
  // folders, from which the next block takes its texts. It must therefore stay between the
  // whole-corpus pass and that block.
  auto few = run_pass(pond, some, nullptr);
  print(fmt::format("the first {} folders without the model", some.size()).c_str(), few);

  // The embedder alone on the passages of those files, in the backfill's batches of 64.
  std::vector<std::string> texts;
  {
    // The inner scope closes this store before the next run_pass deletes the file.
    auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
    for (const auto& d : store->documents())
      if (d.id)
        for (auto& c : store->chunk_texts(*d.id)) texts.push_back(std::move(c.text));
  }
  start = Clock::now();
  // The end of the last batch is clamped: 150 texts go as 0 to 64, 64 to 128 and 128 to 150.
  for (std::size_t i = 0; i < texts.size(); i += 64)
    embedder->embed_documents(
        std::vector<std::string>(texts.begin() + i, texts.begin() + std::min(texts.size(), i + 64)));
  const double alone = texts.size() / seconds_since(start);
  fmt::print("embedder alone: {:.0f} passages/s over {} passages\n", alone, texts.size());

  auto with = run_pass(pond, some, embedder);
  print(fmt::format("the first {} folders with the model", some.size()).c_str(), with);
  // Near 1, reading and storing add little to the embedding; 90 passages/s against 120 alone
  // prints 0.75.
  fmt::print("with the model / embedder alone: {:.2f}\n", with.passages / with.seconds / alone);
#else
  fmt::print("with the model: not measured (this build has no benchmark model)\n");
#endif

  // Unchanged files: the second pass reads only metadata.
  const auto many = dir.path() / "many";
  for (int i = 0; i < unchanged; ++i) {
    const auto folder = many / fmt::format("d{:03}", i % 100);
    // The first 100 values of i already name every folder, so later files need no check.
    if (i < 100) fs::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the sync.
    std::ofstream(folder / fmt::format("n{:05}.txt", i)) << "note " << i << " about the harbour survey\n";
  }
  auto store = graph::PondStore::prepare(graph::open_connection(dir.path() / "many.narv", graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  ingest::IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<const ingest::LocalParser>();
  parts.extractor = std::make_shared<ingest::RulesExtractor>();
  parts.read_ahead = runtime::usable_cores();
  ingest::PondIngestor ingestor(std::move(parts));
  start = Clock::now();
  ingestor.sync({many});
  fmt::print("first pass over {} small files: {:.1f} s\n", unchanged, seconds_since(start));
  start = Clock::now();
  // Uses the same store and ingestor as the first pass, since files can only count as unchanged
  // against what that pass recorded; a new pond would have them all read again.
  ingestor.sync({many});
  fmt::print("no-change pass over {} files: {:.3f} s ({} read)\n", unchanged, seconds_since(start),
             ingestor.progress().total);
  return 0;
}
