#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <mutex>

#include "app_testing.hpp"
#include "narv/desktop/bridge.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;

// The first two entries get the same document and share, so only the history id tells them apart.
// The third shares the document but has another share, and the fourth has no link at all.
constexpr const char* kNewest = "00000000-0000-4000-8000-000000000001";
constexpr const char* kOlder = "00000000-0000-4000-8000-000000000002";
constexpr const char* kOtherShare = "00000000-0000-4000-8000-000000000003";
constexpr const char* kNoLink = "00000000-0000-4000-8000-000000000004";

// The pair is the document id and the share id. Without it the "link" key is left out altogether
// rather than set to null.
json entry(const char* id, std::optional<std::pair<std::string, std::string>> link) {
  json e = {{"id", id},
            {"date", "2024-05-01T10:00:00Z"},
            {"filename", "a.pdf"},
            {"source", "/tmp/a.pdf"},
            {"operations", {"share"}},
            {"failed", json::array()},
            {"outputs", json::array()}};
  if (link) {
    e["link"] = {{"url", "https://narv.example/s/1"},
                 {"documentId", link->first},
                 {"shareId", link->second},
                 {"expiresAt", "2024-05-02T10:00:00Z"},
                 {"revoked", false}};
  }
  return e;
}

// A harness whose history already holds the four entries, newest first.
AppHarness::Options with_history(std::optional<std::string> key = "k") {
  return {.device_key = std::move(key), .configure = [](AppConfig& c) {
            // An output stream does not create missing folders and would fail without a word, so
            // the parent folder has to exist first.
            fs::create_directories(c.paths.history().parent_path());
            json list = {entry(kNewest, std::pair{"d", "s"}), entry(kOlder, std::pair{"d", "s"}),
                         entry(kOtherShare, std::pair{"d", "t"}), entry(kNoLink, std::nullopt)};
            // The stream is a temporary, closed at the end of this statement, so the whole list is
            // on disk when configure returns.
            std::ofstream(c.paths.history()) << list.dump();
          }};
}

// One flag for each entry, in list order. An entry without a link gives false, the same as a link
// that is not revoked.
std::vector<bool> revoked(const AppHarness& app) {
  std::vector<bool> out;
  for (const auto& e : app.state->history()) out.push_back(e.link && e.link->revoked);
  return out;
}

TEST(RevokeShare, MarksTheNamedOrTheNewestMatchingEntry) {
  struct Case {
    const char* name;
    json arguments;
    std::vector<bool> revoked;
    // How many times the list must be published. Naming the entry without a link marks nothing,
    // not even the newest match, yet publishes once; when no entry matches the ids, nothing is
    // published.
    std::size_t history_events;
  };
  // clang-format off
  const Case cases[] = {
      {"history id null: the newest match", {{"documentId", "d"}, {"shareId", "s"}, {"historyId", nullptr}},
       {true, false, false, false}, 1},
      {"history id missing", {{"documentId", "d"}, {"shareId", "s"}}, {true, false, false, false}, 1},
      {"history id given", {{"documentId", "d"}, {"shareId", "s"}, {"historyId", kOlder}}, {false, true, false, false}, 1},
      {"entry without a link", {{"documentId", "d"}, {"shareId", "s"}, {"historyId", kNoLink}},
       {false, false, false, false}, 1},
      {"no entry has the link", {{"documentId", "x"}, {"shareId", "s"}}, {false, false, false, false}, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that marks, events and requests of one case are not counted
    // in the next.
    AppHarness app(with_history());
    std::string doc = c.arguments["documentId"], share = c.arguments["shareId"];
    app.service.on("DELETE", "/api/v1/documents/" + doc + "/shares/" + share, Reply::json("", 204));
    EXPECT_EQ(app.call("revoke_share", c.arguments.dump()).value, "null");
    EXPECT_EQ(revoked(app), c.revoked);
    EXPECT_EQ(app.handle->events_named("history").size(), c.history_events);
    auto sent = app.service.requests();
    // The service is asked exactly once in each case, also for document "x", which no history
    // entry mentions.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
  }
}

TEST(RevokeShare, FailuresRejectAndLeaveTheHistoryAlone) {
  {
    SCOPED_TRACE("no key");
    AppHarness app(with_history(std::nullopt));
    auto outcome = app.call("revoke_share", R"({"documentId":"d","shareId":"s"})");
    EXPECT_EQ(outcome.value, "The narv does not recognise this computer any more. Please sign in again.");
    // The missing key is noticed before anything is sent.
    EXPECT_EQ(app.service.request_count(), 0u);
  }
  {
    SCOPED_TRACE("the service no longer knows the share");
    AppHarness app(with_history());
    app.service.on("DELETE", "/api/v1/documents/d/shares/s", Reply::json(R"({"detail":"No such share"})", 404));
    auto outcome = app.call("revoke_share", R"({"documentId":"d","shareId":"s","historyId":null})");
    EXPECT_FALSE(outcome.ok);
    // The service's "detail" text becomes the rejection as it stands. The history is marked only
    // after the service agrees, so here all four flags stay false and no event goes out.
    EXPECT_EQ(outcome.value, "No such share");
    EXPECT_EQ(revoked(app), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(app.handle->events().empty());
  }
  {
    SCOPED_TRACE("ids are one path segment each");
    AppHarness app(with_history());
    // The slashes in "a/../b" must arrive as %2F. Sent plainly, the id would spread over three
    // path segments, and the ".." could lead to another address.
    app.service.on("DELETE", "/api/v1/documents/a%2F..%2Fb/shares/s", Reply::json("", 204));
    EXPECT_EQ(app.call("revoke_share", R"({"documentId":"a/../b","shareId":"s"})").value, "null");
  }
}

TEST(HistoryCommands, RemoveAndClearPublishTheWholeList) {
  AppHarness app(with_history());
  app.call("history_remove", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // An id that is not in the list removes nothing, but the list of four is published all the same.
  EXPECT_EQ(parse(app.handle->events_named("history").back().payload).size(), 4u);
  app.call("history_remove", json({{"id", kOlder}}).dump());
  auto list = parse(app.handle->events_named("history").back().payload);
  ASSERT_EQ(list.size(), 3u);
  // With the second of four entries gone, the third moves up to index 1.
  EXPECT_EQ(list[1]["id"], kOtherShare);
  app.call("history_clear");
  EXPECT_EQ(app.handle->events_named("history").back().payload, "[]");
  // One event for each of the three calls, counting the one that removed nothing.
  EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"history", "history", "history"}));
  std::ifstream in(app.paths.history());
  EXPECT_EQ(json::parse(in), json::array());
}

