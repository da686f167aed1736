#include "narv/ingest/local_parser.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/self_process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"
#include "programs.hpp"
#include "recording_streams.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using narv::testing::PdfPage;
using narv::testing::TempDir;
using testing::FakePrograms;
using ::testing::HasSubstr;
using testing::ScopedEnv;
namespace utf8 = platform::utf8;

std::string error_of(const LocalParser& parser, const fs::path& path) {
  try {
    parser.parse(path);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

std::size_t ocr_folders(const fs::path& tmp) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().rfind("narv-ocr-", 0) == 0) ++n;
  return n;
}

const std::string kLine = "The quarterly report names Alice Martin.";

TEST(LocalParser, TakesItsNineteenKinds) {
  LocalParser parser;
  for (const char* name :
       {"a.md",   "a.markdown", "a.txt", "a.csv",  "a.tsv", "a.log",  "a.json", "a.pdf",  "a.odt", "a.docx", "a.htm",
        "a.html", "a.png",      "a.jpg", "a.jpeg", "a.tif", "a.tiff", "a.bmp",  "a.webp", "A.PDF", "b.Docx"})
    EXPECT_TRUE(parser.can_parse(name)) << name;
  for (const char* name : {"a.pptx", "a.mp4", "a.mp3", "a.xlsx", "README", ".profile", "a."})
    EXPECT_FALSE(parser.can_parse(name)) << name;
}

