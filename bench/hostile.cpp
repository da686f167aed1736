// Memory and time of a local pond's pass over hostile files: the real pass (the local reader
// with its child programs, the rules extractor, the store) as make_ingestor assembles it for a
// local pond, over generated files that expand far beyond their size. Each case runs in a
// process of its own; the peak printed is that of the process and its child programs together
// (the sum of their resident memory, sampled every 5 ms), above what the process held before
// the pass, against the goal of 1.5 GB. The largest single child's own peak (ru_maxrss) is
// printed beside it. Passages are embedded by a stand-in of the real model's 384 dimensions.
//
//   bench_hostile [CASE...] [--csv-mb N] [--copies N]
// Cases: pdf-bomb (a ~630 KB PDF whose one page's text stream inflates to 100 MB), pdf-bomb-pages
// (2,000 pages sharing a stream of 1 MB of text: pdftotext's output passes the reader's cut),
// image-bomb (a ~630 KB PDF whose one page draws a 25,000 x 25,000 picture), docx-bomb (a
// ~760 KB docx whose document.xml inflates to 220 MB), csv (three files of N MB, 30 by default),
// huge-pages (three 600-byte PDFs of one 14,400 x 14,400 point blank page, read by OCR),
// many-huge-pages and many-bombs (N of those huge pages or PDF bombs, 9 by default: more heavy
// children than the child memory budget lets run at once), scanned (sixteen ordinary scanned pages: OCR's
// throughput), deep-html (400,000 nested div, 4.4 MB), blank-pages (a 1,000-page blank PDF:
// OCR's time budget of five minutes). Without a case, all but blank-pages run.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "constant_embedder.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMiB = 1.5e9 / 1048576;

// ---- resident memory of this process and its child programs ----

long rss_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// This process and every process below it, by the children lists of each thread.
long tree_rss_kib(const std::string& root) {
  long total = rss_kib(root);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + root + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string child; children >> child;) total += tree_rss_kib(child);
  }
  return total;
}

