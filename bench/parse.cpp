// Reading text PDFs locally: files per minute and pages per second over a generated corpus of
// 200 PDFs of 1 to 20 pages, on one worker and on every core; the chunker's rate on 50 MB of
// text; and the peak memory of reading and chunking one large .log file.
//
//   bench_parse [--log-mb N]   (N = 0 skips the large log; default 500)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "narv/ingest/chunker.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 200;

// The key must include its colon: stol then skips the padding after it and stops at the unit, so
// "VmRSS:    2048 kB" gives 2048. A key that no line starts with gives 0.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}
// The temporary stream is flushed and closed at the end of the statement, so the peak is already
// lowered when this returns and a later VmHWM covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

const char* kWords[] = {"the",     "pond",     "report",   "quarterly", "results", "Alice",  "Martin",
                        "signed",  "contract", "with",     "Acme",      "Limited", "on",     "March",
                        "invoice", "payment",  "due",      "meeting",   "notes",   "budget", "project",
                        "review",  "approved", "delivery", "schedule",  "of",      "and",    "for"};

std::string sentence(std::mt19937& random, int words) {
  std::string s;
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[random() % std::size(kWords)];
  }
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

// Prose with paragraphs of varied length, a few over the budget, and some non-ASCII letters.
std::string prose(std::mt19937& random, std::size_t bytes) {
  std::string text;
  // Size is checked only between paragraphs, so the result can exceed `bytes` by up to one
  // paragraph; callers that need the true size must measure it.
  while (text.size() < bytes) {
    // About one paragraph in ten draws from 1 to 40 sentences, the others from 1 to 6.
    const int sentences = 1 + static_cast<int>(random() % (random() % 10 == 0 ? 40 : 6));
    for (int s = 0; s < sentences; ++s) {
      if (s) text += ' ';
      text += sentence(random, 6 + static_cast<int>(random() % 14));
      if (random() % 7 == 0) text += " Caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D.";
    }
    text += "\n\n";
  }
  return text;
}

// A file that failed adds to `failures` but not to `pages`, while its time still counts in
// `seconds`.
struct Rate {
  double seconds;
  std::size_t pages;
  int failures;
};

// One parser serves all the workers, so its parse must allow concurrent calls.
Rate read_all(const std::vector<fs::path>& files, unsigned workers) {
  ingest::LocalParser parser;
  std::atomic<std::size_t> next{0}, pages{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      // The atomic counter hands out each index once, whatever the files' lengths. With 200 files
      // and 4 workers, each worker stops when it draws an index from 200 to 203.
      for (std::size_t i; (i = next++) < files.size();) {
        // An exception leaving a thread's function would end the whole program, so a failure is
        // counted here and only the first one's message is printed.
        try {
          pages += parser.parse(files[i]).pages.size();
        } catch (const std::exception& e) {
          if (failures++ == 0) fmt::print("  failure: {}\n", e.what());
        }
      }
    });
  // Joining comes first because the elapsed time and both totals are final only when every worker
  // has finished.
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), pages.load(), failures.load()};
}

