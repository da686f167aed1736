/*
 * Checks how a local file is described for upload and how the service's base address is chosen.
 * FileUpload::describe looks at real files in a temporary folder for size and name, while
 * mime_type_for works from the path text alone and so needs no file. to_json must give valid UTF-8
 * even for a path with foreign bytes. The last test is separate: choose_base_url accepts a given
 * address or falls back to the production one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/api/base_url.hpp"
#include "narv/api/client.hpp"
#include "narv/testing/temp_dir.hpp"

using namespace narv;
using api::FileUpload;

TEST(FileUpload, DescribesAFileByItsMetadata) {
  narv::testing::TempDir dir;
  auto file = dir.write("Report.Final.PDF", "12345");
  std::filesystem::create_symlink(file, dir.path() / "link");
  auto described = FileUpload::describe(file);
  EXPECT_EQ(described.path, file);
  EXPECT_EQ(described.filename, "Report.Final.PDF");
  EXPECT_EQ(described.mime_type, "application/pdf");
  EXPECT_EQ(described.size, 5u);
  EXPECT_EQ(FileUpload::describe(dir.path() / "link").size, 5u);  // the link is followed
  // The size comes from the file system, so a missing file throws here instead of being described
  // as empty.
  EXPECT_THROW(FileUpload::describe(dir.path() / "missing"), std::filesystem::filesystem_error);
}

TEST(FileUpload, NamesTheLastComponentWithInvalidBytesReplaced) {
  narv::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // The byte e9 cannot stand before a space in UTF-8, and f0 9f 98 is a four-byte character that
  // lacks its last byte. Each of the two faults becomes one U+FFFD (ef bf bd), not one per byte.
  // The file system must accept such names for this test to run.
  auto bad = dir.write("caf\xe9 \xf0\x9f\x98.txt", "x");
  // The names differ from those of std::filesystem::path::filename(), which gives an empty name
  // for "sub/" and "." for "sub/.". Here both give "sub", and a path that ends in ".." or is the
  // root has no name.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {bad, "caf\xef\xbf\xbd \xef\xbf\xbd.txt"},
      {dir.path() / "sub" / "..", ""},
      {dir.path() / "sub/", "sub"},
      {dir.path() / "sub/.", "sub"},
      {"/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(FileUpload::describe(path).filename, name) << path;
}

// Only the last extension counts, so "x/a.tar.GZ" is gzip. A leading dot as in ".profile", a bare
// final dot, an unknown ending and a dot in a parent folder's name all lead to
// application/octet-stream.
TEST(FileUpload, GuessesMediaTypesFromTheExtensionInAnyCase) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.pdf", "application/pdf"},
      {"a.PDF", "application/pdf"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.odt", "application/vnd.oasis.opendocument.text"},
      {"a.html", "text/html"},   {"a.htm", "text/html"},     {"a.md", "text/markdown"},
      {"a.txt", "text/plain"},   {"a.csv", "text/csv"},      {"a.json", "application/json"},
      {"a.jpg", "image/jpeg"},   {"a.jpeg", "image/jpeg"},   {"a.png", "image/png"},
      {"a.gif", "image/gif"},    {"a.webp", "image/webp"},   {"a.tif", "image/tiff"},
      {"a.tiff", "image/tiff"},  {"a.heic", "image/heic"},   {"a.bmp", "image/bmp"},
      {"a.mp4", "video/mp4"},    {"a.mov", "video/quicktime"}, {"a.m4v", "video/x-m4v"},
      {"a.webm", "video/webm"},  {"a.mkv", "video/x-matroska"}, {"a.avi", "video/x-msvideo"},
      {"a.mp3", "audio/mpeg"},   {"a.wav", "audio/wav"},     {"a.m4a", "audio/m4a"},
      {"a.flac", "audio/flac"},  {"a.ogg", "audio/ogg"},     {"a.opus", "audio/ogg"},
      {"a.aac", "audio/aac"},    {"x/a.tar.GZ", "application/gzip"}, {"Makefile", "application/octet-stream"},
      {"a.nosuchext", "application/octet-stream"}, {"a.p\xe9", "application/octet-stream"},
      {".profile", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"dir.pdf/..", "application/octet-stream"},
  };
  // clang-format on
  for (const auto& [path, type] : cases) EXPECT_EQ(FileUpload::mime_type_for(path), type) << path;
}

TEST(FileUpload, WritesItsJsonFormAsValidTextWhateverThePath) {
  FileUpload file{"/tmp/\xc3\xa9.txt", "\xc3\xa9.txt", "text/plain", 7};
  // The text is compared byte for byte, so the order of the keys matters as well as their values.
  EXPECT_EQ(json::dump(file.to_json()),
            "{\"path\":\"/tmp/\xc3\xa9.txt\",\"filename\":\"\xc3\xa9.txt\",\"mime_type\":\"text/plain\",\"size\":7}");
  // A name from another system: its invalid bytes are replaced, as in the file name.
  FileUpload odd{"/tmp/\xe9.txt", "\xef\xbf\xbd.txt", "text/plain", 7};
  EXPECT_EQ(
      json::dump(odd.to_json()),
      "{\"path\":\"/tmp/\xef\xbf\xbd.txt\",\"filename\":\"\xef\xbf\xbd.txt\",\"mime_type\":\"text/plain\",\"size\":7}");
}

TEST(BaseUrl, TakesTheVariableOnlyWhenTheKeyStaysSafe) {
  const auto production = api::NarvClient::production_url().str();
  // An https address is kept, and plain http is kept for the loopback hosts alone, since the key
  // travels with each request. Other schemes, relative paths and invalid bytes fall back to
  // production, as does an unset variable. An address without a path gains a final slash.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, production},
      {"https://staging.example/p/", "https://staging.example/p/"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/"},
      {"http://localhost:8123/x", "http://localhost:8123/x"},
      {"http://service.example/", production},
      {"ftp://files.example/", production},
      {"not a url", production},
      {"/relative/path", production},
      {"https://bad\xff.example/", production},
  };
  for (const auto& [value, chosen] : cases) {
    // The view points into the table's own string, which outlives the call.
    auto got = api::choose_base_url(value ? std::optional<std::string_view>(*value) : std::nullopt);
    EXPECT_EQ(got.str(), chosen) << value.value_or("(unset)");
  }
}
