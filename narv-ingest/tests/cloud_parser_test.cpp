/*
 * Runs the service-backed, local and combined parsers against a fake service and small files in a
 * temporary folder. A scripted reply goes into the fake, a parser turns it into pages or a
 * ParseError, and outcome() flattens either into one string that a table row can state. The fake's
 * call count is checked beside the text, because the same text can come from the service or from a
 * local fallback. Each table case gets a new fake, so its count and recorded arguments belong to
 * that case alone.
 */
#include "narv/ingest/cloud_parser.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/ingest/local_parser.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/fake_narv_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using narv::testing::FakeNarvService;
using narv::testing::Op;
using narv::testing::TempDir;
using ::testing::HasSubstr;

// The filename is fixed at "f", unlike any file used here, so a title taken from the reply instead
// of the path would show up.
api::DocumentResult result(bool success, std::optional<api::Content> content, std::optional<std::string> error = {}) {
  api::DocumentResult r;
  r.filename = "f";
  r.success = success;
  r.content = std::move(content);
  r.error = std::move(error);
  return r;
}
api::Content text(std::string t) { return {std::move(t)}; }
// Unlike text(), which holds a single string and becomes one page, each element here becomes a
// page of its own.
api::Content list(std::vector<std::string> t) { return {std::move(t)}; }

// "ok:<pages joined by |>" or "error:<sentence>".
std::string outcome(const DocumentParser& parser, const fs::path& path) {
  // Only ParseError becomes a string. Any other exception leaves this helper and fails the test,
  // so an error from the service must be translated by the parser before it gets here.
  try {
    auto document = parser.parse(path);
    std::string joined;
    for (const auto& page : document.pages) joined += (joined.empty() ? "" : "|") + page;
    return "ok:" + joined;
  } catch (const ParseError& e) {
    return std::string("error:") + e.what();
  }
}

TEST(CloudParser, TakesWhatTheServiceExtracts) {
  CloudParser parser(std::make_shared<FakeNarvService>());
  // a.PNG shows that letter case in the extension does not matter.
  for (const char* name : {"a.pdf", "a.pptx", "a.docx", "a.md", "a.PNG", "a.mp4", "a.ogg", "a.html"})
    EXPECT_TRUE(parser.can_parse(name)) << name;
  // The extension has to match whole: a.md is taken but a.markdown is not.
  for (const char* name : {"a.json", "a.log", "a.odt", "a.tsv", "a.markdown", "README"})
    EXPECT_FALSE(parser.can_parse(name)) << name;
}

TEST(CloudParser, RepliesBecomePagesOrErrors) {
  TempDir dir;
  // The content need not be a readable PDF, since the fake supplies every reply. The space and
  // capital in the name matter for the title check at the end.
  auto file = dir.write("Annual report.pdf", "%PDF-1.4 ...");
  // clang-format off
  struct Case {
    std::string name;
    // Holds either a list of results or a NarvError, so replies and failed calls share one table.
    narv::testing::Answer<Op::extract> answer;
    std::string expected;
  } cases[] = {
      {"one text, one page", std::vector{result(true, text(" whole text "))}, "ok: whole text "},
      {"a list, one page each", std::vector{result(true, list({"one", "two", "three"}))}, "ok:one|two|three"},
      {"no results", std::vector<api::DocumentResult>{}, "error:Couldn't read it: no answer"},
      {"unsuccessful without a reason", std::vector{result(false, std::nullopt)}, "error:Couldn't read it: extraction failed"},
      {"unsuccessful with a reason", std::vector{result(false, text("x"), "Encrypted PDF")},
       "error:Couldn't read it: Encrypted PDF"},
      {"successful without content", std::vector{result(true, std::nullopt)}, "error:Couldn't read it: extraction failed"},
      {"all blank", std::vector{result(true, list({" ", "\n\t"}))}, "error:No text found"},
      {"service offline", api::NarvError::offline(), "error:Could not reach the narv. Check your connection."},
      {"signed out", api::NarvError::signed_out(),
       "error:The narv does not recognise this computer any more. Please sign in again."},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeNarvService>();
    service->answer<Op::extract>(c.answer);
    CloudParser parser(service);
    EXPECT_EQ(outcome(parser, file), c.expected);
    // Stops the test here because the next line indexes the first call. It also shows that a
    // failure, such as being offline, is not retried.
    ASSERT_EQ(service->count(Op::extract), 1u);
    // One file; the text alone: no chunks, enrichment, summary or token count.
    auto args = service->calls(Op::extract)[0].arguments();
    ASSERT_EQ(args.find("files")->items().size(), 1u);
    EXPECT_EQ(json::read_string(*args.find("files")->items()[0].find("path")), file.string());
    // Comparing the whole serialised object also catches an option that is added or whose default
    // changes, not just the ones named here.
    EXPECT_EQ(
        json::dump(args.find("options")->to_json()),
        R"({"chunks":false,"count_tokens":false,"enrich":false,"summarise":false,"summary_length":"medium","window":0})");
  }
  auto service = std::make_shared<FakeNarvService>();
  service->answer<Op::extract>(std::vector{result(true, text("x"))});
  auto document = CloudParser(service).parse(file);
  EXPECT_EQ(document.title, "Annual report");
}

