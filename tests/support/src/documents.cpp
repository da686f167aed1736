/*
 * Makes PDF, PNG and ZIP files on disk for tests. PDFs are assembled as text: callers build a list
 * of object bodies, and write_pdf numbers them by position, so references such as "4 0 R" inside a
 * body must agree with its place in the list. Pictures come from the same path, since render
 * writes a one-page PDF and has pdftoppm turn it into pixels. ZIP files are described as JSON and
 * written by an embedded Python script. The external programs go through run_or_throw, which turns
 * a missing program or a failed run into an exception.
 */
#include "narv/testing/documents.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "narv/platform/files.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::testing {
namespace fs = std::filesystem;

namespace {

// The zip writer: stored, deflate and zstd entries, traditional encryption, and headers that lie.
constexpr const char* kZipWriter = R"PY(
import json, struct, sys, zlib, os
spec = json.load(sys.stdin)

def crc_byte(crc, b):
    return zlib.crc32(bytes([b]), crc ^ 0xffffffff) ^ 0xffffffff

def encrypt(data, crc, password=b"secret"):
    keys = [0x12345678, 0x23456789, 0x34567890]
    def update(b):
        keys[0] = crc_byte(keys[0], b)
        keys[1] = ((keys[1] + (keys[0] & 0xff)) * 134775813 + 1) & 0xffffffff
        keys[2] = crc_byte(keys[2], keys[1] >> 24)
    for b in password:
        update(b)
    out = bytearray()
    for b in os.urandom(11) + bytes([crc >> 24]) + data:
        t = (keys[2] | 2) & 0xffff
        out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xff))
        update(b)
    return bytes(out)

body, central = bytearray(), bytearray()
for e in spec["entries"]:
    data = e["data"].encode("utf-8", "surrogateescape") if "hex" not in e else bytes.fromhex(e["hex"])
    crc = zlib.crc32(data)
    if e.get("wrong_crc"):
        crc ^= 0x5a5a5a5a
    method = {"stored": 0, "deflate": 8, "zstd": 93}[e["method"]]
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(data) + c.flush()
    elif method == 93:
        import zstandard
        packed = zstandard.ZstdCompressor().compress(data)
    else:
        packed = data
    flags = 0x800
    if e.get("encrypted"):
        packed = encrypt(packed, crc)
        flags |= 1
    size = len(data) if e.get("declared_size", -1) < 0 else e["declared_size"]
    name = e["name"].encode()
    version = 63 if method == 93 else 20
    offset = len(body)
    body += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, flags, method, 0, 0x21, crc, len(packed), size, len(name), 0)
    body += name + packed
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, version, version, flags, method, 0, 0x21, crc,
                           len(packed), size, len(name), 0, 0, 0, 0, 0, offset) + name
count = len(spec["entries"])
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(central), len(body), 0)
with open(spec["path"], "wb") as f:
    f.write(body + central + end)
)PY";

// Success is judged by exit status alone, and the program's error output becomes part of the
// exception text. The time limit keeps a stuck program from hanging the test run.
void run_or_throw(const std::string& program, const std::vector<std::string>& args, const std::string& input = {}) {
  auto found = process::find_program(program);
  if (!found) throw std::runtime_error(program + " is not installed");
  process::Options options;
  options.time_limit = kWaitLimit;
  // Empty input leaves the option unset, which is how pdftoppm is run; only the ZIP script is
  // given text on its standard input.
  if (!input.empty()) options.input = input;
  auto out = process::run(*found, args, options);
  if (out.exit_status != 0) throw std::runtime_error(program + " failed: " + out.err);
}

// Brackets and backslashes delimit or escape PDF string literals, so they get a backslash in
// front: f(x) becomes f\(x\). Without it an unbalanced bracket would end the string in the wrong
// place.
std::string escape_pdf_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Writes objects 1..n (given in order) with a correct cross-reference table.
void write_pdf(const fs::path& path, const std::vector<std::string>& objects) {
  // Four bytes above 127 in a comment near the top tell tools that the file is binary and must not
  // have its line ends converted.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of its
    // number. objects[0] becomes object 1.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const auto xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list with generation 65535.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, as readers find entry n by multiplication: 10
    // digits, a space, 5 digits, a space, the letter, a space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // The root is fixed as object 1, so callers must put the catalog first in the list.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pdf;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// /Length counts only the data, not the newlines that set it apart from the stream keywords.
std::string stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// The operators that draw a page's text.
std::string text_operators(const PdfPage& page) {
  std::ostringstream content;
  // Text mode 3 draws nothing yet leaves the text extractable, while 0 fills the letters. The
  // leading is the font size plus 4, and T* moves down by it. At size 12, "a" and "b" on two lines
  // give: BT /F1 12 Tf 0 Tr 16 TL 72 720 Td (a) Tj T* (b) Tj ET.
  content << "BT /F1 " << page.font_size << " Tf " << (page.invisible ? "3" : "0") << " Tr " << page.font_size + 4
          << " TL 72 720 Td";
  std::istringstream lines(page.text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) content << " T*";
    content << " (" << escape_pdf_string(line) << ") Tj";
    first = false;
  }
  content << " ET";
  return content.str();
}