class TreeSampler {
 public:
  TreeSampler()
      : thread_([this] {
          const auto self = std::to_string(::getpid());
          while (!done_) {
            peak_ = std::max(peak_.load(), tree_rss_kib(self));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~TreeSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// ---- generated files ----

// Deflates what `produce` hands over (it returns false when done) in zlib's format, or raw for
// a zip entry; gives the compressed bytes and the CRC-32 and size of what went in.
struct Deflated {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

Deflated deflate_all(const std::function<bool(std::string&)>& produce, bool raw) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, raw ? -15 : 15, 9, Z_DEFAULT_STRATEGY);
  Deflated out;
  out.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::string piece;
  char buffer[1 << 16];
  bool more = true;
  while (more) {
    piece.clear();
    more = produce(piece);
    out.crc = static_cast<std::uint32_t>(
        crc32(out.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    out.size += piece.size();
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
      out.bytes.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// `total` bytes made of `unit` repeated, a megabyte at a time.
std::function<bool(std::string&)> repeated(const std::string& unit, std::uint64_t total) {
  auto left = std::make_shared<std::uint64_t>(total);
  return [unit, left](std::string& piece) {
    while (piece.size() < (1u << 20) && *left > 0) {
      const auto n = std::min<std::uint64_t>(unit.size(), *left);
      piece.append(unit, 0, n);
      *left -= n;
    }
    return *left > 0;
  };
}

// A PDF of these objects (numbered from 1, the catalogue first), with its cross-reference table.
void write_pdf(const fs::path& path, const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const auto xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  std::ofstream(path, std::ios::binary) << pdf;
}

std::string stream(const std::string& dictionary, const std::string& bytes) {
  return fmt::format("<< {} /Length {} >>\nstream\n", dictionary, bytes.size()) + bytes + "\nendstream";
}

// `pages` pages of `width` x `height` points, each drawing content object `content` (0: none)
// with font F1 and picture Im0 (object `picture`, 0: none) as resources.
std::vector<std::string> page_tree(int pages, int width, int height, int content, int picture) {
  const int first = 3;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", first + i);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", pages, kids)};
  std::string resources = "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
  if (picture) resources += fmt::format(" /XObject << /Im0 {} 0 R >>", picture);
  resources += " >>";
  for (int i = 0; i < pages; ++i)
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] {}{} >>", width, height,
                                  resources, content ? fmt::format(" /Contents {} 0 R", content) : ""));
  return objects;
}

// The set-up line, `unit` repeated to about `total` bytes, and the closing line, deflated.
Deflated deflate_framed(const std::string& head, const std::string& unit, std::uint64_t total, const std::string& tail,
                        bool raw) {
  bool begun = false, ended = false;
  return deflate_all(
      [&](std::string& piece) {
        if (!begun) piece = head, begun = true;
        while (piece.size() < (1u << 20) && total >= unit.size()) piece += unit, total -= unit.size();
        if (total < unit.size() && !ended) piece += tail, ended = true;
        return !ended;
      },
      raw);
}

// `pages` pages drawing one stream of `bytes` of text: lines placed down the page, again and
// again, so that none falls outside it.
void write_pdf_bomb(const fs::path& path, int pages, std::uint64_t bytes) {
  auto objects = page_tree(pages, 612, 792, pages + 3, 0);
  std::string lines;
  for (int y = 760; y > 40; y -= 12)
    lines += fmt::format("1 0 0 1 40 {} Tm (the pond holds quarterly results of Acme Limited) Tj\n", y);
  const auto content = deflate_framed("BT /F1 10 Tf\n", lines, bytes, "ET\n", false);
  objects.push_back(stream("/Filter /FlateDecode", content.bytes));
  write_pdf(path, objects);
}

// One page drawing a grey picture of side x side pixels, all black: it deflates ~1000 to 1.
void write_image_bomb(const fs::path& path, int side) {
  auto objects = page_tree(1, 612, 792, 4, 5);
  objects.push_back(stream("", "q 612 0 0 792 0 0 cm /Im0 Do Q"));
  const auto pixels = deflate_all(repeated(std::string(1 << 16, '\0'), std::uint64_t(side) * side), false);
  objects.push_back(stream(fmt::format("/Type /XObject /Subtype /Image /Width {0} /Height {0} /ColorSpace "
                                       "/DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                                       side),
                           pixels.bytes));
  write_pdf(path, objects);
}

void write_blank_pdf(const fs::path& path, int pages, int side_points) {
  write_pdf(path, page_tree(pages, side_points, side_points, 0, 0));
}

// A zip archive of deflated entries, written here: the test helper would hold the data in memory
// several times over.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, Deflated>>& entries) {
  std::string zip, directory;
  auto u16 = [](std::string& s, unsigned v) { s += char(v & 255), s += char(v >> 8 & 255); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  for (const auto& [name, data] : entries) {
    const auto offset = static_cast<std::uint32_t>(zip.size());
    auto header = [&](std::string& s, bool central) {
      u32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) u16(s, 20);
      u16(s, 20), u16(s, 0), u16(s, 8), u16(s, 0), u16(s, 0x21);
      u32(s, data.crc), u32(s, static_cast<std::uint32_t>(data.bytes.size())),
          u32(s, static_cast<std::uint32_t>(data.size));
      u16(s, static_cast<unsigned>(name.size())), u16(s, 0);
      if (central) u16(s, 0), u16(s, 0), u16(s, 0), u32(s, 0), u32(s, offset);
      s += name;
    };
    header(zip, false);
    zip += data.bytes;
    header(directory, true);
  }
  const auto at = static_cast<std::uint32_t>(zip.size());
  zip += directory;
  u32(zip, 0x06054b50), u16(zip, 0), u16(zip, 0), u16(zip, static_cast<unsigned>(entries.size())),
      u16(zip, static_cast<unsigned>(entries.size()));
  u32(zip, static_cast<std::uint32_t>(directory.size())), u32(zip, at), u16(zip, 0);
  std::ofstream(path, std::ios::binary) << zip;
}

void write_docx_bomb(const fs::path& path) {
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )"
                           R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  const std::string paragraph = "<w:p><w:r><w:t>the pond holds quarterly results of Acme Limited</w:t></w:r></w:p>";
  auto document = deflate_framed(head, paragraph, 220'000'000, "</w:body></w:document>", true);
  auto types = deflate_all(repeated("<Types/>", 8), true);
  write_zip(path, {{"[Content_Types].xml", std::move(types)}, {"word/document.xml", std::move(document)}});
}

void write_csv(const fs::path& path, std::uint64_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  const char* names[] = {"Alice Martin", "Acme Limited", "Bob Stone", "Harbour Survey", "Carol Reed"};
  const char* cities[] = {"Leeds", "Lyon", "Porto", "Ghent", "Turin"};
  std::ofstream out(path, std::ios::binary);
  out << "id,name,city,amount,date\n";
  std::uint64_t written = 0;
  for (int id = 0; written < bytes; ++id) {
    auto row = fmt::format("{},{},{},{}.{:02},2024-{:02}-{:02}\n", id, names[random() % 5], cities[random() % 5],
                           random() % 100000, random() % 100, 1 + random() % 12, 1 + random() % 28);
    written += row.size();
    out << row;
  }
}

void write_deep_html(const fs::path& path, int depth) {
  std::string html = "<html><body>";
  for (int i = 0; i < depth; ++i) html += "<div>";
  html += "the pond holds quarterly results";
  for (int i = 0; i < depth; ++i) html += "</div>";
  html += "</body></html>";
  std::ofstream(path, std::ios::binary) << html;
}

// ---- the cases ----

struct Options {
  std::uint64_t csv_mb = 30;
  int copies = 9;
};

// The text of a PDF bomb's one page: far more than pdftotext can gather under its memory limit.
constexpr std::uint64_t kBombText = 100'000'000;

struct Case {
  std::string what;
  std::function<void(const fs::path& folder, const Options& options)> write;
};

std::map<std::string, Case> cases() {
  return {
      {"pdf-bomb",
       {"one page whose text stream inflates to 100 MB",
        [](const fs::path& f, const Options&) { write_pdf_bomb(f / "bomb.pdf", 1, kBombText); }}},
      {"pdf-bomb-pages",
       {"2,000 pages sharing a stream of 1 MB of text",
        [](const fs::path& f, const Options&) { write_pdf_bomb(f / "bomb.pdf", 2000, 1'000'000); }}},
      {"image-bomb",
       {"one PDF of a 25,000 x 25,000 picture",
        [](const fs::path& f, const Options&) { write_image_bomb(f / "image.pdf", 25000); }}},
      {"docx-bomb", {"one docx bomb", [](const fs::path& f, const Options&) { write_docx_bomb(f / "bomb.docx"); }}},
      {"csv",
       {"three CSV files",
        [](const fs::path& f, const Options& o) {
          for (unsigned i = 0; i < 3; ++i) write_csv(f / fmt::format("table{}.csv", i), o.csv_mb * 1000000, i);
        }}},
      {"huge-pages",
       {"three PDFs of one huge blank page",
        [](const fs::path& f, const Options&) {
          for (int i = 0; i < 3; ++i) write_blank_pdf(f / fmt::format("huge{}.pdf", i), 1, 14400);
        }}},
      {"many-huge-pages",
       {"PDFs of one huge blank page, N at once",
        [](const fs::path& f, const Options& o) {
          for (int i = 0; i < o.copies; ++i) write_blank_pdf(f / fmt::format("huge{}.pdf", i), 1, 14400);
        }}},
      {"many-bombs",
       {"PDF bombs, N at once",
        [](const fs::path& f, const Options& o) {
          write_pdf_bomb(f / "bomb0.pdf", 1, kBombText);
          for (int i = 1; i < o.copies; ++i) fs::copy_file(f / "bomb0.pdf", f / fmt::format("bomb{}.pdf", i));
        }}},
      {"scanned",
       {"sixteen ordinary scanned pages",
        [](const fs::path& f, const Options&) {
          testing::write_scanned_pdf(f / "scan00.pdf", "The harbour survey was signed by Alice Martin in March");
          for (int i = 1; i < 16; ++i) fs::copy_file(f / "scan00.pdf", f / fmt::format("scan{:02}.pdf", i));
        }}},
      {"deep-html",
       {"400,000 nested div", [](const fs::path& f, const Options&) { write_deep_html(f / "deep.html", 400000); }}},
      {"blank-pages",
       {"a 1,000-page blank PDF",
        [](const fs::path& f, const Options&) { write_blank_pdf(f / "blank.pdf", 1000, 612); }}},
  };
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) total += e.is_regular_file() ? e.file_size() : 0;
  return total;
}