TEST(LocalParser, TextKindsAreReadWholeAsStored) {
  TempDir dir;
  LocalParser parser;
  struct Case {
    std::string name, bytes, page;
  } cases[] = {
      {"table.csv", "name,age\r\n\"Martin, A\",41\r\n", "name,age\r\n\"Martin, A\",41\r\n"},
      {"table.tsv", "a\tb\n1\t2\n", "a\tb\n1\t2\n"},
      {"data.json", "{\"a\": [1, 2]}\n", "{\"a\": [1, 2]}\n"},
      {"server.log", "  12:00 started\n\n12:01 stopped  ", "  12:00 started\n\n12:01 stopped  "},
      {"notes.md", "# Title\n\ntext", "# Title\n\ntext"},
      {"notes.markdown", "*x*", "*x*"},
      {"latin1.txt", "caf\xE9 cr\xE8me", "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = parser.parse(dir.write(c.name, c.bytes));
    EXPECT_EQ(document.title, parse::title(c.name));
    EXPECT_EQ(document.pages, std::vector<std::string>{c.page});
  }
  EXPECT_EQ(error_of(parser, dir.write("blank.txt", " \n\t\n")), "No text found");
  EXPECT_EQ(error_of(parser, dir.path() / "gone.txt"), "Couldn't read it: No such file or directory");
  fs::create_directory(dir.path() / "folder.txt");
  EXPECT_EQ(error_of(parser, dir.path() / "folder.txt"), "Couldn't read it: Is a directory");
}

// `text`'s code points in UTF-16 or UTF-32, in either byte order, behind its byte-order mark.
std::string encoded(std::u32string_view text, int unit, bool big_endian) {
  std::string out;
  auto put = [&](std::uint32_t value) {
    for (int i = 0; i < unit; ++i) {
      const int shift = 8 * (big_endian ? unit - 1 - i : i);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  };
  auto put_code_point = [&](char32_t c) {
    if (unit == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  };
  put_code_point(0xFEFF);
  for (char32_t c : text) put_code_point(c);
  return out;
}

// A text file whose byte-order mark names UTF-16 or UTF-32 is read in that encoding, whole or a
// piece at a time however the pieces cut its characters; NUL is no text.
TEST(LocalParser, TextFilesMarkedAsUtf16OrUtf32AreReadInTheirEncoding) {
  TempDir dir;
  const std::u32string words = U"Caf\u00e9 cr\u00e8me for Alice \U0001F600 Martin\nline two\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string page;  // or the failure
  };
  // clang-format off
  const Case cases[] = {
      {"utf16le.txt",  encoded(words, 2, false),             "Caf\u00e9 cr\u00e8me for Alice \U0001F600 Martin\nline two\n"},
      {"utf16be.txt",  encoded(words, 2, true),              "Caf\u00e9 cr\u00e8me for Alice \U0001F600 Martin\nline two\n"},
      {"utf32le.txt",  encoded(words, 4, false),             "Caf\u00e9 cr\u00e8me for Alice \U0001F600 Martin\nline two\n"},
      {"utf32be.txt",  encoded(words, 4, true),              "Caf\u00e9 cr\u00e8me for Alice \U0001F600 Martin\nline two\n"},
      {"cut.txt",      encoded(U"ab", 2, false) + "\x63",    "ab\uFFFD"},
      {"nuls.txt",     std::string(4096, '\0'),              "No text found"},
      {"nuls16.txt",   encoded(std::u32string(300, U'\0'), 2, true), "No text found"},
      {"spaced.txt",   std::string("H\0i\0!\0", 6),          "Hi!"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.bytes);
    for (std::optional<std::size_t> piece : {std::optional<std::size_t>{}, std::optional<std::size_t>{7}}) {
      SCOPED_TRACE(piece ? "in pieces" : "whole");
      std::string page;
      try {
        testing::PagesStream stream;
        SourceFile source(path);
        source.stream = &stream;
        auto document = piece ? LocalParser(kProgramTimeLimit, kOcrBudget, *piece).parse(source)
                              : LocalParser().parse(path);
        page = document.streamed ? fmt::to_string(fmt::join(stream.pages, "\f"))
                                 : fmt::to_string(fmt::join(document.pages, "\f"));
      } catch (const ParseError& e) {
        page = e.what();
      }
      EXPECT_EQ(page, c.page);
    }
  }
}

// A plain text file past kMaxTextBytes is read up to its last whole line within them, and the
// document says it was cut.
TEST(LocalParser, TextFilesAreReadUpToTheirLimitEndingOnAWholeLine) {
  TempDir dir;
  std::string block;
  for (int i = 0; i < 50000; ++i) block += fmt::format("{},Alice Martin\n", i);
  std::string rows = "id,name\n";
  rows.reserve(kMaxTextBytes + block.size());
  while (rows.size() < kMaxTextBytes) rows += block;
  const auto last_line = std::string_view(rows).substr(0, kMaxTextBytes).rfind('\n');
  std::ofstream(dir.path() / "long.csv", std::ios::binary) << rows << "1,Bob\n";
  LocalParser parser;

  auto cut = parser.parse(dir.path() / "long.csv");
  ASSERT_EQ(cut.pages.size(), 1u);
  EXPECT_EQ(cut.pages[0].size(), last_line + 1);
  EXPECT_TRUE(cut.pages[0] == std::string_view(rows).substr(0, last_line + 1));
  EXPECT_EQ(cut.note, text_cut_note(kMaxTextBytes));
}

TEST(LocalParser, UnsupportedKindsNameTheirExtension) {
  TempDir dir;
  LocalParser parser;
  EXPECT_EQ(error_of(parser, dir.write("deck.pptx", "x")),
            "The narv can't read .pptx files on this computer (cloud-enhanced ponds can)");
  EXPECT_EQ(error_of(parser, dir.write("README", "x")),
            "The narv can't read . files on this computer (cloud-enhanced ponds can)");
}

TEST(LocalParser, TextPdfGivesOnePagePerPdfPage) {
  TempDir dir;
  auto pdf = dir.path() / "Report.final.PDF";  // capitals: still a PDF
  narv::testing::write_text_pdf(pdf, {{kLine + "\nPage one."}, {kLine + "\nPage two."}, {kLine + "\nPage three."}});
  // pdftotext ends the last page with a form feed too: three pages, not four.
  auto document = LocalParser().parse(pdf);
  EXPECT_EQ(document.title, "Report.final");
  ASSERT_EQ(document.pages.size(), 3u);
  EXPECT_THAT(document.pages[0], HasSubstr("Page one."));
  EXPECT_THAT(document.pages[1], HasSubstr("Page two."));
  EXPECT_THAT(document.pages[2], HasSubstr("Page three."));
  EXPECT_THAT(document.pages[0], HasSubstr(kLine));
}

TEST(LocalParser, FileNamesStartingWithADashAreNeverOptions) {
  TempDir dir;
  narv::testing::write_text_pdf(dir.path() / "-v.pdf", {{kLine}});
  auto old = fs::current_path();
  fs::current_path(dir.path());
  std::vector<std::string> pages;
  try {
    pages = LocalParser().parse(fs::path("-v.pdf")).pages;
  } catch (...) {
  }
  fs::current_path(old);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_THAT(pages[0], HasSubstr(kLine));
}

TEST(LocalParser, NearEmptyPagesAreReadByOcr) {
  // Invisible text is in pdftotext's output but not in the rendered picture, so OCR reads
  // nothing there: a page that went through OCR comes back empty. Each holds a blank picture,
  // as a page of scanned text would.
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  struct Case {
    std::string hidden;
    bool recognised;
  } cases[] = {
      {std::string(20, 'Q'), true},
      {std::string(21, 'Q'), false},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden.size());
    auto pdf = dir.path() / "hidden.pdf";
    narv::testing::write_text_pdf(pdf, {{kLine}, PdfPage{.text = c.hidden, .invisible = true, .picture = true}});
    auto pages = LocalParser().parse(pdf).pages;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_THAT(pages[0], HasSubstr(kLine));
    if (c.recognised) EXPECT_EQ(pages[1], "");
    else EXPECT_THAT(pages[1], HasSubstr(c.hidden));
  }
  EXPECT_EQ(ocr_folders(dir.path()), 0u);
}

// A near-empty page with no picture on it was drawn from text and lines alone: recognition can
// find nothing there that pdftotext did not give, and it is left as pdftotext read it. A page
// with a picture is still recognised; so is every near-empty page when pdfimages can't tell.
TEST(LocalParser, OnlyNearEmptyPagesThatHoldAPictureAreRecognised) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string hidden = "only 19 characters";
  auto pdf = dir.path() / "pages.pdf";
  narv::testing::write_text_pdf(pdf, {{kLine},
                                      PdfPage{.text = hidden, .invisible = true},
                                      PdfPage{.text = hidden, .invisible = true, .picture = true},
                                      PdfPage{.text = "12"}});
  const auto calls = dir.path() / "tesseract.calls";
  struct Case {
    std::string name;
    std::string pdfimages;  // none: the real one
    std::vector<std::string> pages;
    int recognised;
  } cases[] = {
      {"pictures listed", "", {kLine, hidden, "", "12"}, 1},
      {"pdfimages missing", "missing", {kLine, "", "", "12"}, 3},
      {"pdfimages failing", "echo 'Syntax Error' >&2; exit 1", {kLine, "", "", "12"}, 3},
      {"a list not written so", "echo 'no list here'", {kLine, "", "", "12"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms programs;
    for (const char* name : {"pdftotext", "pdftoppm", "pdfinfo"}) programs.real(name);
    if (c.pdfimages.empty()) programs.real("pdfimages");
    else if (c.pdfimages != "missing") programs.script("pdfimages", c.pdfimages);
    programs.script("tesseract", "echo >> '" + calls.string() + "'; exec /usr/bin/tesseract \"$@\"");
    fs::remove(calls);
    auto pages = LocalParser().parse(pdf).pages;
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(utf8::trim_white_space(pages[i]), c.pages[i]) << i;
    std::ifstream logged(calls);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(logged), {}, '\n'), c.recognised);
  }
  EXPECT_EQ(ocr_folders(dir.path()), 0u);
}

