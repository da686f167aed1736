/*
 * Checks the export writers on small graphs built in memory, mostly by comparing whole files with
 * text written out here. An Everything value goes through write_export in one of four formats, and
 * the paths it returns are then read back. The graphs hold links to missing entities, unsaved
 * documents, hostile names and invalid UTF-8, and the tests fix what each format does with them.
 * Later tests cover targets that cannot be written, where a StoreError is expected, and the
 * reading of format names from JSON.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "narv/graph/export.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/utf8.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
namespace fs = std::filesystem;
using testing::file_bytes;
using testing::TempFolder;

// Takes the mention count as given and does not derive it from any mentions, so a test may set the
// two independently.
GraphEntity entity(std::int64_t id, std::string type, std::string name, std::int64_t mentions,
                   std::vector<std::string> aliases = {}) {
  GraphEntity e;
  e.id = id;
  e.type = std::move(type);
  e.name = std::move(name);
  e.mention_count = mentions;
  e.aliases = std::move(aliases);
  return e;
}

// Passing no id stands for a document that was never saved, which the mentions have no id to refer
// to.
PondDocument document(std::optional<std::int64_t> id, std::string title, std::string path,
                      std::optional<std::string> summary = std::nullopt) {
  PondDocument d;
  d.id = id;
  d.title = std::move(title);
  d.path = std::move(path);
  d.folder = "/docs";
  d.summary = std::move(summary);
  return d;
}

// Each file of `folder` named in `files` holds exactly its text.
void expect_contents(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  // Only the listed files are checked; extra files in the folder go unnoticed, so the tests
  // compare the returned paths as well.
  for (const auto& [name, text] : files) EXPECT_EQ(file_bytes(folder / name), text) << name;
}

// Small enough to read whole in the expectations below.
Everything small_pond() {
  Everything all;
  all.entities = {entity(1, "Person", "Jane", 3, {"J. \"Jo\" Doe", "JD"}), entity(2, "Organization", "Acme", 2),
                  entity(3, "Person", "Loner", 1)};
  // The same relation from two documents stays as two entries. The third points at entity 9, which
  // does not exist, and names no document.
  all.relations = {{1, 2, "works_for", std::string("Report")},
                   {1, 2, "works_for", std::string("Memo")},
                   {2, 9, "owns", std::nullopt}};
  // The title ACME clashes with the entity Acme when case is ignored, and the last document has no
  // id.
  all.documents = {document(10, "ACME", "/docs/acme.txt", "Line one\nline two"), document(11, "Memo", "/docs/memo.txt"),
                   document(std::nullopt, "Unsaved", "/docs/unsaved.txt")};
  // Acme is listed before Jane for document 10, against the entity order, and the last pair refers
  // to the missing entity 9.
  all.mentions = {{2, 10}, {1, 10}, {1, 11}, {9, 11}};
  return all;
}

TEST(ExportVault, NotesLinkEntitiesAndDocuments) {
  TempFolder tmp;
  auto paths = write_export(small_pond(), PondExport::Obsidian, "My pond", tmp.path(), "5 March 2024");
  // Entity notes come first in entity order, then document notes, then the index. The unsaved
  // document gets no note, and ACME gives way to the entity Acme and becomes "ACME 2".
  std::vector<fs::path> expected = {tmp.path() / "Person/Jane.md",    tmp.path() / "Organization/Acme.md",
                                    tmp.path() / "Person/Loner.md",   tmp.path() / "Documents/ACME 2.md",
                                    tmp.path() / "Documents/Memo.md", tmp.path() / "My pond.md"};
  EXPECT_EQ(paths, expected);
  // Each relation shows on both notes, as "works for [[Acme]]" on one and "[[Jane]] works for
  // this" on the other, twice because there are two relations. The link to entity 9 is left out,
  // as is its mention in Memo. The mentions in ACME 2 follow entity order, so Jane precedes Acme.
  // The index still counts the unsaved document among its three.
  expect_contents(
      tmp.path(),
      {
          {"Person/Jane.md",
           "---\ntype: \"Person\"\nmentions: 3\naliases: [\"J. \\\"Jo\\\" Doe\", \"JD\"]\ntags: [\"person\"]\n---\n\n"
           "# Jane\n\n## Connections\n- works for [[Acme]]\n- works for [[Acme]]\n\n"
           "## Mentioned in\n- [[ACME 2]]\n- [[Memo]]\n"},
          {"Organization/Acme.md",
           "---\ntype: \"Organization\"\nmentions: 2\ntags: [\"organization\"]\n---\n\n# Acme\n\n"
           "## Connections\n- [[Jane]] works for this\n- [[Jane]] works for this\n\n## Mentioned in\n- [[ACME 2]]\n"},
          {"Person/Loner.md", "---\ntype: \"Person\"\nmentions: 1\ntags: [\"person\"]\n---\n\n# Loner\n\n"},
          {"Documents/ACME 2.md",
           "---\nsource: \"/docs/acme.txt\"\n---\n\n# ACME\n\nLine one\nline two\n\n"
           "## Mentions\n- [[Jane]] (person)\n- [[Acme]] (organization)\n"},
          {"Documents/Memo.md", "---\nsource: \"/docs/memo.txt\"\n---\n\n# Memo\n\n## Mentions\n- [[Jane]] (person)\n"},
          {"My pond.md", "# My pond\n\nExported from File Narvalet on 5 March 2024: 3 entities from 3 documents.\n"},
      });
}

TEST(ExportVault, AnEmptyPondWritesOnlyTheIndex) {
  TempFolder tmp;
  // The out folder does not exist beforehand, so the export has to create it. The slash is
  // replaced in the file name but kept in the heading.
  auto paths = write_export({}, PondExport::Obsidian, "a/b", tmp.path() / "out", "1 January 2025");
  ASSERT_EQ(paths, std::vector<fs::path>{tmp.path() / "out/a b.md"});
  EXPECT_EQ(file_bytes(paths[0]),
            "# a/b\n\nExported from File Narvalet on 1 January 2025: 0 entities from 0 documents.\n");
  EXPECT_EQ(export_date(2024, 3, 5), "5 March 2024");
}

TEST(ExportVault, NamesFromDataStayInsideTheTarget) {
  TempFolder tmp;
  Everything all;
  // Both the type, which becomes a folder, and the name, which becomes a file, try to climb out or
  // start at the root. An empty type is covered too.
  all.entities = {entity(1, "..", "..", 1), entity(2, "", "/etc/passwd", 1), entity(3, "a/../../b", "x\ny", 1)};
  all.documents = {document(4, "../../escape", "/d\n---\nevil: true")};
  auto paths = write_export(all, PondExport::Obsidian, "..", tmp.path() / "out", "1 May 2024");
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    // The comparison works on the path text alone, and a path outside the target would start with
    // "..".
    auto relative = p.lexically_relative(tmp.path() / "out");
    EXPECT_FALSE(relative.empty());
    EXPECT_NE(*relative.begin(), "..");
    EXPECT_TRUE(fs::is_regular_file(p));
  }
  // A type or name of only dots falls back to Untitled, while "a/../../b" turns into the single
  // folder "a .. .. b".
  EXPECT_EQ(paths.front(), tmp.path() / "out/Untitled/Untitled.md");
  EXPECT_EQ(paths[1], tmp.path() / "out/Untitled/etc passwd.md");
  EXPECT_EQ(paths[2], tmp.path() / "out/a .. .. b/x y.md");
  EXPECT_EQ(paths[3], tmp.path() / "out/Documents/.. .. escape.md");
  EXPECT_EQ(paths.back(), tmp.path() / "out/Untitled.md");
  // The path cannot end the front matter early.
  EXPECT_EQ(file_bytes(paths[3]).substr(0, 43), "---\nsource: \"/d\\n---\\nevil: true\"\n---\n\n# ..");

  // The file writer itself refuses a parent step, an absolute path and an empty path part, whether
  // or not the caller has already cleaned the name.
  EXPECT_THROW(write_export_file(tmp.path(), "../x", "x"), StoreError);
  EXPECT_THROW(write_export_file(tmp.path(), "/abs", "x"), StoreError);
  EXPECT_THROW(write_export_file(tmp.path(), "a//b", "x"), StoreError);
}

TEST(ExportTables, CsvJsonAndGraphml) {
  TempFolder tmp;
  Everything all = small_pond();
  // These edits put a comma, a quote and a bare carriage return into fields, each of which forces
  // CSV quoting.
  all.entities[1].name = "Acme, Inc.";
  all.documents[1].title = "5\" disk";
  all.documents[1].summary = "cr\ronly";
  auto csv_paths = write_export(all, PondExport::Csv, "R&D <2024>", tmp.path());
  EXPECT_EQ(csv_paths, (std::vector<fs::path>{tmp.path() / "entities.csv", tmp.path() / "relations.csv",
                                              tmp.path() / "documents.csv"}));
  // Aliases share one field, joined by "; ", and the quotes inside are doubled. The relation to
  // entity 9 keeps its row with an empty target and document, and the unsaved document is listed
  // too.
  expect_contents(
      tmp.path(),
      {
          {"entities.csv",
           "id,type,name,aliases,mentions\n1,Person,Jane,\"J. \"\"Jo\"\" Doe; JD\",3\n2,Organization,\"Acme, Inc.\",,2\n"
           "3,Person,Loner,,1\n"},
          {"relations.csv",
           "source,relation,target,document\nJane,works_for,\"Acme, Inc.\",Report\nJane,works_for,\"Acme, Inc.\",Memo\n"
           "\"Acme, Inc.\",owns,,\n"},
          {"documents.csv",
           "title,path,summary\nACME,/docs/acme.txt,\"Line one\nline two\"\n\"5\"\" disk\",/docs/memo.txt,\"cr\ronly\"\n"
           "Unsaved,/docs/unsaved.txt,\n"},
      });

  auto json_paths = write_export(all, PondExport::Json, "R&D <2024>", tmp.path());
  ASSERT_EQ(json_paths, std::vector<fs::path>{tmp.path() / "R&D 2024.json"});
  auto text = file_bytes(json_paths[0]);
  // Keys are written in alphabetical order, so "documents" opens the file, and the indent is two
  // spaces.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"documents\": [");
  EXPECT_NE(
      text.find("{\n      \"aliases\": [],\n      \"id\": 2,\n      \"mentions\": 2,\n      \"name\": \"Acme, Inc.\",\n"
                "      \"type\": \"Organization\"\n    }"),
      std::string::npos)
      << text;
  // JSON keeps the unsaved document, with null as its id.
  EXPECT_NE(text.find("\"id\": null,"), std::string::npos);
  // The target stays as the raw id 9 although no such entity is exported, so a reader must expect
  // ids that lead nowhere.
  EXPECT_NE(text.find("\"document\": null,\n      \"source\": 2,\n      \"target\": 9,"), std::string::npos);
  // The file ends at the closing brace, without a final line break.
  EXPECT_EQ(text.substr(text.size() - 3), "]\n}");

  auto graph_paths = write_export(all, PondExport::Graphml, "R&D <2024>", tmp.path());
  ASSERT_EQ(graph_paths, std::vector<fs::path>{tmp.path() / "R&D 2024.graphml"});
  auto graph = file_bytes(graph_paths[0]);
  // The id attribute holds the full pond name, escaped, while the file name has lost the brackets.
  EXPECT_NE(graph.find("  <graph id=\"R&amp;D &lt;2024&gt;\" edgedefault=\"directed\">\n"), std::string::npos);
  // Edges are numbered from 0, and nodes are named n plus the entity id.
  EXPECT_NE(
      graph.find("    <edge id=\"e0\" source=\"n1\" target=\"n2\"><data key=\"relation\">works_for</data></edge>\n"),
      std::string::npos);
  EXPECT_EQ(graph.substr(graph.size() - 22), "  </graph>\n</graphml>\n");
}

TEST(ExportTables, AnEmptyPond) {
  TempFolder tmp;
  write_export({}, PondExport::Csv, "p", tmp.path());
  // A table without rows still has its header line.
  EXPECT_EQ(file_bytes(tmp.path() / "entities.csv"), "id,type,name,aliases,mentions\n");
  EXPECT_EQ(file_bytes(tmp.path() / "relations.csv"), "source,relation,target,document\n");
  EXPECT_EQ(file_bytes(tmp.path() / "documents.csv"), "title,path,summary\n");
  write_export({}, PondExport::Json, "p", tmp.path());
  EXPECT_EQ(
      file_bytes(tmp.path() / "p.json"),
      "{\n  \"documents\": [],\n  \"entities\": [],\n  \"mentions\": [],\n  \"pond\": \"p\",\n  \"relations\": []\n}");
  write_export({}, PondExport::Graphml, "p", tmp.path());
  auto graph = file_bytes(tmp.path() / "p.graphml");
  // The text before the graph element is skipped; the search needs the two leading spaces so that
  // it does not stop at the graphml tag.
  EXPECT_EQ(graph.substr(graph.find("  <graph")),
            "  <graph id=\"p\" edgedefault=\"directed\">\n  </graph>\n</graphml>\n");
}

// Stored text need not be valid UTF-8 (a pond from elsewhere, a damaged file): no content is
// refused, and every format gets U+FFFD in place of the invalid bytes.
TEST(ExportText, InvalidUtf8IsReplacedInEveryFormat) {
  // The byte \xf6 can never occur in UTF-8, and \xc3 announces a second byte that does not follow.
  // Each becomes one U+FFFD.
  const std::string bad = "Bj\xf6rn \xc3";
  Everything all = small_pond();
  all.entities[0].name = bad;
  all.entities[0].aliases = {bad};
  all.entities[1].type = "Org\xff";
  all.relations[0].type = "knows\xfe";
  all.relations[0].document_title = bad;
  all.documents[0].title = bad;
  all.documents[0].path = "/docs/" + bad;
  all.documents[0].summary = bad;
  const std::string replaced = "Bj\uFFFDrn \uFFFD";
  for (auto format : {PondExport::Obsidian, PondExport::Csv, PondExport::Json, PondExport::Graphml}) {
    TempFolder tmp;
    std::vector<fs::path> paths;
    // The pond name ends in the first two bytes of a three-byte character. The assignment sits
    // inside the macro because paths is needed after it.
    ASSERT_NO_THROW(paths = write_export(all, format, "Pond \xe2\x82", tmp.path(), "1 May 2024"))
        << static_cast<int>(format);
    // Texts are joined because the formats spread the replaced name over different files.
    std::string everything;
    for (const auto& p : paths) {
      const auto text = file_bytes(p);
      EXPECT_TRUE(platform::utf8::is_valid(text)) << p;
      // Names and types also become file and folder names, so the paths need the same check as the
      // contents.
      EXPECT_TRUE(platform::utf8::is_valid(p.native())) << p;
      everything += text;
    }
    EXPECT_NE(everything.find(replaced), std::string::npos) << static_cast<int>(format);
  }
}

// Links inside the target never lead the notes elsewhere, and nothing waits on a FIFO.
TEST(ExportFailures, LinksAndFifosBelowTheTargetAreRefused) {
  struct Case {
    const char* name;
    PondExport format;
    // Puts one obstacle under the target before the export runs.
    std::function<void(const fs::path& out, const fs::path& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"a linked Documents folder", PondExport::Obsidian,
       [](const fs::path& out, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, out / "Documents");
       }},
      {"a linked entity type folder", PondExport::Obsidian,
       [](const fs::path& out, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, out / "Person"); }},
      {"a linked note file", PondExport::Obsidian,
       [](const fs::path& out, const fs::path& elsewhere) {
         // The Person folder must be real here, so that the export gets as far as the linked file.
         fs::create_directory(out / "Person");
         fs::create_symlink(elsewhere / "Jane.md", out / "Person" / "Jane.md");
       }},
      {"a FIFO note file", PondExport::Obsidian,
       [](const fs::path& out, const fs::path&) {
         fs::create_directory(out / "Person");
         // Opening a FIFO for writing normally waits for a reader, so an export without this
         // refusal could hang instead of failing. ASSERT_EQ leaves only this lambda, not the whole
         // test.
         ASSERT_EQ(::mkfifo((out / "Person" / "Jane.md").c_str(), 0600), 0);
       }},
      {"a FIFO table", PondExport::Csv,
       [](const fs::path& out, const fs::path&) { ASSERT_EQ(::mkfifo((out / "entities.csv").c_str(), 0600), 0); }},
      {"a FIFO graph file", PondExport::Graphml,
       [](const fs::path& out, const fs::path&) { ASSERT_EQ(::mkfifo((out / "p.graphml").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const auto out = tmp.path() / "out";
    const auto elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    // Has the same file name as Jane's note, so writing through a linked folder or file would
    // overwrite "keep".
    testing::write_text(elsewhere / "Jane.md", "keep");
    c.plant(out, elsewhere);
    EXPECT_THROW(write_export(small_pond(), c.format, "p", out, "1 May 2024"), StoreError);
    EXPECT_EQ(file_bytes(elsewhere / "Jane.md"), "keep");
    // Catches new files that an export might have added through a linked folder, which the check
    // on Jane.md would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
  }
}

TEST(ExportFailures, ReportInvalidPathBeforeWritingAnything) {
  TempFolder tmp;
  // A regular file stands where the target needs a parent folder, so the target cannot be created.
  testing::write_text(tmp.path() / "file", "x");
  try {
    write_export(small_pond(), PondExport::Csv, "p", tmp.path() / "file/sub");
    FAIL() << "no error";
  } catch (const StoreError& e) {
    // rfind from position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid path: ", 0), 0u) << e.what();
  }
  fs::create_directory(tmp.path() / "out");
  fs::create_directory(tmp.path() / "out/relations.csv");  // the second table cannot be written
  EXPECT_THROW(write_export(small_pond(), PondExport::Csv, "p", tmp.path() / "out"), StoreError);
  // Tables are written in turn and the export stops at the first failure: the earlier table stays
  // on disk and the later one is never begun.
  EXPECT_TRUE(fs::exists(tmp.path() / "out/entities.csv"));
  EXPECT_FALSE(fs::exists(tmp.path() / "out/documents.csv"));
}

TEST(ExportFormat, ReadsTheFourNames) {
  // A format reads from a bare string or from an object with one key whose value is null. Another
  // case, a value other than null or a second key is an error.
  auto read = [](const char* text) { return json::read_document(text, read_pond_export); };
  EXPECT_EQ(read("\"obsidian\""), PondExport::Obsidian);
  EXPECT_EQ(read("\"graphml\""), PondExport::Graphml);
  EXPECT_EQ(read("{\"csv\": null}"), PondExport::Csv);
  EXPECT_THROW(read("\"JSON\""), json::Error);
  EXPECT_THROW(read("{\"csv\": 1}"), json::Error);
  EXPECT_THROW(read("{\"csv\": null, \"json\": null}"), json::Error);
}

}  // namespace
}  // namespace narv::graph
