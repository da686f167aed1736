// The helper that keeps tesseract loaded, against the tesseract command it stands in for.
#include "narv/ingest/text_recogniser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/platform/files.hpp"
#include "narv/testing/documents.hpp"
#include "narv/testing/temp_dir.hpp"
#include "programs.hpp"

namespace narv::ingest {
namespace {

namespace fs = std::filesystem;
using local::TextRecogniser;
using narv::testing::TempDir;
using namespace std::chrono_literals;

std::string bytes_of(const fs::path& path) {
  std::string bytes;
  if (auto error = platform::files::read_all(path, bytes)) throw std::runtime_error(error.message());
  return bytes;
}

// What a recognition gives: its text, or its failure's sentence.
std::string outcome(const TextRecogniser& recogniser, std::string picture,
                    std::chrono::milliseconds limit = kProgramTimeLimit) {
  try {
    return "text: " + recogniser.recognise(std::move(picture), limit, {});
  } catch (const ParseError& e) {
    return "failed: " + e.detail();
  }
}

fs::path helper() {
  auto found = TextRecogniser::installed_helper();
  if (!found) throw std::runtime_error("narv-ocr is not built beside the tests");
  return *found;
}

// Pictures that read, that hold nothing to read, and that do not decode.
struct Pictures {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> named;
  Pictures() {
    narv::testing::write_text_picture(dir.path() / "a.png", "PICTURE OF TEXT");
    narv::testing::write_text_picture(dir.path() / "b.png", "Another Line, of 42 words");
    narv::testing::write_scanned_pdf(dir.path() / "scan.pdf", "HELLO SCANNED WORLD");
    const auto a = bytes_of(dir.path() / "a.png");
    named = {{"text", a},
             {"other text", bytes_of(dir.path() / "b.png")},
             {"page drawn from a scan", bytes_of(local::render_pdf_page(dir.path() / "scan.pdf", 1, dir.path()))},
             {"cut short", a.substr(0, a.size() / 3)},
             {"a PNG's signature and noise", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x5a')}};
  }
};

TEST(TextRecogniser, TheHelperReadsEveryPictureAsTheCommandDoes) {
  Pictures pictures;
  const TextRecogniser command;
  const TextRecogniser helpers(helper(), 2);
  std::vector<std::string> expected;
  for (const auto& [name, bytes] : pictures.named) expected.push_back(outcome(command, bytes));
  EXPECT_EQ(expected[0], "text: PICTURE OF TEXT\n");
  EXPECT_EQ(expected[3].rfind("failed: ", 0), 0u);
  // Each picture twice, so that a helper serves pictures after others, from four threads at once
  // over two helpers.
  std::vector<std::future<std::vector<std::string>>> readers;
  for (int reader = 0; reader < 4; ++reader)
    readers.push_back(std::async(std::launch::async, [&, reader] {
      std::vector<std::string> got;
      for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < pictures.named.size(); ++i)
          got.push_back(outcome(helpers, pictures.named[(i + reader) % pictures.named.size()].second));
      return got;
    }));
  for (int reader = 0; reader < 4; ++reader) {
    const auto got = readers[reader].get();
    for (std::size_t k = 0; k < got.size(); ++k) {
      const auto i = (k % pictures.named.size() + reader) % pictures.named.size();
      SCOPED_TRACE(pictures.named[i].first);
      EXPECT_EQ(got[k], expected[i]);
    }
  }
}

// Helpers that fail in each way they can: the picture they held fails as the command's would, or
// goes to the command when the helper never started; the next picture is served again.
TEST(TextRecogniser, AHelperThatFailsCostsAtMostThePictureItHeld) {
  Pictures pictures;
  const auto& picture = pictures.named[0].second;
  const auto marker = pictures.dir.path() / "started once";
  const auto real = helper().string();
  struct Case {
    const char* name;
    std::string helper;  // the fake helper's shell script
    std::chrono::milliseconds limit;
    std::string first;  // the first picture's outcome; the second reads
  } cases[] = {
      {"it ends as it is given a picture",
       "if [ -e '" + marker.string() + "' ]; then exec '" + real + "'; fi; : > '" + marker.string() +
           "'; printf R; head -c 8 > /dev/null; exit 1",
       kProgramTimeLimit, "failed: it failed"},
      {"it hangs",
       "if [ -e '" + marker.string() + "' ]; then exec '" + real + "'; fi; : > '" + marker.string() +
           "'; printf R; exec sleep 1000",
       200ms, "failed: tesseract took longer than 200 ms and was stopped"},
      {"it never loads", "exit 1", kProgramTimeLimit, "text: by the command\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    testing::FakePrograms programs;
    programs.real("head");
    programs.real("sleep");
    programs.script("tesseract", "/bin/cat > /dev/null; echo 'by the command'");
    programs.script("narv-ocr", c.helper);
    const TextRecogniser helpers(programs.folder() / "narv-ocr", 1);
    EXPECT_EQ(outcome(helpers, picture, c.limit), c.first);
    const auto second = outcome(helpers, picture);
    EXPECT_EQ(second, c.first == "text: by the command\n" ? c.first : "text: PICTURE OF TEXT\n");
  }
}

}  // namespace
}  // namespace narv::ingest
