#pragma once
// Real documents for tests and benchmarks: small PDF files written here (text in Helvetica,
// optionally invisible), scanned pages (a picture of text, made by rendering such a PDF with
// pdftoppm), pictures of text, and zip archives written by a Python helper.
#include <filesystem>
#include <string>
#include <vector>

namespace narv::testing {

struct PdfPage {
  std::string text;        // ASCII; "\n" starts a new line
  bool invisible = false;  // drawn in render mode 3: pdftotext reads it, a rendered picture shows nothing
  int font_size = 12;
  int width = 612;  // the MediaBox, in points
  int height = 792;
  bool picture = false;  // a small blank picture drawn on the page as well, which holds no text
};

// Writes a PDF of these pages (US Letter unless a page says otherwise). Throws std::runtime_error when it cannot be
// written.
void write_text_pdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages);

// A PDF of `copies` pages that all draw the contents of one `page` (its picture left out): its
// text comes out once a page, the file holds it once.
void write_repeated_pdf(const std::filesystem::path& path, const PdfPage& page, int copies);

// A one-page PDF holding only a grey picture of `text` (no text layer), as a scanner makes.
// Needs pdftoppm. Throws std::runtime_error.
void write_scanned_pdf(const std::filesystem::path& path, const std::string& text);

// A PNG picture of `text`. Needs pdftoppm. Throws std::runtime_error.
void write_text_picture(const std::filesystem::path& path, const std::string& text);

// One entry of a zip archive written by write_zip.
struct ZipEntry {
  std::string name;
  std::string data;
  std::string method = "deflate";  // "stored", "deflate" or "zstd"
  bool encrypted = false;          // traditional PKWARE encryption
  bool wrong_crc = false;          // a CRC-32 that does not match the data
  long long declared_size = -1;    // the uncompressed size written in the headers (-1: the true one)
};

// Writes a zip archive with /usr/bin/python3 (zstd entries need python3-zstandard).
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace narv::testing
