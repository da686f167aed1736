// What finding things in text costs: the rules extractor and the personal-data masker over 50 MB
// of generated business text (MB/s on one core), and 1 MB of adversarial text (long runs of
// digits, blanks, hyphens and capitalised words) against 1 MB of ordinary text.
//   build/bench/bench_findings [megabytes]   (50 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "narv/graph/ontology.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/personal_data_masker.hpp"

namespace {

using namespace narv;

// Generates business text from seeded random draws and measures the CPU time that the rules
// extractor and the personal-data masker spend on it, first as whole runs and then pattern by
// pattern. A second part gives both tools one megabyte of ordinary and one of adversarial text in
// the same shapes and prints the ratio. Generating and cutting happen before the clock starts, and
// so does building the extractor or masker. Each timing function returns seconds and adds its
// output size to a counter of the caller, which is not reset between calls.
constexpr std::size_t kPassage = 1600;  // about 400 tokens, as passages are cut
constexpr std::size_t kPage = 3000;     // a page of a document

// Counts CPU time of the calling thread only: time spent waiting or taken by other processes is
// left out, and so is work done on another thread. Only differences between two calls mean
// anything here.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The names include accented letters and an apostrophe, so the text is not plain ASCII and byte
// counts run higher than character counts.
const char* const kFirst[] = {"John", "Sarah", "Emma", "David", "Priya", "Mohammed", "Zoë", "Lucas", "Anna", "Tom"};
const char* const kLast[] = {"Smith",  "Patel", "Watson", "Nguyen", "O'Brien",
                             "García", "Khan",  "Müller", "Lee",    "Hall"};
const char* const kTitle[] = {"Dr", "Mr", "Ms", "Mrs", "Prof"};
const char* const kCompany[] = {"Acme Holdings Ltd",      "Riverside Solar Project", "Northwind Trading Co.",
                                "Royal Bank of Scotland", "Blue Harbour Estates",    "Kestrel Partners LLP",
                                "City Council",           "Greenfield University"};
const char* const kPlace[] = {"London", "Manchester", "New York", "Berlin", "Harbour Place", "Baker Street", "Leeds"};
const char* const kMonth[] = {"January", "March", "June", "Sept.", "November", "Dec"};
const char* const kWords[] = {"the",       "contract", "tenant",      "agreed",   "to",         "pay",      "rent",
                              "quarterly", "invoice",  "schedule",    "planning", "approval",   "was",      "refused",
                              "budget",    "review",   "meeting",     "project",  "delivery",   "timeline", "risk",
                              "we",        "will",     "confirm",     "with",     "board",      "minutes",  "for",
                              "supplier",  "warranty", "insurance",   "deposit",  "completion", "notice",   "of",
                              "clause",    "renewal",  "termination", "and",      "in",         "on",       "a"};

// N is deduced from the array, so a list can grow without a change here. The distribution includes
// both its ends, hence N - 1.
template <class T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&list)[N]) {
  return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Both ends can be drawn: number(rng, 0, 9) is a throw with ten outcomes.
int number(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string sentence(std::mt19937& rng) {
  std::string s;
  // Each word brings its own leading blank, so the run can follow a name directly.
  auto words = [&](int n) {
    for (int i = 0; i < n; ++i) s += std::string(" ") + pick(rng, kWords);
  };
  // Cases 0 to 4 come up one time in ten each, and the default takes the other half: a name
  // followed by 8 to 20 plain words. So about half of the sentences hold a structured detail or a
  // heading, and the rest is filler with a name.
  switch (number(rng, 0, 9)) {
    case 0:
      s = fmt::format("{} {} {} met {} in {} on {} {} {}.", pick(rng, kTitle), pick(rng, kFirst), pick(rng, kLast),
                      pick(rng, kCompany), pick(rng, kPlace), number(rng, 1, 28), pick(rng, kMonth),
                      number(rng, 1990, 2030));
      break;
    case 1:
      // The padding keeps amounts and dates well formed: 5 and 42 give £5,042, and month 3 gives
      // 03. Days stop at 28, so every month has the date.
      s = fmt::format("The invoice of £{},{:03} was paid on {:04}-{:02}-{:02}.", number(rng, 1, 99),
                      number(rng, 0, 999), number(rng, 1990, 2030), number(rng, 1, 12), number(rng, 1, 28));
      break;
    case 2:
      s = fmt::format("Please call {} on 020 {} {} or write to {}.{}@example.co.uk.", pick(rng, kFirst),
                      number(rng, 1000, 9999), number(rng, 1000, 9999), "office", number(rng, 1, 99));
      break;
    case 3:
      s = fmt::format("Send it to {} {} Road, {} NW{} {}XE.", number(rng, 1, 400), pick(rng, kLast), pick(rng, kPlace),
                      number(rng, 1, 9), number(rng, 1, 9));
      break;
    // A heading has no full stop. It starts a line only if it opens a piece or the separator
    // before it was a newline.
    case 4: s = fmt::format("## {} {}", pick(rng, kCompany), "Timeline"); break;
    default:
      s = fmt::format("{} {}", pick(rng, kFirst), pick(rng, kLast));
      words(number(rng, 8, 20));
      s += ".";
      break;
  }
  return s;
}

// Paragraphs of generated business text, cut into pieces of about `size` bytes at sentence ends.
std::vector<std::string> business_text(std::size_t total, std::size_t size, unsigned seed) {
  // A fixed seed repeats the same text from run to run of one build, which keeps timings
  // comparable. The standard leaves the distribution's algorithm and the order of the draws inside
  // one format call open, so another compiler may give other text.
  std::mt19937 rng(seed);
  std::vector<std::string> pieces;
  std::size_t made = 0;
  while (made < total) {
    std::string piece;
    // Whole sentences are added until the size is reached, so a piece runs over by up to one
    // sentence and its separator. The total overshoots too, which is why rates are worked out from
    // bytes_of() and not from the size asked for.
    while (piece.size() < size) {
      piece += sentence(rng);
      // One separator in six is a newline, the others are blanks.
      piece += number(rng, 0, 5) == 0 ? "\n" : " ";
    }
    made += piece.size();
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Long runs of what the patterns and rules look at: digits, blanks, hyphens, capitalised words.
std::string adversarial_text(std::size_t total) {
  std::string text;
  std::mt19937 rng(7);
  // Blocks are 16,000 to 24,000 bytes long, so a megabyte takes 42 to 63 of them. Each is far
  // longer than a passage or a page, so only the uncut text shows a run at full length.
  while (text.size() < total) {
    switch (number(rng, 0, 6)) {
      case 0: text += std::string(20000, '7'); break;
      case 1: text += std::string(20000, ' '); break;
      case 2: text += std::string(20000, '-'); break;
      case 3:
        for (int i = 0; i < 4000; ++i) text += "Alpha ";
        break;
      case 4:
        for (int i = 0; i < 4000; ++i) text += "1-2 ";
        break;
      case 5:
        for (int i = 0; i < 4000; ++i) text += "12 34 ";
        break;
      default:
        for (int i = 0; i < 3000; ++i) text += "1,234,";
        break;
    }
  }
  // What the patterns require somewhere after a start, so that no search gives up early.
  const std::string tail = " a@b.co 1 Ab Road 1-2-3 GB12 £1 3 May 2024 ";
  // The loop has already made at least `total` bytes, so this only shortens, and the result with
  // the tail is exactly `total` bytes. `total` must not be smaller than the tail, or the unsigned
  // subtraction wraps.
  text.resize(total - tail.size());
  return text + tail;
}

// Cuts by bytes, without regard to words or multi-byte characters. The last piece holds the
// remainder: 1,000,000 bytes give 625 passages of 1,600, or 333 pages of 3,000 and one of 1,000.
std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

std::size_t bytes_of(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

graph::Ontology general() {
  graph::Ontology o;
  for (const char* k : {"Person", "Organization", "Place", "Date", "Amount", "Topic"})
    o.entity_types.push_back({k, ""});
  return o;
}

double time_findings(const std::vector<std::string>& passages, std::size_t& entities) {
  ingest::RulesExtractor extractor;
  auto ontology = general();
  // The clock starts after the extractor and the ontology exist, but copying the passages into
  // batches falls inside the measured time.
  double start = cpu_seconds();
  for (std::size_t i = 0; i < passages.size(); i += extractor.batch_size()) {
    std::vector<std::string> batch(passages.begin() + static_cast<std::ptrdiff_t>(i),
                                   passages.begin() + static_cast<std::ptrdiff_t>(std::min(passages.size(), i + 16)));
    for (const auto& f : extractor.extract(batch, ontology)) entities += f.entities.size();
  }
  return cpu_seconds() - start;
}

double time_mask(const std::vector<std::string>& pages, bool names, std::size_t& out_bytes) {
  // The masker is built before the clock starts, so the figure covers masking alone. Adding up the
  // sizes makes use of every result.
  ingest::PersonalDataMasker masker(names);
  double start = cpu_seconds();
  for (const auto& page : pages) out_bytes += masker.mask(page).size();
  return cpu_seconds() - start;
}

// Decimal megabytes, matching the factor of 1,000,000 that main applies to its argument.
double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::size_t total = megabytes * 1'000'000;

  // Build the shared vocabulary and patterns before timing anything.
  ingest::PersonalDataMasker(true).mask("warm up John Smith 020 7946 0958");
  ingest::RulesExtractor().extract({"warm up"}, general());

  auto passages = business_text(total, kPassage, 1);
  std::size_t entities = 0;
  double t = time_findings(passages, entities);
  fmt::print("rules findings : {:7.1f} MB in {:6.2f} s = {:6.1f} MB/s  ({} passages, {} entities)\n",
             mb(bytes_of(passages)), t, mb(bytes_of(passages)) / t, passages.size(), entities);
  // Frees the passages before the pages are generated, so the two large texts are not held
  // together.
  passages.clear();

  auto pages = business_text(total, kPage, 2);
  for (bool names : {false, true}) {
    std::size_t out = 0;
    t = time_mask(pages, names, out);
    fmt::print("mask {:<10}: {:7.1f} MB in {:6.2f} s = {:6.1f} MB/s  ({} pages)\n", names ? "with names" : "details",
               mb(bytes_of(pages)), t, mb(bytes_of(pages)) / t, pages.size());
  }
  // Each pattern searches all pages by itself, which shows which one is slow. Text that two
  // patterns match is counted under both.
  for (const auto& pattern : ingest::masking::patterns()) {
    std::size_t found = 0;
    double start = cpu_seconds();
    for (const auto& page : pages) found += pattern.regex.find_all(page).size();
    t = cpu_seconds() - start;
    fmt::print("  {:<18} {:6.0f} MB/s  ({} matches)\n", pattern.kind, mb(bytes_of(pages)) / t, found);
  }
  pages.clear();

  // 1 MB of adversarial text against 1 MB of ordinary text, in the same shapes.
  const std::size_t one = 1'000'000;
  std::string ordinary;
  for (auto& p : business_text(one, kPage, 3)) ordinary += p;
  // The generator overshoots, so the text is trimmed to the same byte count as the adversarial
  // one. Without that the ratio would also reflect a difference in length.
  ordinary.resize(one);
  const std::string hostile = adversarial_text(one);
  fmt::print("1 MB, ordinary vs adversarial (CPU ms):\n");
  // Runs the same measurement on both texts and prints milliseconds and their ratio: 20 ms against
  // 50 ms shows x2.50. A value near 1 means the adversarial text costs no more per byte.
  auto row = [&](const char* what, auto&& run) {
    double a = run(ordinary), b = run(hostile);
    fmt::print("  {:<28} {:8.1f} {:8.1f}   x{:.2f}\n", what, a * 1e3, b * 1e3, b / a);
  };
  std::size_t sink = 0;
  row("findings, 1600-byte passages", [&](const std::string& s) { return time_findings(cut(s, kPassage), sink); });
  // The whole megabyte goes in as one string, so a cost that grows faster than the length shows
  // here, while the row above limits it to 1,600 bytes at a time.
  row("findings, one text", [&](const std::string& s) { return time_findings({s}, sink); });
  row("mask details, 3000-byte pages", [&](const std::string& s) { return time_mask(cut(s, kPage), false, sink); });
  row("mask with names, pages", [&](const std::string& s) { return time_mask(cut(s, kPage), true, sink); });
  row("mask with names, one text", [&](const std::string& s) { return time_mask({s}, true, sink); });
  // Making the exit status depend on the total keeps the measured results in use, so they cannot
  // be optimised away. The status is not a verdict on the figures.
  return sink == 42 ? 1 : 0;
}
