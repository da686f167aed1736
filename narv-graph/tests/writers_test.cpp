// Writers in other processes wait their turn for the promised busy timeout instead of failing.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "narv/platform/files.hpp"
#include "narv/testing/self_process.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

constexpr const char* kWriterVariable = "NARV_TEST_POND_WRITER";
constexpr int kWriters = 12;
constexpr int kWritesEach = 4;

// Run only as a child of the test below: one writer's saves and findings.
TEST(PondWriterChild, WritesItsShare) {
  const char* given = std::getenv(kWriterVariable);
  if (!given) GTEST_SKIP() << "only run as a writer process";
  const std::string text = given;
  const auto colon = text.rfind(':');
  const std::string path = text.substr(0, colon);
  const std::string who = text.substr(colon + 1);
  auto store = PondStore::prepare(open_connection(path, Access::ReadWrite));
  for (int i = 0; i < kWritesEach; ++i) {
    // Each write reads before it writes: a transaction that started deferred would be refused
    // at once when it upgrades while another process writes.
    auto saved = store->save(testing::document(fmt::format("/w/{}-{}.txt", who, i)),
                             {testing::chunk(0, fmt::format("passage {} of writer {}", i, who))});
    const auto chunk = store->chunk_texts(*saved.id).at(0).id;
    store->add({{FoundEntity(fmt::format("Writer {} person {}", who, i), "Person")}, {}}, chunk);
    store->finish_graph(*saved.id);
  }
}

pid_t spawn_writer(const std::string& writer) {
  return narv::testing::spawn_self("PondWriterChild.*", {}, {std::string(kWriterVariable) + "=" + writer});
}

// Each of `kWriters` children writes its share into the pond at `path`; all their writes are
// there once they are done.
void expect_every_write(const std::filesystem::path& path) {
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    auto pid = spawn_writer(fmt::format("{}:{}", path.string(), w));
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  int failed = 0;
  for (auto pid : children)
    if (narv::testing::wait_for_exit(pid) != 0) ++failed;
  EXPECT_EQ(failed, 0);
  auto store = PondStore::prepare(open_connection(path, Access::ReadWrite));
  EXPECT_EQ(store->documents().size(), static_cast<std::size_t>(kWriters * kWritesEach));
  EXPECT_EQ(store->entity_count(), kWriters * kWritesEach);
}

TEST(PondWriters, TwelveWritersInOtherProcessesAllWaitTheirTurn) {
  testing::TempFolder folder;
  const auto path = folder.path() / "shared.narv";
  PondStore::prepare(open_connection(path, Access::ReadWrite));  // made and migrated before they start
  expect_every_write(path);
}

// Two programs open a pond that one of them has just made (the other to show it): each
// migration is made once, by whichever takes the write lock first.
TEST(PondWriters, WritersThatOpenANewPondAtOnceMigrateItOnce) {
  testing::TempFolder folder;
  const auto path = folder.path() / "new.narv";
  platform::files::create_new(path, 0600);  // empty, as the library makes a new pond's file
  expect_every_write(path);
}

// The same moment in one process, made certain: a program opens the new pond while another holds
// its write lock (as when it turns the file to the log first). SQLite refuses the opening one at
// once there instead of waiting; it waits its turn as for any other writer.
TEST(PondWriters, OpeningANewPondWhileAnotherWritesItWaitsItsTurn) {
  testing::TempFolder folder;
  const auto path = folder.path() / "new.narv";
  platform::files::create_new(path, 0600);
  auto other = open_connection(path, Access::ReadWrite);
  other.exec("BEGIN IMMEDIATE");
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // how long the other holds it
    other.exec("ROLLBACK");
  });
  EXPECT_NO_THROW(PondStore::prepare(open_connection(path, Access::ReadWrite)));
  lets_go.join();
}

}  // namespace
}  // namespace narv::graph