// Rates are worked out from kFiles, so `r` must come from a run over the whole corpus: 200 files
// in 10 s are 1200 files/min, or 150 per worker with 8 workers.
void report(const char* label, const Rate& r, unsigned workers) {
  fmt::print("{:<14} {:>8.0f} files/min  {:>7.1f} pages/s  ({:.0f} files/min per worker, {} failed)\n", label,
             kFiles / r.seconds * 60, static_cast<double>(r.pages) / r.seconds, kFiles / r.seconds * 60 / workers,
             r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t log_mb = 500;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--log-mb") log_mb = std::stoul(argv[i + 1]);

  testing::TempDir dir;
  // The fixed seed repeats the same draws on each run. The PDFs and the prose share this
  // generator, so changing the corpus also changes the chunker's text.
  std::mt19937 random(12);
  std::vector<fs::path> files;
  std::size_t total_pages = 0;
  for (int f = 0; f < kFiles; ++f) {
    const int pages = 1 + static_cast<int>(random() % 20);
    std::vector<testing::PdfPage> content;
    for (int p = 0; p < pages; ++p) {
      std::string page;
      for (int line = 0; line < 40; ++line) page += sentence(random, 10) + "\n";
      content.push_back({page});
    }
    files.push_back(dir.path() / fmt::format("document {}.pdf", f));
    testing::write_text_pdf(files.back(), content);
    total_pages += static_cast<std::size_t>(pages);
  }
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed to
  // read anything and to divide by.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fmt::print("corpus: {} text PDFs, {} pages; {} cores\n", kFiles, total_pages, cores);
  read_all({files.begin(), files.begin() + 10}, 1);  // warm the page cache and the programs
  report("1 worker", read_all(files, 1), 1);
  report(fmt::format("{} workers", cores).c_str(), read_all(files, cores), cores);

  // The chunker on 50 MB of prose, one document of 50 pages.
  ingest::ParsedDocument document{"bench", {}};
  std::size_t bytes = 0;
  for (int p = 0; p < 50; ++p) {
    document.pages.push_back(prose(random, 1 << 20));
    bytes += document.pages.back().size();
  }
  ingest::Chunker chunker(400, true);
  auto start = Clock::now();
  auto passages = chunker.chunks(document);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("chunker: {:.1f} MB in {:.2f} s: {:.1f} MB/s on one core, {} passages\n", bytes / 1e6, seconds,
             bytes / 1e6 / seconds, passages.size());
  std::vector<std::thread> threads;
  start = Clock::now();
  // Every thread cuts the same whole document, so the work grows with the cores: 52 MB on 8 cores
  // is 416 MB in total. Perfect scaling would keep the rate per core equal to the single-core one.
  for (unsigned c = 0; c < cores; ++c) threads.emplace_back([&] { (void)chunker.chunks(document); });
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("chunker: {:.1f} MB/s on {} cores ({:.1f} MB/s per core)\n", bytes * cores / 1e6 / seconds, cores,
             bytes / 1e6 / seconds);
  document = {};
  passages = {};
  // No reset has happened yet, so this peak covers the program from its start, building the corpus
  // included.
  fmt::print("peak memory so far: {:.1f} MiB\n", status_kib("VmHWM:") / 1024.0);

  if (log_mb > 0) {
    auto log = dir.path() / "server.log";
    {
      // The inner block closes the stream, so the whole log is on file before its size is taken
      // and it is parsed.
      std::ofstream out(log, std::ios::binary);
      std::string line;
      std::size_t written = 0;
      for (std::size_t n = 0; written < log_mb * 1000000; ++n) {
        // The clock fields wrap but the request number does not, so no two lines are equal: n =
        // 3725 gives 12:02:05.725, worker 13, 225 ms.
        line = fmt::format("2024-03-01 12:{:02}:{:02}.{:03} INFO worker {} handled request {} in {} ms\n", n / 60 % 60,
                           n % 60, n % 1000, n % 16, n, n % 250);
        out << line;
        written += line.size();
      }
    }
    const double size_mib = static_cast<double>(fs::file_size(log)) / (1 << 20);
    // The reset must come before the read, or the higher peak of the earlier stages would be
    // reported as the log's.
    reset_peak();
    const long before = status_kib("VmRSS:");
    start = Clock::now();
    auto parsed = ingest::LocalParser().parse(log);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{:.0f} MiB .log read in {:.1f} s: peak {:.0f} MiB above the {:.0f} MiB before\n", size_mib, seconds,
               (status_kib("VmHWM:") - before) / 1024.0, before / 1024.0);
    // Only the peak is reset; `before` stays the figure from before the read, so the chunking peak
    // includes the parsed text still held in `parsed`.
    reset_peak();
    start = Clock::now();
    auto cut = chunker.chunks(parsed);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("  and chunked in {:.1f} s into {} passages: peak {:.0f} MiB above the {:.0f} MiB before\n", seconds,
               cut.size(), (status_kib("VmHWM:") - before) / 1024.0, before / 1024.0);
  }
  return 0;
}
