// The plan of a pass: which files it reads, which documents it removes and which it keeps, from
// the listing, the stored documents, the folders that can't be read and the changing counts.
#include "pass/pass_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace narv::ingest::pass {
namespace {

namespace fs = std::filesystem;

// Base for the times in this file, so that the cases can write a time as a few milliseconds after
// it.
constexpr std::int64_t kSeconds = 1'700'000'000;

// Splits the offset into whole seconds and a rest in nanoseconds: 1010 becomes one second after
// the base and 10'000'000 ns. The offset must not be negative, because its remainder is cast to an
// unsigned number.
graph::DbDate at_ms(std::int64_t ms) {
  return *graph::DbDate::from_unix(kSeconds + ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
}

// A file as the walk would list it, with its time in milliseconds after kSeconds. The test turns
// it into a PondIngestor::ListedFile.
struct Listed {
  const char* path;
  std::int64_t size;
  std::optional<std::int64_t> ms;  // none: the walk could not tell the modification time
};
// A document of an earlier pass. Only these three fields are set on the graph::PondDocument made
// from it.
struct Stored {
  const char* path;
  std::int64_t size;
  std::int64_t ms;
};

// Paths joined by spaces; a read with a stored document is marked "+".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // No space goes before the first item, so an empty list gives "", which is how the cases say
  // that a list of the plan is empty.
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Also checks that an attached document has the path of the file it is attached to; the "+" alone
// would not show a mix-up.
std::string reads_of(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& read : plan.read) {
    if (read.existing) {
      EXPECT_EQ(read.existing->path, document_path(read.path));
    }
    // The path goes through document_path, so a name that isn't UTF-8 is compared in its escaped
    // form: the byte FF shows as U+10FFFF and FE as U+10FFFE.
    out.push_back(document_path(read.path) + (read.existing ? "+" : ""));
  }
  return joined(out);
}

// Each list is compared as one string, so its order counts as well as its members. The rows on
// times mark the edge: 9 ms apart keeps a document, 10 ms apart reads the file again.
TEST(PassPlan, ReadsNewAndChangedFilesRemovesGoneOnesAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::vector<Listed> listed;
    std::vector<Stored> stored;
    // Folders the walk could not read. A document at or below one of them is kept though its file
    // isn't listed, since the missing file proves nothing.
    std::vector<const char*> unreadable;
    // Counts by document path. In these cases, only whether the path is still listed decides what
    // is forgotten.
    std::map<std::string, int> changing;
    const char* read;
    const char* remove;
    const char* keep;
    const char* forget_changing;
  };
  // clang-format off
  const Case cases[] = {
      {"a new file is read",
       {{"/p/a.txt", 5, 0}}, {}, {}, {},
       "/p/a.txt", "", "", ""},
      {"an unchanged file is kept, within 10 ms either way",
       {{"/p/a.txt", 5, 9}, {"/p/b.txt", 6, 0}}, {{"/p/a.txt", 5, 0}, {"/p/b.txt", 6, 9}}, {}, {},
       "", "", "/p/a.txt /p/b.txt", ""},
      {"another size or a time 10 ms away is read again with its document",
       {{"/p/a.txt", 6, 0}, {"/p/b.txt", 5, 10}}, {{"/p/a.txt", 5, 0}, {"/p/b.txt", 5, 0}}, {}, {},
       "/p/a.txt+ /p/b.txt+", "", "", ""},
      {"a file without a modification time is read again",
       {{"/p/a.txt", 5, std::nullopt}}, {{"/p/a.txt", 5, 0}}, {}, {},
       "/p/a.txt+", "", "", ""},
      {"the documents of gone files go, in the stored order",
       {{"/p/b.txt", 1, 0}}, {{"/p/c.txt", 1, 0}, {"/p/b.txt", 1, 0}, {"/p/a.txt", 1, 0}}, {}, {},
       "", "/p/c.txt /p/a.txt", "/p/b.txt", ""},
      {"a folder that can't be read keeps its documents",
       {}, {{"/p/gone/a.txt", 1, 0}, {"/p/gone", 1, 0}, {"/p/other/b.txt", 1, 0}}, {"/p/gone"}, {},
       "", "/p/other/b.txt", "/p/gone/a.txt /p/gone", ""},
      {"a folder that can't be read holds only what lies under its whole name",
       {}, {{"/p/gone-too/a.txt", 1, 0}, {"/p/gone/x/b.txt", 1, 0}, {"/p/more/c.txt", 1, 0}}, {"/p/gone", "/p/more/"}, {},
       "", "/p/gone-too/a.txt", "/p/gone/x/b.txt /p/more/c.txt", ""},
      {"reads go in the listing's order, whatever the stored order",
       {{"/p/a.txt", 2, 0}, {"/p/b.txt", 1, 0}, {"/p/c.txt", 2, 0}}, {{"/p/c.txt", 1, 0}, {"/p/a.txt", 1, 0}}, {}, {},
       "/p/a.txt+ /p/b.txt /p/c.txt+", "", "", ""},
      {"the changing counts of files no longer listed are forgotten",
       {{"/p/a.txt", 1, 0}}, {{"/p/a.txt", 1, 0}}, {}, {{"/p/a.txt", 2}, {"/p/b.txt", 1}, {"/p/gone/c.txt", 2}},
       "", "", "/p/a.txt", "/p/b.txt /p/gone/c.txt"},
      {"a name that isn't UTF-8 is known by its escaped text",
       {{"/p/\xff.txt", 1, 0}, {"/p/\xfe.txt", 1, 0}}, {{"/p/\xf4\x8f\xbf\xbf.txt", 1, 0}}, {}, {},
       "/p/\xf4\x8f\xbf\xbe.txt", "", "/p/\xf4\x8f\xbf\xbf.txt", ""},
      {"nothing listed and nothing stored plans nothing",
       {}, {}, {"/p"}, {},
       "", "", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<PondIngestor::ListedFile> listed;
    for (const auto& l : c.listed)
      listed.push_back({l.path, l.size, l.ms ? std::optional(at_ms(*l.ms)) : std::nullopt});
    std::vector<graph::PondDocument> stored;
    for (const auto& s : c.stored) {
      graph::PondDocument doc;
      doc.path = s.path;
      doc.size = s.size;
      doc.modified_at = at_ms(s.ms);
      stored.push_back(doc);
    }
    // The paths keep their spelling, so "/p/more/" reaches plan() with its closing slash and has
    // to work like "/p/gone" without one.
    std::vector<fs::path> unreadable(c.unreadable.begin(), c.unreadable.end());

    // A stored document that is read again is in neither remove nor keep: a listed size of 6
    // against a stored 5 gives only "/p/a.txt+" in read.
    const auto planned = plan(listed, stored, unreadable, c.changing);
    EXPECT_EQ(reads_of(planned), c.read) << c.what;
    EXPECT_EQ(joined(planned.remove), c.remove) << c.what;
    EXPECT_EQ(joined(planned.keep), c.keep) << c.what;
    EXPECT_EQ(joined(planned.forget_changing), c.forget_changing) << c.what;
  }
}

// Covers what the joined paths can't show: the size carried by a read and the other fields of its
// document.
TEST(PassPlan, AReadCarriesItsFilesSizeAndItsWholeDocument) {
  graph::PondDocument doc;
  doc.id = 7;
  doc.path = "/p/a.txt";
  doc.title = "A";
  doc.size = 1;
  doc.modified_at = at_ms(0);
  const auto planned = plan({{"/p/a.txt", 3, at_ms(0)}}, {doc}, {}, {});
  ASSERT_EQ(planned.read.size(), 1u);
  // The size is the 3 of the listing, not the 1 stored with the document.
  EXPECT_EQ(planned.read[0].size, 3u);
  // Compares the whole document, so the id 7 and the title have to come through the plan
  // unchanged.
  EXPECT_EQ(planned.read[0].existing, doc);
}

}  // namespace
}  // namespace narv::ingest::pass
