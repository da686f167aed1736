/*
 * Checks that Word, OpenDocument and HTML input turns into the expected plain text, and that bad
 * or oversized input ends in a fixed message. The tests build small documents in memory or in a
 * temporary directory and pass them either to the office functions directly or through
 * LocalParser, which adds the title, pages and note. Failures are turned into strings, so texts
 * and messages are compared in the same way. The later tests take the text of a whole read as the
 * yardstick for the streamed readers, which must give the same text wherever their pieces end.
 * Where a document is too big for a whole read, the expected size is worked out from its source
 * instead.
 */
#include "narv/ingest/office.hpp"

#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <stop_token>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "narv/ingest/local_parser.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/temp_dir.hpp"
#include "recording_streams.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using narv::testing::TempDir;
using narv::testing::ZipEntry;
using ::testing::HasSubstr;

constexpr const char* kWord = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
constexpr const char* kOdf = R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")";

// The wrapper puts 146 bytes before the body: 55 for the XML declaration, 12 for the opening of
// the root tag, 70 for the namespace attribute and 9 for the end of that tag and the body tag. The
// test of XML errors expects an exact offset, so a change here or in kWord moves that number.
std::string docx_xml(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "<w:document " + kWord +
         "><w:body>" + body + "</w:body></w:document>";
}

std::string odt_xml(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)") + "<office:document-content " + kOdf +
         "><office:body><office:text>" + body + "</office:text></office:body></office:document-content>";
}

// Turns a ParseError into its message so that a test can compare it as a plain string. An
// exception of another type is not caught and fails the test that called it.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ParseError& e) {
    return e.what();
  }
  // A call that was expected to fail but returned gives this text, which matches none of the
  // expected messages and so shows up clearly in the test output.
  return "(no error)";
}

