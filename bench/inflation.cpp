// Memory and pond size of one hostile or very large file read into a pond: a docx whose XML
// inflates far past its size (a zip bomb), a large HTML page, and a large plain text file. Each
// case runs the whole pass (read, cut, embed by a stand-in of the real model's 384 dimensions,
// graph by the rules, store) in a process of its own, and prints the file's size, the peak
// resident memory above what the program held before (while the file was read and saved, and
// over the whole pass), the pond's size on disk, the text stored and what the document says.
//
//   bench_inflation [--scale=F] [--case=bomb|html|text]...
// At scale 1 (the default) the docx's XML inflates to 4 GiB, the page is 200 MB and the text
// file 1 GiB; --scale=0.25 makes each a quarter of that.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "constant_embedder.hpp"
#include "memory.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace narv;
using Clock = std::chrono::steady_clock;

const char* kWords[] = {"the",     "pond",     "report", "quarterly", "results", "Alice", "Martin",
                        "signed",  "contract", "with",   "Acme",      "Limited", "on",    "March",
                        "invoice", "payment",  "due",    "meeting",   "notes"};

// A paragraph of six sentences of twelve words.
std::string paragraph(std::mt19937& random) {
  std::string out;
  for (int s = 0; s < 6; ++s) {
    for (int w = 0; w < 12; ++w) out += std::string(kWords[random() % std::size(kWords)]) + " ";
    out.back() = '.';
    out += ' ';
  }
  out.pop_back();
  return out;
}

// A docx whose word/document.xml is `bytes` long: the same paragraph again and again, which
// deflate makes about a thousand times smaller. Written by Python's zipfile a block at a time.
void write_bomb(const fs::path& file, std::uint64_t bytes) {
  const auto script = fmt::format(
      "import zipfile\n"
      "p = b'<w:p><w:r><w:t>' + b'Acme Limited signed the quarterly contract with Alice Martin. ' * 8 + "
      "b'</w:t></w:r></w:p>'\n"
      "block = p * (1048576 // len(p))\n"
      "with zipfile.ZipFile('{}', 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
      "  z.writestr('[Content_Types].xml', '<Types/>')\n"
      "  with z.open('word/document.xml', 'w', force_zip64=True) as x:\n"
      "    x.write(b'<w:document><w:body>')\n"
      "    for _ in range({}): x.write(block)\n"
      "    x.write(b'</w:body></w:document>')\n",
      file.string(), bytes >> 20);
  const auto path = file.parent_path() / "bomb.py";
  std::ofstream(path) << script;
  if (std::system(fmt::format("python3 '{}'", path.string()).c_str()) != 0) std::exit(1);
  fs::remove(path);
}

// A page of `bytes`: headings, paragraphs, lists and a table now and then, as a long manual's.
void write_html(const fs::path& file, std::uint64_t bytes) {
  std::mt19937 random(5);
  std::ofstream out(file, std::ios::binary);
  std::uint64_t written = 0;
  const auto put = [&](const std::string& s) {
    out << s;
    written += s.size();
  };
  put("<!DOCTYPE html><html><head><title>Manual</title><style>p { margin: 0 }</style></head><body>\n");
  for (std::size_t n = 0; written < bytes; ++n) {
    if (n % 40 == 0) put(fmt::format("<h2>Chapter {}</h2>\n", n / 40 + 1));
    if (n % 17 == 5) {
      put("<ul><li>" + paragraph(random) + "</li><li>" + paragraph(random) + "</li></ul>\n");
    } else if (n % 29 == 7) {
      put("<table><tr><td>Alice Martin</td><td>" + paragraph(random) + "</td></tr></table>\n");
    } else {
      put("<div class=\"section\"><p>" + paragraph(random) + " <b>Acme</b> <a href=\"#x\">Limited</a>.</p></div>\n");
    }
  }
  put("</body></html>\n");
}