TEST(LocalParser, APdfThatDrawsNoPictureAsksNeitherPdfimagesNorOcrOfItsNearEmptyPages) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  auto pdf = dir.path() / "text only.pdf";
  narv::testing::write_text_pdf(
      pdf, {{kLine}, PdfPage{.text = "12"}, PdfPage{.text = "only 19 characters", .invisible = true}});
  const auto calls = dir.path() / "calls";
  FakePrograms programs;
  for (const char* name : {"pdftotext", "pdftoppm", "pdfinfo"}) programs.real(name);
  for (const char* name : {"pdfimages", "tesseract"})
    programs.script(name, fmt::format("echo {} >> '{}'; exec /usr/bin/{} \"$@\"", name, calls.string(), name));
  auto pages = LocalParser().parse(pdf).pages;
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(utf8::trim_white_space(pages[1]), "12");
  EXPECT_FALSE(fs::exists(calls)) << "a program was run for the pictures of a PDF that draws none";
}

TEST(LocalParser, APdfMayHoldPicturesUnlessItsBytesNameNoImage) {
  TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  narv::testing::write_text_pdf(dir.path() / "picture.pdf", {{kLine}, PdfPage{.text = "", .picture = true}});
  narv::testing::write_text_pdf(dir.path() / "text.pdf", {{kLine}});
  // The name across the boundary of the pieces the file is read in.
  const std::size_t piece = std::size_t{1} << 20;
  struct Case {
    const char* name;
    fs::path pdf;
    bool may;
  } cases[] = {
      {"a picture drawn", dir.path() / "picture.pdf", true},
      {"text alone", dir.path() / "text.pdf", false},
      {"the name across two pieces", write("across.pdf", std::string(piece - 3, 'x') + "/Subtype/Image"), true},
      {"the name at the very end", write("end.pdf", std::string(2 * piece, 'x') + "/Image"), true},
      {"the name followed by its dictionary's end", write("close.pdf", "<</Subtype/Image>>"), true},
      {"only procedure sets' names", write("procsets.pdf", "/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]"), false},
      {"a longer name at the very end", write("longer.pdf", std::string(piece - 6, 'x') + "/ImageC"), false},
      {"an empty file", write("empty.pdf", ""), false},
      {"no such file: pdfimages decides", dir.path() / "missing.pdf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(local::pdf_may_hold_pictures(c.pdf), c.may) << c.name;
}

// The pages a reader gives `pdf` (or its failure): held whole without a stream, or handed to
// one in pieces of `piece` bytes; `streamed` says whether they went to the stream.
std::vector<std::string> pdf_read(const fs::path& pdf, std::optional<std::size_t> piece, bool* streamed = nullptr) {
  try {
    if (!piece) return LocalParser().parse(pdf).pages;
    testing::PagesStream stream;
    SourceFile source(pdf);
    source.stream = &stream;
    auto document = LocalParser(kProgramTimeLimit, kOcrBudget, *piece).parse(source);
    if (streamed) *streamed = document.streamed;
    if (!document.streamed) return document.pages;
    EXPECT_TRUE(document.pages.empty());
    EXPECT_EQ(document.note, std::nullopt);
    return stream.pages;
  } catch (const ParseError& e) {
    return {e.what()};
  }
}

// A PDF's text longer than a piece goes to the file's stream page by page, read by pdftotext a
// piece at a time from the page where its last run was left: the same pages, near-empty ones
// recognised the same, as its whole text gives, however the pieces fall among pages.
TEST(LocalParser, APdfLongerThanAPieceGoesToItsStreamAsItsWholeTextReads) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  std::vector<PdfPage> pages;
  for (int i = 1; i <= 24; ++i) {
    if (i % 7 == 3) pages.push_back(PdfPage{.text = "only 19 characters", .invisible = true, .picture = true});
    else if (i % 7 == 5) pages.push_back(PdfPage{.text = fmt::format("{}", i)});
    else {
      std::string text;
      for (int line = 0; line < (i % 5 == 0 ? 45 : 6); ++line)
        text += fmt::format("Page {} line {}: {}\n", i, line, kLine);
      pages.push_back(PdfPage{.text = text});
    }
  }
  auto pdf = dir.path() / "long.pdf";
  narv::testing::write_text_pdf(pdf, pages);
  FakePrograms programs;
  for (const char* name : {"pdftotext", "pdftoppm", "pdfinfo", "pdfimages"}) programs.real(name);
  programs.script("tesseract", "/bin/cat > /dev/null; echo 'recognised here'");
  const auto whole = pdf_read(pdf, std::nullopt);
  ASSERT_EQ(whole.size(), 24u);
  for (int i : {3, 10, 17, 24}) EXPECT_EQ(whole[i - 1], "recognised here") << i;
  for (std::size_t piece : {700, 2500, 9000, 1 << 20}) {
    SCOPED_TRACE(piece);
    bool streamed = false;
    EXPECT_EQ(pdf_read(pdf, piece, &streamed), whole);
    EXPECT_EQ(streamed, piece < (1 << 20));
  }
}

// pdftotext's text as the file holds it past its first line (kFakePdfHead, which names a picture
// as a PDF that draws one does), from the page after "-f" on: the fake reads the "PDF" as the
// text pdftotext would give. Pictures are on even pages, and OCR reads the page's number.
const std::string kFakePdfHead = "%PDF-1.4 /Image\n";

void fake_pdf_programs(const FakePrograms& programs) {
  programs.script("pdftotext", R"(if [ "$4" = "-f" ]; then first=$5; file=$6; else first=1; file=$4; fi
exec /usr/bin/perl -e 'my ($first, $file) = @ARGV; open(my $h, "<:raw", $file) or die "no file\n"; binmode STDOUT;
my $head = <$h>; local $/ = "\f"; my $n = 0; while (my $page = <$h>) { print $page if ++$n >= $first; }' "$first" "$file")");
  programs.script("pdfimages", R"(echo 'page   num  type'; echo '--------------'
i=$3; while [ $i -le $5 ]; do [ $((i % 2)) -eq 0 ] && echo "$i 1 image"; i=$((i + 1)); done)");
  programs.script("pdfinfo", "echo 'Page    1 MediaBox:      0.00     0.00   612.00   792.00'");
  programs.script("pdftoppm", R"(printf '\211PNG\r\n\032\n%s' "$4" > "${10}.png")");
  programs.script("tesseract", "printf 'page '; /usr/bin/tail -c +9");
}

// Whatever pdftotext writes and wherever a piece ends (inside a character, an ill-formed
// stretch, a page longer than a piece, one of white space long past it, the white space after
// the last form feed), the pages streamed are those of the whole text.
TEST(LocalParser, PdfPagesStreamedAreThoseOfTheWholeTextWhereverAPieceEnds) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  FakePrograms programs;
  fake_pdf_programs(programs);
  const std::string long_page = "A long page: " + std::string(150, 'w') +
                                " caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e end.";
  struct Case {
    std::string name;
    std::string text;
    std::size_t pages;   // of the whole text
    int recognised = 0;  // the page OCR read, when one is
    const char* failure = nullptr;
  } cases[] = {
      {"pages of all sizes",
       "First page, with enough words in it.\f12\f\f" + long_page + "\f  \n \f" + long_page +
           "\fLast page of the text, long enough.\f",
       7, 2},
      {"ill-formed stretches",
       "Broken \xff bytes in a page long enough to count\fends badly \xe2\x82\f\xe2\x82\xac\xf0\x9d\f" + long_page +
           "\xc3\f",
       4, 2},
      {"no form feed at the end", long_page + "\f" + long_page, 2},
      {"white space after the last", long_page + "\f" + long_page + "\f \n\t \n", 2},
      {"a near-empty page long in white space",
       long_page + "\f" + std::string(300, ' ') + "ab" + std::string(300, '\n') + "\f" + long_page + "\f", 3, 2},
      {"one page, no form feed", long_page + long_page, 1},
      {"nothing but white space", std::string(200, ' ') + "\n\n", 1, 0, "No text found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pdf = dir.path() / "text.pdf";
    std::ofstream(pdf, std::ios::binary) << kFakePdfHead << c.text;
    const auto whole = pdf_read(pdf, std::nullopt);
    ASSERT_EQ(whole.size(), c.pages);
    if (c.recognised) {
      EXPECT_EQ(whole[c.recognised - 1], fmt::format("page {}", c.recognised));
    }
    if (c.failure) {
      EXPECT_EQ(whole[0], c.failure);
    }
    for (std::size_t piece : {7, 64, 250}) {
      SCOPED_TRACE(piece);
      bool streamed = false;
      EXPECT_EQ(pdf_read(pdf, piece, &streamed), whole);
      if (!c.failure) {
        EXPECT_EQ(streamed, c.text.size() > piece);
      }
    }
  }
}

// A PDF whose text passes the bound of a reading held whole is read whole through its stream,
// no part of it held longer than a piece, and no note.
TEST(LocalParser, APdfWhoseTextPassesTheBoundOfAWholeReadIsStreamedWhole) {
  TempDir dir;
  FakePrograms programs;
  constexpr int kPages = 140;  // of a MiB each
  programs.script("pdftotext", fmt::format(R"(if [ "$4" = "-f" ]; then first=$5; else first=1; fi
exec /usr/bin/perl -e 'binmode STDOUT; for my $n ($ARGV[0] .. {}) {{ print "Page $n " . ("word " x 209715) . "\f"; }}' "$first")",
                                           kPages));
  const auto pdf = dir.path() / "huge.pdf";
  std::ofstream(pdf) << "any";
  testing::CountingStream stream;
  testing::expect_streamed_whole(LocalParser(), pdf, stream);
  EXPECT_EQ(stream.pages, kPages);
  EXPECT_GT(stream.bytes, kMaxPdfTextBytes);
  std::uint64_t bytes = 0;
  for (int n = 1; n <= kPages; ++n) bytes += fmt::format("Page {} ", n).size() + 5 * 209715;
  EXPECT_EQ(stream.bytes, bytes);
  EXPECT_THAT(stream.first_words, ::testing::StartsWith(fmt::format("Page {} ", kPages)));
  EXPECT_LE(stream.longest_part, kTextPieceBytes);
}

// A scanned page and a picture of text, in a folder of their own.
struct Scans {
  TempDir dir;
  fs::path scan = dir.path() / "scan.pdf";
  fs::path picture = dir.path() / "-note.png";
  Scans() {
    narv::testing::write_scanned_pdf(scan, "HELLO SCANNED WORLD");
    narv::testing::write_text_picture(picture, "PICTURE OF TEXT");
  }
};

// tesseract reads an input it can't decode as a list of picture paths: a ".png" holding the
// path of another picture must not have that other picture read. What OCR gets is judged by
// its leading bytes, not its name.
TEST(LocalParser, OnlyWhatBeginsLikeAPictureIsRecognised) {
  Scans scans;
  const auto& dir = scans.dir;
  std::ofstream(dir.path() / "holiday.png", std::ios::binary) << scans.picture.string() << "\n";
  std::ofstream(dir.path() / "empty.png", std::ios::binary);
  fs::copy_file(scans.picture, dir.path() / "named-wrongly.jpg");
  EXPECT_EQ(error_of(LocalParser(), dir.path() / "holiday.png"),
            "Couldn't read it: it isn't a PNG, JPEG, TIFF, BMP or WebP picture");
  EXPECT_EQ(error_of(LocalParser(), dir.path() / "empty.png"),
            "Couldn't read it: it isn't a PNG, JPEG, TIFF, BMP or WebP picture");
  EXPECT_EQ(LocalParser().parse(dir.path() / "named-wrongly.jpg").pages.at(0), "PICTURE OF TEXT");
}

TEST(LocalParser, ScannedPagesAndPicturesAreRecognised) {
  Scans scans;
  const auto& [dir, scan, picture] = scans;
  narv::testing::write_text_pdf(dir.path() / "empty.pdf", {{""}});
  ScopedEnv tmp("TMPDIR", (dir.path() / "missing" / "tmp").string());  // made when needed
  auto document = LocalParser().parse(scan);
  ASSERT_EQ(document.pages.size(), 1u);
  EXPECT_THAT(document.pages[0], HasSubstr("SCANNED WORLD"));
  EXPECT_EQ(ocr_folders(dir.path() / "missing" / "tmp"), 0u);

  document = LocalParser().parse(picture);
  EXPECT_EQ(document.title, "-note");
  ASSERT_EQ(document.pages.size(), 1u);
  EXPECT_EQ(document.pages[0], "PICTURE OF TEXT");  // trimmed

  EXPECT_EQ(error_of(LocalParser(), dir.path() / "empty.pdf"), "No text found");
}

TEST(LocalParser, MissingTesseractSilencesOcrInPdfsButFailsPictures) {
  Scans scans;
  FakePrograms programs;
  programs.real("pdftotext");
  programs.real("pdftoppm");
  programs.real("pdfinfo");
  LocalParser parser;
  EXPECT_EQ(error_of(parser, scans.scan), "No text found");
  EXPECT_EQ(error_of(parser, scans.picture),
            "Couldn't read it: tesseract isn't installed (or use a cloud-enhanced pond)");
}

TEST(LocalParser, FailingProgramsGiveTheirFirstLineOfStandardError) {
  TempDir dir;
  auto pdf = dir.write("any.pdf", "not really a pdf");
  struct Case {
    std::string name, script, expected;
  } cases[] = {
      {"missing", "", "Couldn't read it: pdftotext isn't installed (or use a cloud-enhanced pond)"},
      {"first line", "printf 'Syntax Error: broken xref\\r\\nsecond line\\n' >&2; exit 1",
       "Couldn't read it: Syntax Error: broken xref"},
      {"empty stderr", "exit 3", "Couldn't read it: it failed"},
      {"stderr starts with a line feed", "printf '\\nlater' >&2; exit 1", "Couldn't read it: "},
      {"killed by a signal", "echo dying >&2; kill -9 $$", "Couldn't read it: dying"},
      {"never ends", "exec /bin/sleep 600", "Couldn't read it: pdftotext took longer than 300 ms and was stopped"},
      {"never ends, nor its child", "/bin/sleep 600; echo late",
       "Couldn't read it: pdftotext took longer than 300 ms and was stopped"},
      {"stderr on success is ignored", "echo 'Some words written by the program' ; echo warning >&2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms programs;
    if (!c.script.empty()) programs.script("pdftotext", c.script);
    programs.script("pdftoppm", "exit 1");
    // The short limit only where the program never ends: a slow machine must not make a prompt
    // program look stuck.
    const bool never_ends = c.name.starts_with("never ends");
    LocalParser parser = never_ends ? LocalParser(std::chrono::milliseconds(300)) : LocalParser();
    if (c.expected.empty()) {
      auto pages = parser.parse(pdf).pages;
      EXPECT_EQ(pages, std::vector<std::string>{"Some words written by the program\n"});
    } else {
      EXPECT_EQ(error_of(parser, pdf), c.expected);
    }
  }
}

// The child programs of files read at once take their memory limit from the process's budget:
// however many PDFs are read together, no more of their programs run at once than it holds.
// Each fake pdftotext counts the running ones (files they hold while they run) as it starts.
TEST(LocalParser, ProgramsOfFilesReadAtOnceRunNoMoreTogetherThanTheMemoryBudgetHolds) {
  TempDir dir;
  fs::create_directories(dir.path() / "running");
  FakePrograms programs;
  programs.script("pdftotext", fmt::format(R"(D='{}'; /bin/touch "$D/running/$$"; /bin/ls "$D/running" | )"
                                           R"(/usr/bin/wc -l >> "$D/counts"; /bin/sleep 0.2; /bin/rm "$D/running/$$"; )"
                                           "echo 'Enough words on this page to need no recognition'",
                                           dir.path().string()));
  constexpr int kFiles = 6;
  const LocalParser parser;
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kFiles; ++i)
      readers.emplace_back([&, pdf = dir.write(fmt::format("f{}.pdf", i), "not really a pdf")] {
        EXPECT_EQ(parser.parse(pdf).pages.size(), 1u);
      });
  }
  std::ifstream counts(dir.path() / "counts");
  int seen = 0, most = 0;
  for (int n; counts >> n; ++seen) most = std::max(most, n);
  EXPECT_EQ(seen, kFiles);
  EXPECT_LE(most, static_cast<int>(runtime::kChildMemoryBytes / kProgramMemoryBytes));
}