// Renders page 1 of a PDF of `text` in large letters; the picture's path (without extension
// handling: `output` is pdftoppm's output root).
void render(const fs::path& folder, const std::string& text, const std::vector<std::string>& format,
            const fs::path& output) {
  auto pdf = folder / "source.pdf";
  write_text_pdf(pdf, {PdfPage{text, false, 28}});
  std::vector<std::string> args{"-r", "100"};
  args.insert(args.end(), format.begin(), format.end());
  // With -singlefile pdftoppm adds no page number to the output name, only the extension, so
  // callers can rely on names such as scan.pgm and picture.png.
  args.insert(args.end(), {"-singlefile", pdf.string(), output.string()});
  run_or_throw("pdftoppm", args);
}

}  // namespace

void write_text_pdf(const fs::path& path, const std::vector<PdfPage>& pages) {
  const std::size_t n = pages.size();
  // Objects 1 to 3, then each page and its contents, then the pages' pictures.
  std::vector<std::string> objects(3 + 2 * n);
  std::vector<std::string> pictures;
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& page = pages[i];
    std::ostringstream content;
    content << text_operators(page);
    std::string picture;
    if (page.picture) {
      // The unit square of the image is scaled to 72 by 72 points at (72, 72); q and Q keep that
      // scaling from leaking into other drawing.
      content << " q 72 0 0 72 72 72 cm /Im1 Do Q";
      // The number is worked out before the push, while pictures.size() is still this picture's
      // own index. It holds only because the pictures are appended in the same order after the
      // page objects.
      picture = " /XObject << /Im1 " + std::to_string(4 + 2 * n + pictures.size()) + " 0 R >>";
      pictures.push_back(
          stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8",
                 std::string(64, '\xff')));
    }
    objects[3 + 2 * i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                         std::to_string(page.height) + "] /Resources << /Font << /F1 3 0 R >>" + picture +
                         " >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>";
    objects[4 + 2 * i] = stream("", content.str());
  }
  objects.insert(objects.end(), pictures.begin(), pictures.end());
  write_pdf(path, objects);
}

// The copies share a single content stream, object 4, and the pages start at object 5. A high page
// count therefore adds one short dictionary per page and no further text.
void write_repeated_pdf(const fs::path& path, const PdfPage& page, int copies) {
  std::vector<std::string> objects(4);
  std::string kids;
  for (int i = 0; i < copies; ++i) kids += std::to_string(5 + i) + " 0 R ";
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(copies) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  objects[3] = stream("", text_operators(page));
  for (int i = 0; i < copies; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                      std::to_string(page.height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>");
  write_pdf(path, objects);
}

void write_scanned_pdf(const fs::path& path, const std::string& text) {
  TempDir work;
  render(work.path(), text, {"-gray"}, work.path() / "scan");
  std::string pgm;
  if (auto error = platform::files::read_all(work.path() / "scan.pgm", pgm))
    throw std::runtime_error("pdftoppm made no picture: " + error.message());
  // P5 <width> <height> 255, one byte per pixel.
  std::istringstream header(pgm);
  std::string magic;
  int width = 0, height = 0, max = 0;
  // Reading stops right after the digits of the maximum value.
  header >> magic >> width >> height >> max;
  if (magic != "P5" || width <= 0 || height <= 0) throw std::runtime_error("unexpected picture from pdftoppm");
  // One whitespace byte separates the header from the pixels, hence the 1. For "P5", "850 1100"
  // and "255" on three lines, the position is 15 and the pixels start at 16. Skipping more
  // whitespace would be wrong, since a pixel may have the same value as a space.
  auto pixels = pgm.substr(static_cast<std::size_t>(header.tellg()) + 1);
  // The image is stretched over the full 612 by 792 page and no text operator is written, so the
  // words exist only as pixels and the page needs no font.
  write_pdf(path, {
                      "<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> "
                      "/Contents 5 0 R >>",
                      stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                 std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                             pixels),
                      stream("", "q 612 0 0 792 0 0 cm /Im1 Do Q"),
                  });
}

void write_text_picture(const fs::path& path, const std::string& text) {
  TempDir work;
  render(work.path(), text, {"-png"}, work.path() / "picture");
  fs::copy_file(work.path() / "picture.png", path, fs::copy_options::overwrite_existing);
}

// A negative declared_size makes the script write the true size; any other value goes into both
// headers as given. The checksum is altered before encryption, so an entry with both flags carries
// the altered value in its encryption check byte too. A method other than stored, deflate or zstd
// fails in the script and surfaces here as an exception. Only zstd entries need the zstandard
// module.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  json::SortedJson spec;
  spec["path"] = fs::absolute(path).string();
  spec["entries"] = json::SortedJson::array();
  for (const auto& e : entries) {
    json::SortedJson entry{{"name", e.name},
                           {"method", e.method},
                           {"encrypted", e.encrypted},
                           {"wrong_crc", e.wrong_crc},
                           {"declared_size", e.declared_size}};
    // Bytes that are not UTF-8 travel as hexadecimal.
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Each byte of the entry is sent as two digits, so 0xC3 becomes "c3". The unsigned type
    // matters, as a negative char would index outside the digits. The script takes "hex" whenever
    // it is present, which leaves "data" unused.
    for (unsigned char c : e.data) hex += {digits[c >> 4], digits[c & 15]};
    entry["hex"] = hex;
    entry["data"] = "";
    spec["entries"].push_back(entry);
  }
  run_or_throw("/usr/bin/python3", {"-c", kZipWriter}, spec.dump());
}

}  // namespace narv::testing
