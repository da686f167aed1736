// Exports of a small pond file, compared with the files under tests/golden/export and read back
// by the tools that users open them with.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/export.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/wait_limit.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
namespace fs = std::filesystem;
using testing::file_bytes;
using testing::TempFolder;

// The characters &, < and > need escaping in XML, and the last two are left out of file names,
// giving "R&D 2024".
constexpr const char* kPondName = "R&D <2024>";

// Five documents (one failed), six entities, relations found in one, two or no passages.
std::shared_ptr<PondStore> fixture_pond(const fs::path& file) {
  // Documents go in through the store, while entities, mentions and relations are inserted by SQL
  // against the ids those saves produce. Changing the order or the passage counts of the documents
  // would attach the rows below to other passages.
  auto store = PondStore::prepare(open_connection(file, Access::ReadWrite));
  auto doc = [&](const char* path, const char* title, std::optional<std::string> summary, int chunks) {
    auto d = testing::document(path, title);
    d.summary = std::move(summary);
    std::vector<PondChunk> parts;
    for (int i = 0; i < chunks; ++i) parts.push_back(testing::chunk(i, fmt::format("{} part {}", title, i)));
    // The comma joins two assignments under one condition: a document without passages gets both
    // the failed status and an error.
    if (!chunks) d.status = "failed", d.error = "Couldn't read it";
    return *store->save(d, parts).id;
  };
  doc("/docs/Report.pdf", "Report", "Quarterly numbers.\nSecond line.", 2);  // chunks 1, 2
  doc("/docs/b/report.txt", "report", std::nullopt, 1);                      // chunk 3
  doc("/docs/ACME.md", "ACME", "cr\ronly", 1);                               // chunk 4
  doc("/docs/disk.txt", "5\" disk", std::nullopt, 1);                        // chunk 5
  doc("/docs/broken.pdf", "Broken", std::nullopt, 0);
  // Fixed entity ids keep the golden files stable. The mention_count values are typed in by hand
  // and agree with the mentions rows, for example 3 for Jane Doe in chunks 1, 3 and 5. Keep the
  // two in step when adding rows.
  store->with_connection([](SQLite::Database& db) {
    db.exec(R"(
      INSERT INTO entities (id, type, name, normalized, aliases, mention_count) VALUES
        (1, 'Person', 'Jane Doe', 'jane doe', '["J. Doe","JD"]', 3),
        (2, 'Organization', 'Acme', 'acme', '[]', 2),
        (3, 'Organization', 'Acme, Inc.', 'acme inc', '["Big \"A\""]', 1),
        (4, 'Date', '5 March 2024', '2024-03-05', '[]', 1),
        (5, 'Topic', 'Page' || char(12) || 'break', 'page break', '[]', 1),
        (6, 'Person', 'Report', 'report', '[]', 1);
      INSERT INTO mentions (entity_id, chunk_id) VALUES
        (1, 1), (1, 3), (1, 5), (2, 1), (2, 4), (3, 4), (4, 2), (5, 5), (6, 3);
      INSERT INTO relations (source_id, target_id, type, chunk_id) VALUES
        (1, 2, 'works_for', 1), (1, 2, 'works_for', 2), (1, 2, 'works_for', 3),
        (2, 3, 'owns', 4), (1, 6, 'knows', NULL);
    )");
  });
  return store;
}

std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> out;
  // The recursive iterator throws on a missing folder; an empty set lets the comparison report the
  // missing files instead.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out.insert(entry.path().lexically_relative(folder).string());
  return out;
}

class ExportPond : public ::testing::Test {
 protected:
  // Every test builds its own pond in its own folder, so no test sees another's files.
  void SetUp() override { store_ = fixture_pond(tmp_.path() / "pond.narv"); }

  // Exports in `format` and compares every file with the golden copy (NARV_UPDATE_GOLDEN=1
  // rewrites the golden copies instead).
  fs::path export_and_compare(PondExport format, const std::string& golden_name) {
    auto out = tmp_.path() / golden_name;
    auto paths = write_export(everything(*store_), format, kPondName, out, "5 March 2024");
    const fs::path golden = fs::path(NARV_GRAPH_GOLDEN) / "export" / golden_name;
    // Any value of the variable counts, even 0, because only its presence is tested. The
    // comparisons below still run after the rewrite, now against the fresh copies.
    if (std::getenv("NARV_UPDATE_GOLDEN")) {
      // Clearing the folder first drops golden files that the export no longer writes.
      fs::remove_all(golden);
      fs::create_directories(golden);
      fs::copy(out, golden, fs::copy_options::recursive);
    }
    std::set<std::string> written;
    for (const auto& p : paths) written.insert(p.lexically_relative(out).string());
    // The reported paths and the files on disk are checked separately, so a file written but not
    // reported, or reported but not written, is caught.
    EXPECT_EQ(written, files_under(golden));
    EXPECT_EQ(files_under(out), files_under(golden));
    for (const auto& name : files_under(golden)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(file_bytes(out / name), file_bytes(golden / name));
    }
    return out;
  }