TEST(LocalParser, OcrOfOnePdfStopsAtItsBudgetAndTheDocumentNamesThePagesLeft) {
  TempDir dir;
  // The fakes below stand for the programs; the file only has to name a picture as a PDF does.
  auto pdf = dir.write("scan.pdf", "not really a pdf, but it draws an /Image");
  const std::string text_page = "The first page holds enough words to need no OCR";
  const std::string render = "printf '\\211PNG\\r\\n\\032\\n' > \"${10}.png\"";
  // clang-format off
  struct Case {
    std::string name;
    std::string pdftoppm;
    std::chrono::milliseconds budget;
    std::vector<std::string> pages;
    std::optional<std::string> note;
  } cases[] = {
      {"within the budget", render, kOcrBudget, {text_page, "SCANNED", "SCANNED"}, std::nullopt},
      {"no budget at all", render, std::chrono::milliseconds(0), {text_page, "", ""},
       "2 pages from page 2 weren't read: recognising the text of scanned pages took longer than 0 ms"},
      // The budget, not the program's own limit, ends a rendering that never finishes.
      {"a page that never renders", "exec /bin/sleep 600", std::chrono::milliseconds(300), {text_page, "", ""},
       "2 pages from page 2 weren't read: recognising the text of scanned pages took longer than 300 ms"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms programs;
    programs.script("pdftotext", "printf '" + text_page + "\\f\\f\\f'");
    programs.script("pdftoppm", c.pdftoppm);
    programs.script("pdfinfo", "echo 'Page    1 MediaBox:      0.00     0.00   612.00   792.00'");
    programs.script("tesseract", "cat > /dev/null; echo SCANNED");
    auto document = LocalParser(narv::testing::kWaitLimit, c.budget).parse(pdf);
    EXPECT_EQ(document.pages, c.pages);
    EXPECT_EQ(document.note, c.note);
  }
}

// The width and height a PNG file's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto word = [&](int at) {
    return std::uint32_t(header[at]) << 24 | std::uint32_t(header[at + 1]) << 16 | std::uint32_t(header[at + 2]) << 8 |
           header[at + 3];
  };
  return {word(16), word(20)};
}

