// A first pass that cannot write all it read: `narv-dev ingest` with its files limited to 70% of
// what the finished pond takes (RLIMIT_FSIZE, which needs no mount: a write past it fails as a
// full disk's does). The pass's writes wait in one large transaction whose commit fails at the
// limit; every file and document it held must be said to have failed, with the store's sentence,
// and none be taken for done.
#include <signal.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

#include "app_testing.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

// Notes of a harbour town: names, places and dates for the graph, words enough for the index.
void write_notes(const narv::testing::TempDir& docs, int count) {
  const char* people[] = {"Ada Keeper", "Marta Lind", "Oskar Berg", "Nils Holm", "Greta Sand", "Ivar Strand"};
  const char* places[] = {"the lighthouse", "the mill", "the harbour office", "the orchard", "the quay"};
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += fmt::format("On 2024-0{}-{:02} {} met {} at {} about the cargo number {} and the {} nets.\n",
                          1 + (i + line) % 9, 1 + (i * 7 + line) % 28, people[(i + line) % 6],
                          people[(i + 2 * line + 1) % 6], places[(i + line) % 5], i * 100 + line,
                          line % 2 ? "herring" : "mackerel");
    docs.write(fmt::format("note-{:03}.txt", i), text);
  }
}

process::Output ingest(const fs::path& pond, const fs::path& docs, std::optional<std::uintmax_t> limit) {
  std::vector<std::string> args{"ingest", "--pond", pond.string(), docs.string()};
  fs::path program = NARV_DEV_PROGRAM;
  if (limit) {
    args.insert(args.begin(), {fmt::format("--fsize={}:{}", *limit, *limit), "--", program.string()});
    program = *process::find_program("prlimit");
  }
  process::Options options;
  options.time_limit = narv::testing::kWaitLimit;
  return process::run(program, args, options);
}

// The last line the verb printed: the pass's progress as it ended.
json last_progress(const std::string& out) {
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return json::parse(last);
}

TEST(AFullDisk, FailsEveryFileAndDocumentWhoseWritesItLost) {
  // A write past the limit fails (EFBIG) instead of ending the program; children inherit this.
  ::signal(SIGXFSZ, SIG_IGN);
  narv::testing::TempDir docs, whole, tight;
  constexpr int kNotes = 120;
  write_notes(docs, kNotes);

  auto full = ingest(whole.path() / "p.narv", docs.path(), std::nullopt);
  ASSERT_EQ(full.exit_status, 0) << full.err;
  ASSERT_TRUE(last_progress(full.out)["failed"].empty()) << full.out;
  const auto size = fs::file_size(whole.path() / "p.narv");

  const auto pond = tight.path() / "p.narv";
  auto out = ingest(pond, docs.path(), size * 7 / 10);
  ASSERT_EQ(out.exit_status, 0) << out.err;
  auto progress = last_progress(out.out);
  EXPECT_EQ(progress["done"], kNotes);
  std::map<std::string, std::string> failed = progress["failed"];
  ASSERT_FALSE(failed.empty()) << "a pass that could not write said nothing: " << progress.dump();
  std::set<std::string> sentences;
  for (const auto& [name, why] : failed) sentences.insert(why);
  EXPECT_EQ(sentences.size(), 1u) << progress.dump();

  // Each note is in the pond with its graph, or said to have failed: as a file when it was not
  // stored, as a document (its title) when its graph was not.
  auto store = graph::PondStore::open_read_only(pond);
  std::map<std::string, graph::PondDocument> stored;
  for (auto& d : store->documents()) stored[fs::path(d.path).filename().string()] = d;
  for (int i = 0; i < kNotes; ++i) {
    const auto file = fmt::format("note-{:03}.txt", i);
    const auto title = fmt::format("note-{:03}", i);
    auto it = stored.find(file);
    if (it == stored.end()) {
      EXPECT_TRUE(failed.contains(file)) << file << " is neither stored nor said to have failed";
    } else if (!it->second.graph_at) {
      EXPECT_TRUE(failed.contains(title)) << title << "'s graph is neither built nor said to have failed";
    } else {
      EXPECT_FALSE(failed.contains(file) || failed.contains(title)) << file << " is stored yet said to have failed";
    }
  }

  // The next pass, with room, reads again what was lost.
  auto again = ingest(pond, docs.path(), std::nullopt);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(last_progress(again.out)["failed"].empty()) << again.out;
  store = graph::PondStore::open_read_only(pond);
  EXPECT_EQ(store->documents().size(), std::size_t(kNotes));
  EXPECT_TRUE(store->documents_needing_graph().empty());
}

}  // namespace
}  // namespace narv::app::testing