void measure(const std::string& name, const Options& options) {
  const auto all = cases();
  const auto& c = all.at(name);
  testing::TempDir dir;
  const auto folder = dir.path() / "files";
  fs::create_directories(folder);
  c.write(folder, options);
  const auto bytes = folder_bytes(folder);
  auto store = graph::PondStore::prepare(graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  auto pond = graph::PondInfo::make("hostile", {folder}, graph::PondMode::Local, "general");
  auto ingestor = ingest::make_ingestor(pond, store, nullptr, std::make_shared<bench::ConstantEmbedder>());

  const auto self = std::to_string(::getpid());
  const long before = tree_rss_kib(self);
  TreeSampler sampler;
  const auto start = Clock::now();
  ingestor->sync({folder});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double peak = (sampler.stop() - before) / 1024.0;
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto progress = ingestor->progress();
  std::string failed;
  for (const auto& [file, reason] : progress.failed) failed += fmt::format("; {}: {:.100}", file, reason);
  fmt::print(
      "{:<16} {} ({:.2f} MB{}): {:.1f} s, peak {:.0f} MiB above the {:.0f} MiB before = {:.0f}% of the "
      "1.5 GB goal ({}); largest child {:.0f} MiB; {} read{}\n",
      name, c.what, bytes / 1e6,
      name == "csv"              ? fmt::format(", {} MB each", options.csv_mb)
      : name.starts_with("many") ? fmt::format(", N = {}", options.copies)
                                 : "",
      seconds, peak, before / 1024.0, peak / kGoalMiB * 100, peak <= kGoalMiB ? "within" : "ABOVE",
      children.ru_maxrss / 1024.0, progress.done, failed);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  std::vector<std::string> chosen;
  bool one = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--csv-mb" && i + 1 < argc) options.csv_mb = std::stoul(argv[++i]);
    else if (arg == "--copies" && i + 1 < argc) options.copies = std::stoi(argv[++i]);
    else if (arg == "--one") one = true;
    else chosen.push_back(arg);
  }
  const auto all = cases();
  if (one && chosen.size() == 1) {
    measure(chosen.front(), options);
    return 0;
  }
  if (chosen.empty())
    for (const auto& [name, c] : all)
      if (name != "blank-pages") chosen.push_back(name);
  for (const auto& name : chosen) {
    if (!all.count(name)) {
      std::fprintf(stderr, "no case %s\n", name.c_str());
      return 2;
    }
    if (std::system(fmt::format("/proc/{}/exe --one {} --csv-mb {} --copies {}", ::getpid(), name, options.csv_mb,
                                options.copies)
                        .c_str()) != 0)
      return 1;
  }
  return 0;
}