// Pages are drawn for OCR at 200 dpi unless their picture would pass the pixel budget: a page
// of 200 by 200 inches (the largest a PDF may declare) is drawn at a lower resolution instead.
TEST(LocalParser, HugePagesAreDrawnForOcrWithinThePixelBudget) {
  TempDir dir;
  struct Case {
    int width, height;
    std::uint32_t min_pixels;  // the picture is no smaller than this: the budget is used
  } cases[] = {
      {612, 792, 1700 * 2200},
      {14400, 14400, static_cast<std::uint32_t>(kOcrPagePixels * 0.9)},
      {14400, 200, static_cast<std::uint32_t>(kOcrPagePixels * 0.9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {} points", c.width, c.height));
    auto pdf = dir.path() / "page.pdf";
    narv::testing::write_text_pdf(pdf, {PdfPage{.text = "", .width = c.width, .height = c.height}});
    auto folder = dir.path() / "drawn";
    fs::create_directories(folder);
    auto [width, height] = png_size(local::render_pdf_page(pdf, 1, folder));
    EXPECT_LE(double(width) * height, kOcrPagePixels);
    EXPECT_GE(double(width) * height, c.min_pixels);
    fs::remove_all(folder);
  }
  EXPECT_EQ(local::ocr_resolution(612.0 * 792), 200);
  EXPECT_EQ(local::ocr_resolution(1e30), 0);
}

TEST(LocalParser, OcrFolderIsPrivateAndAlwaysRemoved) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  auto pdf = dir.path() / "blank.pdf";
  narv::testing::write_text_pdf(pdf, {PdfPage{.text = "", .picture = true}});
  FakePrograms programs;
  programs.real("pdftotext");
  programs.real("pdfinfo");
  // pdftoppm fails after noting the folder it was given and that folder's mode.
  auto log = dir.path() / "pdftoppm.log";
  programs.script("pdftoppm", "out=\"${10}\"; echo \"$out\" > '" + log.string() +
                                  "'; /usr/bin/stat -c %a \"$(/usr/bin/dirname \"$out\")\" >> '" + log.string() +
                                  "'; echo 'cannot render' >&2; exit 1");
  EXPECT_EQ(error_of(LocalParser(), pdf), "No text found");
  std::ifstream in(log);
  std::string out, mode;
  std::getline(in, out);
  std::getline(in, mode);
  fs::path folder = fs::path(out).parent_path();
  EXPECT_EQ(fs::path(out).filename(), "page");
  EXPECT_EQ(folder.parent_path(), dir.path());
  EXPECT_THAT(folder.filename().string(),
              ::testing::MatchesRegex("narv-ocr-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(mode, "700");
  EXPECT_FALSE(fs::exists(folder));

  // ocr_pdf_page reports the failure that pdf_pages swallows.
  try {
    local::ocr_pdf_page(local::TextRecogniser(), pdf, 1);
    ADD_FAILURE() << "no failure";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.detail(), "cannot render");
  }
  EXPECT_EQ(ocr_folders(dir.path()), 0u);
}

TEST(LocalParser, AnOcrFolderIsFreshEveryTimeAndGoesWithItsPage) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", (dir.path() / "a" / "b").string());
  fs::path gone;
  {
    local::OcrFolder first, second;
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), dir.path() / "a" / "b");
    struct stat st {};
    ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(first.path() / "page.png") << "drawn";
    gone = first.path();
  }
  EXPECT_FALSE(fs::exists(gone));
}