// `bytes` of sentences, a line feed after every twelfth.
void write_text(const fs::path& file, std::uint64_t bytes) {
  std::mt19937 random(5);
  std::ofstream out(file, std::ios::binary);
  for (std::uint64_t written = 0, n = 0; written < bytes; ++n) {
    auto p = paragraph(random) + (n % 2 ? "\n" : " ");
    out << p;
    written += p.size();
  }
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void measure(const std::string& kind, double scale) {
  testing::TempDir dir;
  const auto folder = dir.path() / "files";
  fs::create_directories(folder);
  fs::path file;
  std::uint64_t made = 0;
  if (kind == "bomb") {
    file = folder / "bomb.docx";
    made = static_cast<std::uint64_t>(scale * 4096) << 20;
    write_bomb(file, made);
  } else if (kind == "html") {
    file = folder / "page.html";
    made = static_cast<std::uint64_t>(scale * 200e6);
    write_html(file, made);
  } else {
    file = folder / "big.txt";
    made = static_cast<std::uint64_t>(scale * 1024) << 20;
    write_text(file, made);
  }
  malloc_trim(0);
  const auto pond = dir.path() / "pond.narv";
  auto store = graph::PondStore::prepare(graph::open_connection(pond, graph::Access::ReadWrite));
  store->set_ontology(graph::Ontology::from_template("general"));
  ingest::IngestorParts parts;
  parts.store = store;
  parts.first = std::make_shared<const ingest::LocalParser>();
  parts.extractor = std::make_shared<ingest::RulesExtractor>();
  parts.embedder = std::make_shared<bench::ConstantEmbedder>();
  parts.read_ahead = 2;
  ingest::PondIngestor ingestor(std::move(parts));
  // The peak when the graph pass begins: what reading and saving the file took.
  long read_peak = 0;
  ingestor.set_listener([&](const ingest::IngestProgress& p) {
    if (p.graph_total > 0 && read_peak == 0) read_peak = bench::status_kib("VmHWM:");
  });
  bench::reset_peak();
  const long before = bench::status_kib("VmRSS:");
  const auto start = Clock::now();
  ingestor.sync({folder});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = bench::status_kib("VmHWM:");
  if (read_peak == 0) read_peak = peak;
  const auto documents = store->documents();
  std::uint64_t text = 0;
  if (!documents.empty() && documents.front().id)
    for (const auto& chunk : store->chunk_texts(*documents.front().id)) text += chunk.text.size();
  const std::string said = !ingestor.progress().failed.empty() ? "failed: " + ingestor.progress().failed.begin()->second
                           : documents.empty()                 ? "not stored"
                           : documents.front().error           ? *documents.front().error
                                                               : "stored whole";
  store.reset();
  const double mib = 1024 * 1024;
  fmt::print(
      "{:<5} {:>8.1f} MB file ({:>6.0f} MB made): {:>6.1f} s, peak {:>6.0f} MiB reading, {:>6.0f} MiB in all; "
      "pond {:>6.0f} MiB, {:>6.0f} MiB of passages; {}\n",
      kind, size_of(file) / 1e6, made / 1e6, seconds, (read_peak - before) / 1024.0, (peak - before) / 1024.0,
      (size_of(pond) + size_of(pond.string() + "-wal")) / mib, text / mib, said);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double scale = 1;
  std::vector<std::string> cases, args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--scale=")) scale = std::stod(arg.substr(8));
    else if (arg.starts_with("--case=")) cases.push_back(arg.substr(7));
    else args.push_back(arg);
  }
  if (args.size() == 2 && args[0] == "--one") {
    measure(args[1], scale);
    return 0;
  }
  if (cases.empty()) cases = {"bomb", "html", "text"};
  fmt::print("scale {}: with vectors of 384 dimensions and the rules' graph\n", scale);
  for (const auto& kind : cases)
    if (std::system(fmt::format("/proc/{}/exe --one {} --scale={}", ::getpid(), kind, scale).c_str()) != 0) return 1;
  return 0;
}