TEST(OfficeParagraphs, DocxKeepsOnlyTextElements) {
  // clang-format off
  struct Case {
    // The body is placed inside the docx_xml wrapper before it is read. Paragraph breaks belong to
    // outer paragraphs: "out", a nested "in" and "side" come out as "outinside", with no blank
    // line. A tab counts in its self-closing form, while a start tag with an end tag adds nothing.
    std::string name, body, expected;
  } cases[] = {
      {"runs join without separators", "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>", "Hello"},
      {"tab and break", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>", "a\tb\nc"},
      {"deleted text and field instructions are left out",
       "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r></w:p>", "kept"},
      {"paragraphs joined by a blank line, trimmed", "<w:p><w:r><w:t xml:space=\"preserve\">  one </w:t></w:r></w:p>"
                                                     "<w:p><w:r><w:t>two</w:t></w:r></w:p>",
       "one\n\ntwo"},
      {"references", "<w:p><w:r><w:t>a &lt; b &amp; &quot;c&quot; &apos;d&apos; &gt; caf&#233; &#xE9;</w:t></w:r></w:p>",
       "a < b & \"c\" 'd' > caf\xC3\xA9 \xC3\xA9"},
      {"unknown and invalid references add nothing", "<w:p><w:r><w:t>x&nbsp;y&#xD800;z&#0;!</w:t></w:r></w:p>", "xyz!"},
      {"self-closing and space-only paragraphs are dropped",
       "<w:p/><w:p><w:r><w:t>   </w:t></w:r></w:p><w:p><w:r><w:t>only</w:t></w:r></w:p>", "only"},
      {"text outside paragraphs is ignored", "<w:t>stray</w:t><w:p><w:r><w:t>in</w:t></w:r></w:p>", "in"},
      {"a nested paragraph joins its outer one",
       "<w:p><w:r><w:t>out</w:t></w:r><w:p><w:r><w:t>in</w:t></w:r></w:p><w:r><w:t>side</w:t></w:r></w:p>", "outinside"},
      {"CDATA and comments are ignored", "<w:p><w:r><w:t>a<![CDATA[cdata]]><!-- note -->b</w:t></w:r></w:p>", "ab"},
      {"a tab written with an end tag adds nothing", "<w:p><w:r><w:t>a</w:t><w:tab></w:tab><w:t>b</w:t></w:r></w:p>",
       "ab"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The element names are given without their prefix, so "p" and "t" match w:p and w:t. The
    // third argument limits the text to that element, which is why w:delText and w:instrText leave
    // nothing behind.
    EXPECT_EQ(office::paragraphs(docx_xml(c.body), "p", "t"), c.expected);
  }
}

TEST(OfficeParagraphs, OdtParagraphsAndSpaces) {
  // With no text element named, whatever text stands inside the paragraph counts. The text:s
  // element gives one space here although its text:c says 3, so the expected text has a single
  // space between a and b.
  EXPECT_EQ(office::paragraphs(odt_xml("<text:p>a<text:s text:c=\"3\"/>b<text:tab/>c<text:line-break/>d</text:p>"), "p",
                               std::nullopt),
            "a b\tc\nd");
  // The space before the span belongs to the paragraph and the y to the span. Both are kept in
  // order, and the space is not trimmed because it does not end the paragraph.
  EXPECT_EQ(office::paragraphs(odt_xml("<text:p>x <text:span>y</text:span></text:p>"), "p", std::nullopt), "x y");
}

TEST(OfficeParagraphs, NoDocumentTypeOrEntityIsEverResolved) {
  auto xml = std::string(
                 "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY secret SYSTEM \"file:///etc/passwd\">"
                 "<!ENTITY big \"EXPANDED\">]>") +
             "<w:document " + kWord +
             "><w:body><w:p><w:r><w:t>a&secret;b&big;c</w:t></w:r></w:p></w:body></w:document>";
  // The external entity and the internal one are treated alike: each reference adds nothing. If
  // big were replaced by its declared value, the text would hold EXPANDED between b and c.
  EXPECT_EQ(office::paragraphs(xml, "p", "t"), "abc");
}

TEST(OfficeParagraphs, XmlErrorsFailWithTheReadersText) {
  // The offset follows from the wrapper: 146 bytes before the body, 16 for the three start tags
  // and the letter a, and 2 for the "</" of the wrong end tag. That makes 164, where the name w:r
  // begins.
  EXPECT_EQ(error_of([] { office::paragraphs(docx_xml("<w:p><w:r><w:t>a</w:r></w:p>"), "p", "t"); }),
            "Couldn't read it: Start-end tags mismatch at offset 164");
  EXPECT_THAT(error_of([] { office::paragraphs("<w:document><w:p>", "p", "t"); }), HasSubstr("Couldn't read it: "));
  // Empty input is no error: it gives empty text, unlike the unclosed document just above.
  EXPECT_EQ(office::paragraphs("", "p", "t"), "");
}

TEST(OfficeParagraphs, DeepNestingDoesNotExhaustTheStack) {
  std::string xml;
  // The 200000 open paragraphs are nested, not side by side, so the result is one paragraph. A
  // reader that called itself once for every level would run out of stack long before the
  // innermost text.
  for (int i = 0; i < 200000; ++i) xml += "<p>";
  xml += "deep";
  for (int i = 0; i < 200000; ++i) xml += "</p>";
  EXPECT_EQ(office::paragraphs(xml, "p", std::nullopt), "deep");
}

TEST(OfficeText, DocxAndOdtFiles) {
  TempDir dir;
  auto docx = dir.path() / "letter.docx";
  narv::testing::write_zip(docx, {{"[Content_Types].xml", "<Types/>"},
                                  {"word/document.xml", docx_xml("<w:p><w:r><w:t>Dear Alice,</w:t></w:r></w:p>"
                                                                 "<w:p><w:r><w:t>Regards</w:t></w:r></w:p>")}});
  // The extra [Content_Types].xml entry does not reach the text. The archives further down leave
  // it out and are read just the same.
  EXPECT_EQ(office::text(docx), "Dear Alice,\n\nRegards");

  auto zstd = dir.path() / "packed.docx";
  // The third field of an entry names its compression method, so this archive and the next check
  // that zstd and uncompressed entries are read too.
  narv::testing::write_zip(zstd,
                           {{"word/document.xml", docx_xml("<w:p><w:r><w:t>zstd entry</w:t></w:r></w:p>"), "zstd"}});
  EXPECT_EQ(office::text(zstd), "zstd entry");
  auto stored = dir.path() / "stored.docx";
  narv::testing::write_zip(stored,
                           {{"word/document.xml", docx_xml("<w:p><w:r><w:t>stored</w:t></w:r></w:p>"), "stored"}});
  EXPECT_EQ(office::text(stored), "stored");

  auto headings = dir.path() / "headings.odt";
  narv::testing::write_zip(headings, {{"content.xml", odt_xml("<text:h>Chapter one</text:h><text:p> </text:p>"
                                                              "<text:h>Chapter two</text:h>")}});
  // Headings stand in when no paragraph has text. The one paragraph here holds a single space,
  // which does not count, so both headings are used and joined by a blank line.
  EXPECT_EQ(office::text(headings), "Chapter one\n\nChapter two");
  auto mixed = dir.path() / "mixed.odt";
  narv::testing::write_zip(mixed,
                           {{"content.xml", odt_xml("<text:h>Chapter one</text:h><text:p>Body text.</text:p>")}});
  // One paragraph with text is enough to leave the headings out, so "Chapter one" is missing from
  // the expected result.
  EXPECT_EQ(office::text(mixed), "Body text.");

  // Through the local parser, on its blocking pool.
  auto document = LocalParser().parse(docx);
  EXPECT_EQ(document.title, "letter");
  EXPECT_EQ(document.pages, std::vector<std::string>{"Dear Alice,\n\nRegards"});
  // The file holds just "x", yet the message is about the extension and not about a broken
  // archive: the kind of file is decided by its name.
  EXPECT_EQ(error_of([&] { office::text(dir.write("deck.pptx", "x")); }),
            "The narv can't read .pptx files on this computer (cloud-enhanced ponds can)");
}

TEST(OfficeText, BrokenOfficeFiles) {
  TempDir dir;
  const std::string body = docx_xml("<w:p><w:r><w:t>text</w:t></w:r></w:p>");
  struct Case {
    std::string name;
    // After the name, data and method, the fourth field is set for the password case and the fifth
    // for the wrong checksum. The size test further down uses a sixth, the length claimed in the
    // headers.
    std::vector<ZipEntry> entries;  // none: the file is written as plain bytes
    std::string expected;
  } cases[] = {
      {"no document part", {{"word/other.xml", body}}, "Couldn't read it: not a valid document"},
      {"password protected", {{"word/document.xml", body, "deflate", true}}, "Couldn't read it: not a valid document"},
      {"not a zip archive", {}, "Couldn't read it: not a valid document"},
      {"not UTF-8",
       {{"word/document.xml", "<w:document><w:p><w:t>caf\xE9</w:t></w:p></w:document>"}},
       "Couldn't read it: word/document.xml is not valid UTF-8"},
      {"checksum mismatch", {{"word/document.xml", body, "deflate", false, true}}, "Couldn't read it: ZIP bad CRC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "broken.docx";
    // These bytes start with the signature of a ZIP entry header, so a look at the first four
    // bytes would take the file for an archive. It has to be refused when the rest is read.
    if (c.entries.empty()) dir.write("broken.docx", "PK\x03\x04 this is no archive at all");
    else narv::testing::write_zip(path, c.entries);
    // The comparison covers the start of the message, so text that follows the expected part does
    // not fail the case.
    EXPECT_THAT(error_of([&] { office::text(path); }), ::testing::StartsWith(c.expected));
  }
  // A missing file gives the system's own error text behind the common prefix, not the message for
  // an invalid document.
  EXPECT_EQ(error_of([&] { office::text(dir.path() / "gone.docx"); }), "Couldn't read it: No such file or directory");
}

TEST(OfficeText, EntriesInflatingPastTheCapAreRefused) {
  // The headers claim 10 bytes; the data inflates to 1 MiB. The cap holds for what comes out.
  TempDir dir;
  auto path = dir.path() / "bomb.docx";
  // The last field is the false length of 10 bytes. A check of the header against the cap of 65536
  // would let this entry pass, so the bytes must be counted as they are inflated.
  narv::testing::write_zip(path, {{"word/document.xml", std::string(1 << 20, ' '), "deflate", false, false, 10}});
  EXPECT_EQ(error_of([&] { office::zip_entry(path, "word/document.xml", 64 * 1024); }),
            "Couldn't read it: not a valid document");
  // The same data again, this time without a false length. Both forms end in the same message.
  narv::testing::write_zip(path, {{"word/document.xml", std::string(1 << 20, ' ')}});
  EXPECT_EQ(error_of([&] { office::zip_entry(path, "word/document.xml", 64 * 1024); }),
            "Couldn't read it: not a valid document");
  // The cap is inclusive: an entry of exactly 1048576 bytes passes a cap of 1048576.
  EXPECT_EQ(office::zip_entry(path, "word/document.xml", 1 << 20).size(), 1u << 20);
}

TEST(OfficeText, Html) {
  struct Case {
    std::string name, html, expected;
  } cases[] = {
      {"entities", "<p>a &lt;b&gt; caf&eacute; &amp; &#x263A; &nbsp;x</p>",
       "a <b> caf\xC3\xA9 & \xE2\x98\xBA \xC2\xA0x"},
      {"blocks and markers",
       "<html><head><title>T</title><style>p{}</style></head><body><h1>Title</h1><p>One\n  two</p>"
       "<ul><li>first</li><li>second</li></ul><script>var x;</script><div>end<br>line</div></body></html>",
       "# Title\n\nOne two\n\n* first\n* second\n\nend\nline"},
      {"ordered lists and tables", "<ol><li>a</li><li>b</li></ol><table><tr><td>1</td><td>2</td></tr></table>",
       "1. a\n2. b\n\n1 | 2"},
      {"preformatted text keeps its spaces", "<pre>a  b\n  c</pre>", "a  b\n  c"},
      {"bytes that are not UTF-8 are repaired", "<p>caf\xE9</p>", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Block elements decide the breaks: a heading gets "# " and a blank line after it, list items
    // get "* " or their number, and cells in a row are joined by " | ". The title, style and
    // script contents do not appear in the expected text.
    EXPECT_EQ(office::html_text(c.html), c.expected);
  }
  // Lines are wrapped only past 10000 characters.
  std::string words;
  while (words.size() < 12000) words += "word ";
  // The 12000 characters are 2400 words of five characters with their space. 2000 of them fill
  // 9999 characters without the last space, which lies in the range of 9991 to 10000 checked
  // below.
  auto text = office::html_text("<p>" + words + "</p>");
  auto first = text.substr(0, text.find('\n'));
  EXPECT_LE(first.size(), 10000u);
  EXPECT_GT(first.size(), 9990u);
  // This line has 9002 characters and a space at which it could be broken, but it stays whole
  // because it is under the limit.
  EXPECT_EQ(office::html_text("<p>" + std::string(9000, 'x') + " y</p>").find('\n'), std::string::npos);

  TempDir dir;
  // The extension is in capitals to show that its case does not matter.
  auto page = dir.write("page.HTML", "<p>Tom &amp; Jerry</p>");
  EXPECT_EQ(LocalParser().parse(page).pages, std::vector<std::string>{"Tom & Jerry"});
  // A page that yields no text is an error when it goes through the local parser, not a document
  // with an empty page.
  EXPECT_EQ(error_of([&] { LocalParser().parse(dir.write("empty.htm", "<p> </p>")); }), "No text found");
}

TEST(OfficeText, DeeplyNestedHtmlIsReadOnASmallStack) {
  // gumbo frees its tree recursively and copies its open elements into every parse error: a
  // deep page must neither exhaust a small stack nor take memory by the square of its depth.
  std::string html;
  for (int i = 0; i < 15000; ++i) html += "<div>";
  for (int i = 0; i < 15000; ++i) html += "<b>";
  html += "deep";
  // Carries the input into the thread and the result back out. It lives in the frame of the test,
  // so the thread must be joined before the test returns.
  struct Job {
    const std::string* html;
    std::string text;
  } job{&html, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 512 KiB shared among 30000 open elements leaves about 17 bytes for each level, so a recursive
  // call per level could not be expected to fit.
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  // If the thread can't be created, the assertion leaves the test here, before a join on a handle
  // that was never set.
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->text = office::html_text(*j->html);
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job.text is read: it ends the thread's writing and makes the result
  // visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.text, "deep");
}

// Reserves the full length first, so that the inputs of several megabytes are built without
// growing the string again and again.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(OfficeText, HostileHtmlShapesKeepAllTheirText) {
  // Shapes that once took minutes: gumbo's time grew with the square of the nesting, and the
  // walk looked back along a row for every cell and recounted a long line for every piece.
  struct Case {
    const char* name;
    std::string html;
    std::size_t words;  // times "w" is in the text
    std::size_t bars;   // times "|" is in the text
  };
  // The counts follow from the shapes. The second case has 300 sections with one w each and two
  // table cells, so 302, with one bar between the cells. In the third, 50000 cells in a single row
  // need 49999 bars.
  const Case cases[] = {
      {"400000 nested elements", repeated("<div>w", 400000) + repeated("</div>", 400000), 400000, 0},
      {"nesting past the bound, then a sibling",
       repeated("<section><p>w</p>", 300) + repeated("</section>", 300) +
           "<table><tr><td>w</td><td>w</td></tr></table>",
       302, 1},
      {"a row whose cells follow many other nodes",
       "<table><tr>" + repeated("<!-- -->", 50000) + repeated("<td>w</td>", 50000) + "</tr></table>", 50000, 49999},
      {"one line of megabytes", "<p>" + repeated("w ", 2000000) + "</p>", 2000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = office::html_text(c.html);
    // Counting letters and bars shows that no text was lost or doubled, and leaves open where the
    // lines break.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), 'w')), c.words);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')), c.bars);
  }
  // Above the bound the page keeps its lines; below it the flattened elements' text runs on.
  auto deep = office::html_text(repeated("<div>w", 300));
  EXPECT_EQ(deep.substr(0, 6), "w\nw\nw\n");
  // The element at the bound and those below it share the last line, hence the 1 added to the
  // difference. With a bound of 200, say, the text would end in a line of 101 letters. The depth
  // of 300 must stay above the bound for this count to make sense.
  EXPECT_THAT(deep, ::testing::EndsWith("\n" + std::string(300 - office::kMaxHtmlNesting + 1, 'w')));
}

TEST(OfficeText, AStopEndsTheReadingOfAHostilePage) {
  TempDir dir;
  auto page = dir.write("deep.html", repeated("<div>w", 400000) + repeated("</div>", 400000));
  std::stop_source stop;
  // The stop is requested before the reading starts, so the outcome does not depend on how fast
  // the page is read.
  stop.request_stop();
  EXPECT_EQ(error_of([&] { LocalParser().parse(page, stop.get_token()); }), "Couldn't read it: the read was stopped");
}

// A document whose XML inflates past what may be read is cut there, at a start of markup, and
// says so; what was read before the cut is kept.
TEST(OfficeText, DocumentsInflatingPastTheirBoundsAreCutAndSaySo) {
  TempDir dir;
  auto path = dir.path() / "long.docx";
  narv::testing::write_zip(path, {{"word/document.xml", "<a>one</a><b>two</b><c>three</c>"}});
  bool cut = false;
  // The first 25 bytes end inside "three". The last "<" among them is at offset 20, so the text is
  // cut there and the half-read element is dropped whole. Passing the flag is what makes this a
  // cut: the earlier test passes none, and there an entry over the cap is refused.
  EXPECT_EQ(office::zip_entry(path, "word/document.xml", 25, &cut), "<a>one</a><b>two</b>");
  EXPECT_TRUE(cut);
  // The flag is still true from the call before, so this also checks that zip_entry clears it when
  // nothing was cut.
  EXPECT_EQ(office::zip_entry(path, "word/document.xml", 1000, &cut), "<a>one</a><b>two</b><c>three</c>");
  EXPECT_FALSE(cut);

  // Each paragraph holds 6 markup characters: the parser would need a node for each.
  const std::size_t paragraphs = office::kMaxXmlMarkup / 6 + 1000;
  std::string body;
  for (std::size_t i = 0; i < paragraphs; ++i) body += "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
  auto bomb = dir.path() / "bomb.docx";
  narv::testing::write_zip(bomb, {{"word/document.xml", docx_xml(body)}});
  // The cut takes away the closing tags of the body and the document. An unclosed document is
  // otherwise an error, but here the text before the cut is returned with a note.
  auto document = LocalParser().parse(bomb);
  ASSERT_EQ(document.pages.size(), 1u);
  const auto kept = static_cast<std::size_t>(std::count(document.pages[0].begin(), document.pages[0].end(), 'x'));
  // The margin of 10 paragraphs leaves room for the markup of the wrapper, which counts against
  // the same bound. The upper check shows that something was really left out.
  EXPECT_GT(kept, office::kMaxXmlMarkup / 6 - 10);
  EXPECT_LT(kept, paragraphs);
  EXPECT_EQ(document.note, "Only the beginning was read: it holds more than 2000000 elements and attributes");

  auto whole = dir.path() / "whole.docx";
  narv::testing::write_zip(whole, {{"word/document.xml", docx_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>")}});
  // A document within the bounds has no note at all, not an empty one.
  EXPECT_EQ(LocalParser().parse(whole).note, std::nullopt);
}

}  // namespace
}  // namespace narv::ingest

namespace narv::ingest {
namespace {

// The text StreamedText gives a document, read in pieces of `piece` bytes, or its failure.
std::string streamed_text(const fs::path& path, std::size_t piece) {
  std::string text;
  try {
    office::StreamedText reader(path, piece);
    std::string part;
    for (bool more = true; more;) {
      part.clear();
      // The call that returns false can still bring the last part, so the text is added before the
      // loop looks at the flag again.
      more = reader.next(part);
      EXPECT_TRUE(platform::utf8::is_valid(part)) << "a part cut inside a character";
      text += part;
    }
  } catch (const ParseError& e) {
    return std::string("failed: ") + e.what();
  }
  return text;
}

// Uses the same "failed: " prefix as streamed_text, so the two results can be set side by side
// whether the document is good or broken.
std::string whole_text(const fs::path& path) {
  try {
    return office::text(path);
  } catch (const ParseError& e) {
    return std::string("failed: ") + e.what();
  }
}

// An office document read a piece of its XML at a time gives the text of the same document held
// whole, wherever the pieces end: inside names, attributes, references, characters, comments,
// CDATA sections, the document type, paragraphs and the white space that ends them.
TEST(OfficeText, ADocumentReadInPiecesGivesTheTextOfTheWholeDocument) {
  TempDir dir;
  const std::string run = "<w:r><w:t xml:space=\"preserve\">";
  const std::string wide_space = "\xe3\x80\x80";  // U+3000, white space of three bytes
  std::string long_paragraph = "<w:p>" + run + "Start of a long one";
  // Six runs of 70000 spaces stand inside the paragraph, after words 0, 500 and so on up to 2500,
  // and one more ends it. A streaming reader can't tell these apart until the next other character
  // arrives, which for most piece sizes is many pieces later.
  for (int i = 0; i < 3000; ++i)
    long_paragraph += " word" + std::to_string(i) + (i % 500 == 0 ? std::string(70000, ' ') : "");
  long_paragraph += std::string(70000, ' ') + "</w:t></w:r></w:p>";
  struct Case {
    std::string name;
    // Serves as the file extension and also picks the archive entry that holds the XML.
    std::string kind;
    std::string xml;
    bool fails = false;
  } cases[] = {
      {"runs, tabs and breaks", "docx",
       docx_xml("<w:p>" + run + "  Dear </w:t></w:r>" + run +
                "Alice,</w:t><w:tab/><w:br/></w:r></w:p><w:p/>"
                "<w:p>" +
                run + " \t </w:t></w:r></w:p><w:p>" + run + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e" + wide_space +
                "</w:t></w:r>" + "<w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>")},
      {"references", "docx",
       docx_xml("<w:p>" + run +
                "&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; &#233;&#xE9;&#xe9; &unknown;&#0;&#xD800;"
                "&abcdefghijklmnopqrstuvwxyz;&#x0000000041;&#x00000041;.</w:t></w:r></w:p>")},
      {"markup passed over", "docx",
       "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY big \"EXPANDED > [x]\">]>\r\n<w:document " +
           std::string(kWord) +
           "><w:body><!-- a comment -- with <w:p> inside --><?pi some > thing?\?>"
           "<w:p a='1>2' b = \"/>\"><w:r><w:t>one<![CDATA[ hidden <w:t> ]] ]]>two&big;</w:t></w:r></w:p>"
           "<w:p><w:r><w:t>line\r\nbreak</w:t></w:r><w:r><w:t/></w:r></w:p></w:body></w:document>"},
      {"nested paragraphs", "odt",
       odt_xml("<text:p>outer <text:p>inner</text:p> after</text:p><text:p>a<text:s text:c=\"3\"/>b<text:tab/>c"
               "<text:line-break/>d</text:p><text:p>   </text:p><text:h>not a paragraph</text:h>")},
      {"headings only", "odt",
       odt_xml("<text:h>Chapter one</text:h><text:p> " + wide_space + " </text:p><text:h>Two</text:h>")},
      {"nothing at all", "odt", odt_xml("<text:p> </text:p>")},
      {"a long paragraph with long white space", "docx",
       docx_xml(long_paragraph + "<w:p>" + run + "next</w:t></w:r></w:p>")},
      {"mismatched tags", "docx", docx_xml("<w:p><w:r><w:t>a</w:r></w:p>"), true},
      {"an unterminated reference", "docx", docx_xml("<w:p><w:r><w:t>a &amp b</w:t></w:r></w:p>"), true},
      {"an element left open", "docx", "<w:document><w:p><w:r><w:t>text</w:t></w:r>", true},
      {"ill-formed UTF-8", "docx", docx_xml("<w:p><w:r><w:t>bad \xff byte</w:t></w:r></w:p>"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / ("document." + c.kind);
    // Cases of the same kind share a path, so the archive of the case before is removed first.
    fs::remove(path);
    narv::testing::write_zip(path, {{c.kind == "odt" ? "content.xml" : "word/document.xml", c.xml}});
    const auto whole = whole_text(path);
    // Checks the yardstick itself. Without this, a good document that failed in both readers would
    // pass, since failures are compared by their prefix alone.
    EXPECT_EQ(whole.starts_with("failed: "), c.fails) << whole;
    // A piece of one byte puts a boundary at every place in the XML, and the small odd sizes shift
    // the boundaries from one construct to the next. At the other end, 1048576 bytes take in every
    // document of the table in a single piece.
    for (std::size_t piece : {1, 2, 3, 5, 7, 64, 1000, 1 << 20}) {
      SCOPED_TRACE(piece);
      const auto streamed = streamed_text(path, piece);
      // A failure is the same failure; its description of malformed markup may be worded apart.
      if (whole.starts_with("failed: ")) EXPECT_THAT(streamed, ::testing::StartsWith("failed: Couldn't read it: "));
      else EXPECT_EQ(streamed, whole);
    }
  }
}

// An office document whose XML passes the bounds of a reading held whole (its size, or markup
// that would cost the parser more nodes than it may hold) is read whole through its stream, no
// part of it longer than a piece, and says nothing is missing. Read without a stream, it keeps
// the beginning that fits and says so.
TEST(OfficeText, ADocumentPastTheBoundsOfAWholeReadIsStreamedWhole) {
  TempDir dir;
  std::string long_text;
  // Seventy paragraphs of a little over 1 MiB each pass the 64 MB bound with few elements, while
  // the next document passes the markup bound with little text.
  for (int i = 0; i < 70; ++i)
    long_text += "<w:p><w:r><w:t>Part " + std::to_string(i) + std::string(1 << 20, 'x') + "</w:t></w:r></w:p>";
  std::string many;
  for (std::size_t i = 0; i < office::kMaxXmlMarkup / 6 + 1000; ++i) many += "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
  struct Case {
    const char* name;
    std::string body;
    const char* held_note;
    const char* held_start;
  } cases[] = {
      {"past 64 MB of XML", long_text, "Only the beginning was read: its text runs past 64 MB", "Part 0xxx"},
      {"past the markup a whole read holds", many,
       "Only the beginning was read: it holds more than 2000000 elements and attributes", "x\n\nx\n\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "long.docx";
    fs::remove(path);
    narv::testing::write_zip(path, {{"word/document.xml", docx_xml(c.body)}});
    // The text a whole read would give, were it not bounded: paragraphs joined by blank lines.
    std::uint64_t expected = 0, paragraphs = 0;
    // Adds up the text between each "<w:t>" and the next "<". The 5 is the length of the tag. This
    // works because the bodies hold one text element per paragraph and no references, so source
    // bytes and text bytes are equal.
    for (std::size_t at = 0; (at = c.body.find("<w:t>", at)) != std::string::npos; ++paragraphs) {
      at += 5;
      expected += c.body.find('<', at) - at;
    }
    // Two line feeds stand between neighbouring paragraphs. For the first case that is 73400800
    // bytes of text plus 2 * 69, so 73400938.
    expected += 2 * (paragraphs - 1);
    testing::CountingStream stream;
    testing::expect_streamed_whole(LocalParser(), path, stream);
    EXPECT_EQ(stream.pages, 1);
    EXPECT_EQ(stream.bytes, expected);
    EXPECT_LE(stream.longest_part, kTextPieceBytes);

    // The same file read without a stream, where the bounds apply again: a note, and less text
    // than was streamed.
    const auto held = LocalParser().parse(path);
    EXPECT_EQ(held.note, c.held_note);
    ASSERT_EQ(held.pages.size(), 1u);
    EXPECT_TRUE(held.pages[0].starts_with(c.held_start));
    EXPECT_LT(held.pages[0].size(), expected);
  }
}

}  // namespace
}  // namespace narv::ingest

namespace narv::ingest {
namespace {

// The text StreamedHtml gives a page, read about `piece` bytes at a time.
std::string streamed_html(const fs::path& path, std::size_t piece) {
  office::StreamedHtml reader(path, piece);
  std::string text, part;
  for (bool more = true; more;) {
    part.clear();
    more = reader.next(part);
    EXPECT_TRUE(platform::utf8::is_valid(part)) << "a part cut inside a character";
    // The fixed 20000 matters for small pieces: at 1000 bytes a part may reach 28000, which leaves
    // room for the unbroken word of 12000 letters in the test page.
    EXPECT_LE(part.size(), 8 * piece + 20000) << "a part of more than a few pieces";
    text += part;
  }
  return text;
}

// A long page read a piece at a time gives the text of the same page read whole, wherever its
// pieces fall among sections, paragraphs left open, lists, tables, preformatted text, scripts
// and comments that hold markup, long lines and characters of several bytes; a page that gives
// no plain place to cut for many pieces keeps all its text, in order.
TEST(OfficeText, APageReadInPiecesGivesTheTextOfThePageReadWhole) {
  TempDir dir;
  std::string sections = "<!DOCTYPE html><html><head><title>T</title><style>p { x: '<p>' }</style></head><body>";
  // The different divisors make the features meet in changing combinations. Section 21, for
  // example, has a paragraph left open, both lists and preformatted text.
  for (int i = 0; i < 300; ++i) {
    sections += fmt::format("<div class=\"s\"><section><h2>Part {}</h2>\n<p>First words of {} caf\xc3\xa9 \xe2\x82\xac",
                            i, i);
    if (i % 7 == 0) sections += "<p>a paragraph left open";
    if (i % 5 == 1) sections += "<ol><li>one<li>two</ol><ul><li>dot</ul>";
    if (i % 6 == 2) sections += "<table><tr><td>a<td>b</tr><tr><th>c</table>";
    if (i % 9 == 3) sections += "<pre>  kept\n   as  written </pre>";
    // The tags inside the script and the comment are not markup of the page. A reader that cut the
    // page at them would let their contents into the text or lose what follows.
    if (i % 11 == 4) sections += "<script>document.write('<div><p>not text')</script><!-- <p>nor this -->";
    // The only space in this paragraph comes after 12000 letters, past the 10000 at which lines
    // are wrapped.
    if (i % 13 == 5) sections += "<p>" + std::string(12000, 'w') + " " + std::string(300, 'v');
    // The end tag does not always have a paragraph to close: in section 16 the list before it has
    // already ended the paragraph, so the tag stands alone.
    if (i % 4 == 0) sections += "</p><br>line<br/>";
    sections += "</section></div>\n";
  }
  sections += "<p>The end.</body></html>";
  // One list runs through almost the whole page with its items left open, so pieces have to end
  // inside it. Line breaks and markers may then differ from the whole read, and the case compares
  // words.
  std::string one_list = "<html><body><ul>";
  for (int i = 0; i < 2000; ++i) one_list += fmt::format("<li>item {} of the list", i);
  one_list += "</ul><p>after</body></html>";
  struct Case {
    const char* name;
    std::string html;
    bool same;  // the same text as the whole page; else the same words in the same order
  };
  const Case cases[] = {{"sections", sections, true}, {"one long list", one_list, false}};
  // Turns each run of spaces, line feeds, stars and full stops into one space and drops those at
  // the start. "* item 0\n* item 1" becomes "item 0 item 1", so lost markers or extra blank lines
  // make no difference, but a missing or moved word does.
  const auto words = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      const bool space = c == ' ' || c == '\n' || c == '*' || c == '.';
      if (!space) out += c;
      else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "page.html";
    // The stream is a temporary that closes at the end of this statement, so the page is fully
    // written before it is opened for reading.
    std::ofstream(path, std::ios::binary) << c.html;
    const auto whole = office::html_text(c.html);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{4093}, std::size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      const auto streamed = streamed_html(path, piece);
      const auto a = c.same ? streamed : words(streamed), b = c.same ? whole : words(whole);
      // Finds the first place where the two texts differ, or the length of the shorter one if it
      // begins the other. Reaching the end of a proves equality only together with the check of
      // the sizes.
      const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
      EXPECT_EQ(a.size(), b.size());
      // On a failure the message shows up to 160 characters of each text, starting 80 before the
      // difference, instead of printing both texts in full.
      EXPECT_EQ(at, static_cast<std::ptrdiff_t>(a.size())) << "streamed: " << a.substr(at > 80 ? at - 80 : 0, 160)
                                                           << "\nwhole: " << b.substr(at > 80 ? at - 80 : 0, 160);
    }
  }
}

}  // namespace
}  // namespace narv::ingest