// The OCR folders a killed program left behind go, with the pages drawn in them; nothing else in
// the temporary folder does: not a folder a live program holds, not one named otherwise, not a
// link or a file by our name, not another user's.
TEST(LocalParser, StaleOcrFoldersAreRemovedAndNothingElse) {
  if (const char* folder = std::getenv("NARV_TEST_OCR_CHILD")) {
    // The child: an OCR folder with a drawn page, held until the parent kills it.
    ScopedEnv tmp("TMPDIR", folder);
    local::OcrFolder held;
    std::ofstream(held.path() / "page.png") << "drawn";
    std::ofstream(fs::path(folder) / "ready.part") << held.path().string();
    fs::rename(fs::path(folder) / "ready.part", fs::path(folder) / "ready");
    for (;;) ::pause();
  }
  TempDir dir;
  const auto tmp_folder = dir.path() / "tmp";
  fs::create_directories(tmp_folder);
  ScopedEnv tmp("TMPDIR", tmp_folder.string());
  const std::string uuid = "narv-ocr-0f8fad5b-d9cb-469f-a165-70867728950e";

  // A folder whose program was killed during OCR.
  const pid_t child = narv::testing::spawn_self("LocalParser.StaleOcrFoldersAreRemovedAndNothingElse", {},
                                                {"NARV_TEST_OCR_CHILD=" + tmp_folder.string()});
  ASSERT_TRUE(narv::testing::eventually([&] { return fs::exists(tmp_folder / "ready"); })) << "no OCR folder made";
  ::kill(child, SIGKILL);
  narv::testing::wait_for_exit(child);
  std::string killed;
  std::getline(std::ifstream(tmp_folder / "ready"), killed);
  ASSERT_TRUE(fs::exists(fs::path(killed) / "page.png"));

  // What stays.
  const local::OcrFolder live;
  fs::create_directory(tmp_folder / "narv-ocr-not-a-uuid");
  fs::create_directory(tmp_folder / "other");
  std::ofstream(tmp_folder / "narv-ocr-1b4e28ba-2fa1-41d2-883f-0016d3cca427") << "a file";
  fs::create_directory(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "keep") << "x";
  fs::create_directory_symlink(dir.path() / "elsewhere", tmp_folder / "narv-ocr-6fa459ea-ee8a-4ca4-894e-db77e160355e");
  const auto others = tmp_folder / uuid;
  fs::create_directory(others);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }

  local::remove_stale_ocr_folders();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(tmp_folder / "narv-ocr-not-a-uuid"));
  EXPECT_TRUE(fs::exists(tmp_folder / "other"));
  EXPECT_TRUE(fs::is_regular_file(tmp_folder / "narv-ocr-1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::is_symlink(tmp_folder / "narv-ocr-6fa459ea-ee8a-4ca4-894e-db77e160355e"));
  // Another user's folder by our name is not ours (only root can make one here).
  EXPECT_EQ(fs::exists(others), as_root);
}

}  // namespace
}  // namespace narv::ingest