  // Runs the system's Python on a script with arguments; gives its standard output.
  std::string python(const std::string& script, const std::vector<std::string>& args) {
    // Python puts what follows the script into sys.argv from index 1 on.
    std::vector<std::string> argv = {"-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = process::run("/usr/bin/python3", argv, {.time_limit = narv::testing::kWaitLimit});
    // A script that raises ends with a nonzero status, and its traceback becomes the failure
    // message.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }

  // Members are destroyed in reverse order, so store_ lets go of the pond before tmp_ goes. Keep
  // the folder declared first.
  TempFolder tmp_;
  std::shared_ptr<PondStore> store_;
};

TEST_F(ExportPond, ReadsEverythingInItsOrder) {
  auto all = everything(*store_);
  ASSERT_EQ(all.entities.size(), 6u);
  // Jane Doe with 3 mentions comes before Acme with 2.
  EXPECT_EQ(all.entities[0].name, "Jane Doe");
  EXPECT_EQ(all.entities[1].name, "Acme");
  std::vector<std::string> titles;
  for (const auto& d : all.documents) titles.push_back(d.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"5\" disk", "ACME", "Broken", "Report", "report"}));
  // works_for found in chunks 1 and 2 of one document and chunk 3 of another: two rows.
  ASSERT_EQ(all.relations.size(), 4u);
  EXPECT_EQ(all.relations[0].type, "knows");
  // This relation was stored with a NULL chunk_id, so there is no passage to lead to a document
  // title.
  EXPECT_FALSE(all.relations[0].document_title);
  // No entity is mentioned twice in one document here, so the nine rows give nine pairs of entity
  // and document.
  EXPECT_EQ(all.mentions.size(), 9u);
}

TEST_F(ExportPond, VaultMatchesTheGoldenNotes) {
  auto out = export_and_compare(PondExport::Obsidian, "obsidian");
  // Names are compared without regard to case across entities and documents, so the documents
  // Report and report become numbers 2 and 3.
  EXPECT_TRUE(fs::exists(out / "Documents/Report 2.md"));  // the entity Report keeps the plain name
  EXPECT_TRUE(fs::exists(out / "Documents/report 3.md"));
  EXPECT_TRUE(fs::exists(out / "Organization/Acme, Inc..md"));
}

TEST_F(ExportPond, TablesMatchAndReadBackWithPythonsCsv) {
  auto out = export_and_compare(PondExport::Csv, "csv");
  // For each table the script prints the row count and the number of different row widths, where 1
  // means no field broke a row apart. Opening with newline='' stops Python from translating line
  // ends, so the lone carriage return in a summary survives.
  auto summary = python(
      R"(
import csv, sys
for name in sys.argv[1:]:
    with open(name, newline='', encoding='utf-8') as f:
        rows = list(csv.reader(f))
    print(len(rows), len({len(r) for r in rows}))
    if name.endswith('documents.csv'):
        print(repr([r[2] for r in rows[1:]]))
    if name.endswith('entities.csv'):
        print(repr([r[2] for r in rows[1:]]))
)",
      {(out / "entities.csv").string(), (out / "relations.csv").string(), (out / "documents.csv").string()});
  // Row counts include the header: 7 for six entities, 5 for four relations, 6 for five documents.
  // CSV keeps the form feed in the name Page break.
  EXPECT_EQ(summary,
            "7 1\n"
            "['Jane Doe', 'Acme', '5 March 2024', 'Acme, Inc.', 'Page\\x0cbreak', 'Report']\n"
            "5 1\n"
            "6 1\n"
            "['', 'cr\\ronly', '', 'Quarterly numbers.\\nSecond line.', '']\n");
}

TEST_F(ExportPond, JsonMatchesAndReadsBackWithPythonsJson) {
  auto out = export_and_compare(PondExport::Json, "json");
  // The pond name is read from inside the file, where it keeps the brackets that the file name
  // loses. Document 1 is ACME, whose summary holds a bare carriage return.
  auto summary = python(R"(
import json, sys
with open(sys.argv[1], encoding='utf-8') as f:
    data = json.load(f)
print(sorted(data), data['pond'], len(data['entities']), len(data['relations']), len(data['documents']), len(data['mentions']))
print(data['entities'][0]['aliases'], data['documents'][1]['summary'] == 'cr\ronly')
)",
                        {(out / "R&D 2024.json").string()});
  EXPECT_EQ(summary,
            "['documents', 'entities', 'mentions', 'pond', 'relations'] R&D <2024> 6 4 5 9\n"
            "['J. Doe', 'JD'] True\n");
}

TEST_F(ExportPond, GraphmlMatchesValidatesAndLoadsInNetworkx) {
  auto out = export_and_compare(PondExport::Graphml, "graphml");
  auto file = (out / "R&D 2024.graphml").string();
  // With --noout the document is not printed, so the exit status alone tells whether it parsed.
  auto xmllint = process::run("/usr/bin/xmllint", {"--noout", file});
  EXPECT_EQ(xmllint.exit_status, 0) << xmllint.err;
  // Adding 1 to the mentions works only if the file declares them as a number; on a string Python
  // would raise an error. For Jane Doe it gives 3 + 1 = 4.
  auto summary = python(R"(
import sys
import networkx as nx
g = nx.read_graphml(sys.argv[1])
print(g.number_of_nodes(), g.number_of_edges(), g.is_directed())
print(g.nodes['n5']['name'], g.nodes['n1']['mentions'] + 1, g.graph.get('id', ''))
)",
                        {file});
  auto all = everything(*store_);
  // The two works_for edges join the same nodes and must stay separate for the count to reach 4.
  // The form feed is gone from the name, unlike in the CSV table.
  EXPECT_EQ(summary, fmt::format("{} {} True\nPagebreak 4 \n", all.entities.size(), all.relations.size()));
}

}  // namespace
}  // namespace narv::graph