TEST(CloudParser, AVanishedFileFailsBeforeAnyUpload) {
  TempDir dir;
  auto service = std::make_shared<FakeNarvService>();
  EXPECT_EQ(outcome(CloudParser(service), dir.path() / "gone.pdf"),
            "error:Couldn't read it: No such file or directory");
  // A zero count proves the file is checked before the request; the error text alone would not
  // show that.
  EXPECT_EQ(service->count(Op::extract), 0u);
}

// With a fallback, a failed or blank service reply leads to a local attempt if the local reader
// takes that kind. The local result then stands even when it is an error, as for broken.pdf. For a
// kind it does not take, such as .pptx, the service's error is kept.
TEST(CombinedParser, ModeKindAndOutcome) {
  TempDir dir;
  auto pdf = dir.path() / "report.pdf";
  // This has to be a genuine PDF with text, because the offline and local cases really read it.
  narv::testing::write_text_pdf(pdf, {{"A text PDF that pdftotext reads locally."}});
  auto broken_pdf = dir.write("broken.pdf", "not a pdf at all");
  auto json = dir.write("data.json", "{\"a\": 1}");
  auto pptx = dir.write("deck.pptx", "PK");
  auto bare = dir.write("README", "plain");
  auto video = dir.write("clip.mp4", "....");
  auto txt = dir.write("notes.txt", "local notes");
  const std::string offline = "error:Could not reach the narv. Check your connection.";

  enum class Mode { Local, Cloud };
  struct Case {
    std::string name;
    Mode mode;
    fs::path file;
    std::optional<narv::testing::Answer<Op::extract>> service;  // none: the service is never asked
    std::string expected;
  } cases[] = {
      {"cloud: pdf read by the service", Mode::Cloud, pdf, std::vector{result(true, list({"p1", "p2"}))}, "ok:p1|p2"},
      {"cloud: pdf read locally while the service is unreachable", Mode::Cloud, pdf, api::NarvError::offline(),
       "ok:A text PDF that pdftotext reads locally.\n"},
      {"cloud: a local failure shows the local error", Mode::Cloud, broken_pdf, api::NarvError::offline(),
       "error:Couldn't read it: Syntax Warning: May not be a PDF file (continuing anyway)"},
      {"cloud: the service's Empty falls back too", Mode::Cloud, txt, std::vector{result(true, text(" "))},
       "ok:local notes"},
      {"cloud: json goes straight to the local reader", Mode::Cloud, json, std::nullopt, "ok:{\"a\": 1}"},
      {"cloud: pptx keeps the service's error", Mode::Cloud, pptx, api::NarvError::offline(), offline},
      {"cloud: video keeps the service's error", Mode::Cloud, video, api::NarvError::offline(), offline},
      {"local: pptx is not taken", Mode::Local, pptx, std::nullopt,
       "error:The narv can't read .pptx files on this computer (cloud-enhanced ponds can)"},
      {"local: video is not taken", Mode::Local, video, std::nullopt,
       "error:The narv can't read .mp4 files on this computer (cloud-enhanced ponds can)"},
      {"local: no extension", Mode::Local, bare, std::nullopt,
       "error:The narv can't read . files on this computer (cloud-enhanced ponds can)"},
      {"local: pdf", Mode::Local, pdf, std::nullopt, "ok:A text PDF that pdftotext reads locally.\n"},
  };
  LocalParser local;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeNarvService>();
    if (c.service) service->answer<Op::extract>(*c.service);
    CloudParser cloud(service);
    // The first argument is the main reader and the second the fallback; nullptr means there is
    // none. For data.json in cloud mode the main reader declines the extension, so the local one
    // is used without a request.
    auto combined = c.mode == Mode::Local ? CombinedParser(local, nullptr) : CombinedParser(cloud, &local);
    EXPECT_EQ(outcome(combined, c.file), c.expected);
    // Tells a fallback from a direct local read: report.pdf gives the same text offline and in
    // local mode, but with one call in the first case and none in the second.
    EXPECT_EQ(service->count(Op::extract), c.service ? 1u : 0u);
  }
}

TEST(CombinedParser, CanParseIsEitherReader) {
  LocalParser local;
  CloudParser cloud(std::make_shared<FakeNarvService>());
  CombinedParser local_pond(local, nullptr), cloud_pond(cloud, &local);
  struct Case {
    const char* name;
    // These are the answers expected of the two combined parsers, not of the single readers:
    // a.json is true under cloud although CloudParser alone refuses it.
    bool local, cloud;
  } cases[] = {
      {"a.pdf", true, true},  {"a.json", true, true},   {"a.odt", true, true},    {"a.pptx", false, true},
      {"a.mp3", false, true}, {"README", false, false}, {"a.xlsx", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_pond.can_parse(c.name), c.local) << c.name;
    EXPECT_EQ(cloud_pond.can_parse(c.name), c.cloud) << c.name;
  }
}

TEST(ParseTitle, NameWithoutItsLastExtension) {
  // Only the last extension goes, so "report.final.docx" keeps ".final". A leading dot does not
  // start an extension, and a path with no file name gives an empty title.
  EXPECT_EQ(parse::title("/a/b/report.final.docx"), "report.final");
  EXPECT_EQ(parse::title("/a/.profile"), ".profile");
  EXPECT_EQ(parse::title("/"), "");
}

}  // namespace
}  // namespace narv::ingest