TEST(HistoryCommands, APageIsSentOnlyTheEntriesItLacksInScriptsOfBoundedSize) {
  // A history of many runs, each entry with a summary of its own.
  AppHarness app({.device_key = "k", .configure = [](AppConfig& c) {
                    fs::create_directories(c.paths.history().parent_path());
                    json list = json::array();
                    for (int i = 0; i < 4000; ++i) {
                      json e = entry(i == 0 ? kNewest : i == 1 ? kOlder : "", std::nullopt);
                      // Counting from 1 gives the first two entries the ids kNewest and kOlder (i
                      // = 0 ends in 000000000001), which the removals below rely on.
                      e["id"] = fmt::format("00000000-0000-4000-8000-{:012}", i + 1);
                      e["summary"] = std::string(400, 'a' + i % 26);
                      list.push_back(std::move(e));
                    }
                    std::ofstream(c.paths.history()) << list.dump();
                  }});
  std::vector<std::shared_ptr<const narv::json::PiecedText>> sent;
  // The first callback drops events that carry their text directly. The second fetches the payload
  // at once, so `sent` holds one version of the list for each history event, in order.
  app.handle->forward_events([](std::string_view, const std::string&) {},
                             [&](std::string_view event, AppHandle::LatestPayload payload) {
                               if (event == "history") sent.push_back(payload());
                             });
  auto bytes = [](const std::vector<std::string>& scripts) {
    std::size_t n = 0;
    for (const auto& s : scripts) {
      // The 4096 bytes leave room for what a script carries besides its share of the text.
      EXPECT_LE(s.size(), narv::desktop::PiecedDelivery::kScriptBytes + 4096);
      n += s.size();
    }
    return n;
  };
  narv::desktop::PiecedDelivery page;
  app.call("history_remove", json({{"id", kNewest}}).dump());
  ASSERT_EQ(sent.size(), 1u);
  const std::size_t whole = sent[0]->joined().size();
  EXPECT_EQ(sent[0]->joined(), app.handle->events_named("history").back().payload);
  // The page holds nothing yet, so it needs the full text plus the script around it, hence more
  // than `whole`.
  EXPECT_GT(bytes(page.scripts("history", *sent[0])), whole);
  // Tells the delivery that the page has taken these scripts; the next call to scripts() builds on
  // that.
  page.applied();

  // One entry less: the page holds every other, and gets only the list of where they stand.
  app.call("history_remove", json({{"id", kOlder}}).dump());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parse(sent[1]->joined()).size(), 3998u);
  // The 3999 summaries of 400 characters make `whole` at least 1,599,600 bytes. Sending the
  // entries again would go far past a twentieth of that.
  EXPECT_LT(bytes(page.scripts("history", *sent[1])), whole / 20);
}

