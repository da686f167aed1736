// A real MCP client from npm (the SDK's stdio client, in tests/mcp-client) drives the program.
#include <gtest/gtest.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace {

using namespace narv;

// One shared pond "Fixture": one document, one passage, a person and a day.
void make_fixture(const std::filesystem::path& root) {
  // The same `info` gives the list, the policy and the store's file name their id, so the three
  // steps must share this one value; a second `make` could not be relied on to match.
  auto info = graph::PondInfo::make("Fixture", {"/docs"}, graph::PondMode::Local, "default");
  platform::files::replace(root / "ponds.json", graph::write_pond_list({info}), 0600);
  // The policy must name the pond. With full access and an empty list of ponds the program answers
  // that none are shared.
  mcp::McpPolicy{mcp::Access::Full, {info.id}}.write(root);
  auto store = graph::PondStore::prepare(
      graph::open_connection(root / (info.id.hyphenated_upper() + ".narv"), graph::Access::ReadWrite));
  graph::PondDocument doc;
  doc.path = "/docs/harbour.txt";
  doc.folder = "/docs";
  doc.title = "Harbour notes";
  doc.content_hash = "00";
  doc.modified_at = doc.ingested_at = *graph::DbDate::from_unix(1'700'000'000);
  graph::PondChunk passage;
  passage.page = 1;
  passage.text = "Ada Keeper visited the lighthouse on 14 July 2023.";
  auto saved = store->save(doc, {passage});
  // Names are added against a passage's id, so the document is saved first and the id read back.
  // One passage went in, so the front one is it.
  auto id = store->chunk_texts(*saved.id).front().id;
  store->add({{{"Ada Keeper", "Person"}, {"14 July 2023", "Date"}}, {}}, id);
  store->finish_graph(*saved.id);
}

TEST(McpClient, TheSdksStdioClientListsTheToolsAndCallsEachOne) {
  auto node = process::find_program("node");
  if (!node) GTEST_SKIP() << "node is not installed (scripts/setup.d/50-mcp-client.sh installs it)";
  std::filesystem::path client = MCP_CLIENT_DIR;
  // A machine without node skips the test, but one with node and no SDK fails it, so a half-done
  // set-up isn't passed over in silence.
  ASSERT_TRUE(std::filesystem::exists(client / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client is not installed: run scripts/setup.d/50-mcp-client.sh";
  narv::testing::TempDir ponds;
  make_fixture(ponds.path());

  process::Options options;
  // Beyond the client's own wait for each answer, so that its failure says which one hung.
  options.time_limit = 2 * narv::testing::kWaitLimit;
  options.working_directory = client;
  auto out = process::run(*node, {(client / "e2e.mjs").string(), FILE_NARV_PROGRAM, ponds.path().string()}, options);
  EXPECT_EQ(out.exit_status, 0) << (out.timed_out ? "still running after the wait limit\n" : "") << out.out << out.err;
  // The match is exact: a stray print on standard output fails the test even when the exit status
  // is 0.
  EXPECT_EQ(out.out, "ok: five tools answered through the MCP client\n") << out.err;
}

}  // namespace