TEST(HotFolderCommands, SaveAppendsOrReplacesInPlaceAndRemoveDrops) {
  AppHarness app;
  auto watch = app.dir.path() / "watch";
  fs::create_directories(watch);
  auto empty = reply_of(app.call("hot_folders_get"));
  EXPECT_EQ(empty, json::parse(R"({"rules":[],"activity":{},"active":[]})"));
  const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b";
  auto view = reply_of(app.call("hot_folder_save", json({{"rule", hot_folder_rule(a, "A", watch, false)}}).dump()));
  EXPECT_EQ(view["active"], json::array());
  view = reply_of(app.call("hot_folder_save", json({{"rule", hot_folder_rule(b, "B", watch, false)}}).dump()));
  view = reply_of(app.call("hot_folder_save", json({{"rule", hot_folder_rule(a, "A2", watch, true)}}).dump()));
  ASSERT_EQ(view["rules"].size(), 2u);
  // Saving an id that is already there replaces the rule where it stands: A2 stays ahead of B and
  // there are still two rules.
  EXPECT_EQ(view["rules"][0]["name"], "A2");
  EXPECT_EQ(view["rules"][1]["name"], "B");
  EXPECT_EQ(view["active"], json::array({a}));
  view = reply_of(app.call("hot_folder_remove", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
  EXPECT_EQ(view["rules"].size(), 2u);
  view = reply_of(app.call("hot_folder_remove", json({{"id", a}}).dump()));
  ASSERT_EQ(view["rules"].size(), 1u);
  EXPECT_EQ(view["active"], json::array());
  // These commands answer with the new view and publish no event.
  EXPECT_TRUE(app.handle->events().empty());
  std::ifstream in(app.paths.hot_folders());
  EXPECT_EQ(json::parse(in).size(), 1u);
}

// The real wait of a hot folder's poller, counted, so that a test knows when it has taken its
// first look at the folder.
class CountingSleeper : public runtime::Sleeper {
 public:
  // Counts before it sleeps, so a count of 1 means the poller has finished what comes before its
  // first wait. The lock is dropped before the real sleep; held through it, it would block
  // wait_for_sleeps().
  bool sleep_for(runtime::Duration d, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
    }
    changed_.notify_all();
    return runtime::real_sleeper()->sleep_for(d, stop);
  }
  // Returns false when the wait limit passes first. The count only grows, so a call that comes
  // late returns at once.
  bool wait_for_sleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return sleeps_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;
};

// Every quick run, question and batch run ends with an account refresh. One that comes while a
// hot folder's run waits for the service, with another file just dropped into the folder, loses
// neither: the run goes on to its end and the dropped file is run after it.
TEST(HotFolderCommands, AnAccountRefreshLosesNoRunAndNoDroppedFile) {
  // Shared between the app's configuration and the test, so that the test can watch the poller's
  // own sleeper.
  auto sleeper = std::make_shared<CountingSleeper>();
  AppHarness app({.device_key = "k", .configure = [sleeper](AppConfig& c) {
                    c.hot_folder_interval = std::chrono::milliseconds(20);
                    c.hot_folder_sleeper = sleeper;
                  }});
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.service.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  // The first answer is held until release(), which keeps the run of a.txt open; the second is for
  // b.txt.
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"}]})").held());
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"b.txt","success":true,"content":"beta"}]})"));
  auto watch = app.dir.path() / "watch";
  fs::create_directories(watch);
  const std::string id = "00000000-0000-4000-8000-00000000000a";
  ASSERT_TRUE(app.call("hot_folder_save", json({{"rule", hot_folder_rule(id, "Inbox", watch, true)}}).dump()).ok);
  ASSERT_TRUE(sleeper->wait_for_sleeps(1));  // the poller's first look is over
  std::ofstream(watch / "a.txt") << "alpha";
  // Once the request has arrived, the run is known to be waiting for the service. The macro is
  // needed because a fatal failure inside a helper ends only the helper, not the test.
  ASSERT_NO_FATAL_FAILURE(wait_for_path(app.service, "/api/v1/documents/extract"));

  std::ofstream(watch / "b.txt") << "beta";
  ASSERT_TRUE(app.call("refresh_account").ok);
  // The refresh must be finished before the release, or the run could end first and the two would
  // never overlap.
  ASSERT_TRUE(app.handle->wait_for("account"));
  app.service.release();
  // Each run that went through to its end is told to the pages.
  ASSERT_TRUE(narv::testing::eventually([&] { return app.handle->events_named("hot-folders").size() >= 2; }));
  EXPECT_TRUE(fs::exists(watch / "out" / "a.md"));
  EXPECT_TRUE(fs::exists(watch / "out" / "b.md"));
  auto ran = app.handle->events_named("hot-folders");
  // The first event tells of a single file, so b.txt was not taken into the run that was already
  // waiting.
  EXPECT_NE(parse(ran[0].payload)["activity"][id].get<std::string>().find("1 file, 1 file saved"), std::string::npos)
      << ran[0].payload;
}

}  // namespace
}  // namespace narv::app::testing
