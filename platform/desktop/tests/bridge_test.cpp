// The page bridge without a webview: what reaches the handler, what the page gets back, and in
// which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "narv/desktop/bridge.hpp"

namespace narv::desktop {
namespace {

using nlohmann::json;

const char* const kPage = "app://localhost/";

// One item of a long list, with every kind of character a reply's text may hold.
std::string list_item(int i) {
  return "{\"id\":" + std::to_string(i) +
         ",\"name\":\"caf\u00e9 \u2019s \\\"x\\\" \U0001F41F\",\"raw\":\"\u00e9\u2019\U0001F41F\\\\\\n\\u0001\"},";
}

// Stands in for the window thread: jobs run when the test drains them, in the order posted.
struct Loop {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  Poster poster() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    };
  }
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

struct Handler : CommandHandler {
  std::function<bool(Call&)> on;
  struct Seen {
    std::string window, command;
    std::map<std::string, std::uint64_t, std::less<>> channel_keys;
  };
  std::vector<Seen> seen;  // not the reply: holding it would keep every call open
  bool handle(Call& call) override {
    seen.push_back({call.window, call.command, call.channel_keys});
    return on ? on(call) : false;
  }
};

struct BridgeTest : ::testing::Test {
  Loop loop;
  Handler app;
  Handler framework;
  std::vector<std::string> out;  // what the page got, in order: scripts and "reply:" envelopes
  Bridge bridge{loop.poster(), [](std::string_view label, std::string_view command) {
                  return label == "main" && command.starts_with("plugin:dialog|");
                }};
  void SetUp() override {
    bridge.set_handler(&app);
    bridge.set_framework(&framework);
  }
  void send(std::string_view message, std::string label = "main", std::string_view page = kPage) {
    bridge.receive(
        std::move(label), page, message, [this](std::string e) { out.push_back("reply:" + e); },
        [this](std::string s) { out.push_back(s); });
    loop.drain();
  }
  json reply() const {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if (it->starts_with("reply:")) return json::parse(it->substr(6));
    return nullptr;
  }
};

TEST_F(BridgeTest, ACallReachesTheHandlerWithTheWindowOfTheWebview) {
  app.on = [](Call& c) {
    c.reply.ok(c.args);
    return true;
  };
  // A label in the payload changes nothing: the label is the webview's.
  send(R"({"cmd":"echo","args":{"window":"main","x":[1,"é"]},"window":"drop"})", "drop");
  ASSERT_EQ(app.seen.size(), 1u);
  EXPECT_EQ(app.seen[0].window, "drop");
  EXPECT_EQ(app.seen[0].command, "echo");
  EXPECT_EQ(reply(), json::parse(R"({"ok":{"window":"main","x":[1,"é"]},"ch":[]})"));
}

TEST_F(BridgeTest, RefusalsAndFailuresRejectWithTheirSentence) {
  app.on = [](Call& c) {
    if (c.command == "throws") throw std::runtime_error("That pond is gone");
    if (c.command == "fails") {
      c.reply.fail("Couldn't save it: \"disk\" full");
      return true;
    }
    return false;
  };
  framework.on = [](Call& c) {
    if (c.command == "plugin:dialog|save") throw std::runtime_error("The portal went away");
    c.reply.ok("[\"/a\"]");
    return c.command == "plugin:dialog|open";
  };
  struct Case {
    const char* message;
    const char* label;
    const char* page;
    json want;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"cmd":"fails","args":{}})", "main", kPage, {{"err", "Couldn't save it: \"disk\" full"}}},
      {R"({"cmd":"throws"})", "main", kPage, {{"err", "That pond is gone"}}},
      {R"({"cmd":"pond_delet","args":{}})", "main", kPage, {{"err", "Command pond_delet not found"}}},
      {R"({"cmd":"plugin:dialog|open","args":{}})", "main", kPage, {{"ok", {"/a"}}}},
      // A framework command that throws fails its call instead of ending the program.
      {R"({"cmd":"plugin:dialog|save","args":{}})", "main", kPage, {{"err", "The portal went away"}}},
      {R"({"cmd":"plugin:dialog|open","args":{}})", "drop", kPage,
       {{"err", "Command plugin:dialog|open not allowed by ACL"}}},
      {R"({"cmd":"plugin:notification|notify","args":{}})", "main", kPage,
       {{"err", "Command plugin:notification|notify not allowed by ACL"}}},
      // Another origin never reaches the core, whatever it calls.
      {R"({"cmd":"fails","args":{}})", "main", "http://127.0.0.1:5173/", {{"err", "Command fails not allowed by ACL"}}},
      {R"({"cmd":"fails","args":{}})", "main", "file:///tmp/x.html", {{"err", "Command fails not allowed by ACL"}}},
      {R"({"cmd":"fails","args":{}})", "main", "app://evil.example/", {{"err", "Command fails not allowed by ACL"}}},
      {R"({"cmd":"fails","args":[1]})", "main", kPage, {{"err", "invalid args for command fails: expected an object"}}},
      {R"(not json)", "main", kPage, {{"err", "The page sent a message the core cannot read"}}},
      {R"({"args":{}})", "main", kPage, {{"err", "The page sent a message the core cannot read"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    out.clear();
    app.seen.clear();
    send(c.message, c.label, c.page);
    json want = c.want;
    want["ch"] = json::array();
    EXPECT_EQ(reply(), want) << c.message << " from " << c.page;
  }
}

TEST_F(BridgeTest, OffOriginCallsNeverReachTheHandler) {
  app.on = [](Call& c) {
    c.reply.ok("1");
    return true;
  };
  send(R"({"cmd":"app_state"})", "main", "https://example.com/");
  EXPECT_TRUE(app.seen.empty());
}

TEST_F(BridgeTest, ChannelMessagesAreNumberedAndPrecedeTheReply) {
  app.on = [](Call& c) {
    auto ch = c.channel("onDelta");
    EXPECT_TRUE(ch);
    EXPECT_FALSE(c.channel("question"));
    std::thread([ch = *ch, reply = c.reply] {
      for (int i = 0; i < 3; ++i) ch.send(json{{"piece", i}}.dump());
      reply.ok("{\"error\":null}");
      ch.send("\"too late\"");
    }).join();
    return true;
  };
  send(
      R"({"cmd":"chat_ask","args":{"id":"c1","question":"q","onDelta":{"__narvChannel":42}},"channels":{"onDelta":42}})");
  // Sent while the window thread was busy: one script for the three.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"(__narvBridge.deliver(["channel",42,0,[{"piece":0},{"piece":1},{"piece":2}]]))");
  EXPECT_EQ(reply(), json::parse(R"({"ok":{"error":null},"ch":[[42,3]]})"));
  EXPECT_EQ(app.seen[0].channel_keys.size(), 1u);
}

// A channel is what the page's bridge made for the call and lists with it: an argument that only
// has a channel's shape (a number the page never gave a channel, 0) is refused before any
// command runs, and a list that does not match the arguments is no message of the bridge's.
TEST_F(BridgeTest, OnlyChannelsThePageMadeAreChannels) {
  app.on = [](Call& c) {
    c.reply.ok("null");
    return true;
  };
  const std::string foreign = "invalid args `onEvent` for command `pond_ask`: expected a channel the page made";
  const std::string unreadable = "The page sent a message the core cannot read";
  struct Case {
    std::string args, channels;
    std::optional<std::map<std::string, std::uint64_t, std::less<>>> seen;  // none: refused with `err`
    std::string err;
  };
  const Case cases[] = {
      {R"({"onEvent":{"__narvChannel":987654}})", "", std::nullopt, foreign},
      {R"({"onEvent":{"__narvChannel":0}})", "", std::nullopt, foreign},
      {R"({"onEvent":{"__narvChannel":0}})", R"(,"channels":{"onEvent":0})", std::nullopt, unreadable},
      {R"({"onEvent":{"__narvChannel":"3"}})", R"(,"channels":{"onEvent":3})", std::nullopt, foreign},
      {R"({"onEvent":{"__narvChannel":3}})", R"(,"channels":{"onEvent":4})", std::nullopt, foreign},
      {R"({"onEvent":{"__narvChannel":3}})", R"(,"channels":{"other":3})", std::nullopt, foreign},
      {R"({"onEvent":{"__narvChannel":3},"more":{"__narvChannel":3}})", R"(,"channels":{"onEvent":3,"more":3})",
       std::nullopt, unreadable},
      {R"({"question":"q"})", R"(,"channels":{"ghost":3})", std::nullopt, unreadable},
      {R"({"onEvent":{"__narvChannel":3}})", R"(,"channels":[3])", std::nullopt, unreadable},
      {R"({"onEvent":{"__narvChannel":3}})", R"(,"channels":{"onEvent":3})",
       std::map<std::string, std::uint64_t, std::less<>>{{"onEvent", 3}}, ""},
      {R"({"onEvent":{"inner":{"__narvChannel":3}}})", "", std::map<std::string, std::uint64_t, std::less<>>{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + c.channels);
    app.seen.clear();
    out.clear();
    send(R"({"cmd":"pond_ask","args":)" + c.args + c.channels + "}");
    if (c.seen) {
      ASSERT_EQ(app.seen.size(), 1u);
      EXPECT_EQ(app.seen[0].channel_keys, *c.seen);
      EXPECT_EQ(reply()["ok"], nullptr);
    } else {
      EXPECT_TRUE(app.seen.empty()) << "the command ran";
      EXPECT_EQ(reply()["err"], c.err);
    }
  }
}

TEST_F(BridgeTest, MessagesThatWaitTogetherGoTogetherInScriptsOfBoundedSize) {
  // Messages of 1 KB: the window thread runs after 3, after 200 more, then after 1 more.
  std::optional<Channel> kept;
  std::optional<Reply> reply_kept;
  app.on = [&](Call& c) {
    kept = c.channel("onDelta");
    reply_kept = c.reply;
    return true;
  };
  send(R"({"cmd":"chat_ask","args":{"onDelta":{"__narvChannel":7}},"channels":{"onDelta":7}})");
  const std::string piece = json(std::string(1000, 'x')).dump();
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) kept->send(piece);
    loop.drain();
  };
  burst(3);
  burst(200);
  burst(1);
  reply_kept->ok("null");
  loop.drain();
  // 3, then 200 in scripts of at most 64 KB, then 1: every message once, in order, each script
  // the run of messages from its first number on.
  std::vector<std::size_t> runs;
  std::size_t next = 0;
  const std::string prefix = "__narvBridge.deliver(";
  for (const auto& script : out) {
    if (script.starts_with("reply:")) continue;
    EXPECT_LE(script.size(), 64u * 1024 + 100) << "a script of " << script.size() << " bytes";
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")")) << script.substr(0, 80);
    auto delivery = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    EXPECT_EQ(delivery[0], "channel");
    EXPECT_EQ(delivery[1], 7);
    EXPECT_EQ(delivery[2], next);
    next += delivery[3].size();
    runs.push_back(delivery[3].size());
  }
  ASSERT_GE(runs.size(), 5u);
  EXPECT_EQ(runs.front(), 3u);
  EXPECT_EQ(runs.back(), 1u);
  EXPECT_EQ(next, 204u);
  EXPECT_EQ(reply(), json::parse(R"({"ok":null,"ch":[[7,204]]})"));
}

TEST_F(BridgeTest, EveryCallIsAnsweredOnce) {
  std::optional<Reply> kept;
  app.on = [&](Call& c) {
    if (c.command == "twice") {
      c.reply.ok("1");
      c.reply.ok("2");
      c.reply.fail("3");
      EXPECT_TRUE(c.reply.answered());
    }
    if (c.command == "later") kept = c.reply;
    return true;  // "dropped" keeps no copy of its reply
  };
  send(R"({"cmd":"twice"})");
  EXPECT_EQ(out, std::vector<std::string>{R"(reply:{"ok":1,"ch":[]})"});
  out.clear();
  send(R"({"cmd":"dropped"})");
  EXPECT_EQ(reply()["err"], "The command did not answer");
  out.clear();
  send(R"({"cmd":"later"})");
  EXPECT_TRUE(out.empty());
  kept->ok("null");
  kept.reset();
  loop.drain();
  EXPECT_EQ(out, std::vector<std::string>{R"(reply:{"ok":null,"ch":[]})"});
}

TEST(BridgeScripts, EventsCarryTheirPayloadAsJson) {
  EXPECT_EQ(event_script("pond-progress", R"({"id":"x"})"),
            R"(window.__narvBridge&&window.__narvBridge.event("pond-progress",{"id":"x"}))");
  EXPECT_EQ(event_script("a\"b</script>", ""),
            R"(window.__narvBridge&&window.__narvBridge.event("a\"b</script>",null))");
}

TEST(BridgeScripts, APageGetsOnlyThePiecesItLacks) {
  auto piece = narv::json::plain_piece;
  auto text = piece(R"("long text")"), chunks = piece(R"(["long","text"])"), other = piece(R"("other")");
  const std::string skeleton = R"({"a":{"__narvPiece":0},"b":{"__narvPiece":1},"c":{"__narvPiece":2}})";
  const std::string head = R"(__narvBridge.deliver([)";
  PiecedDelivery page;
  // The first payload: every piece is staged, the one named twice once.
  EXPECT_EQ(page.scripts("batch", {skeleton, {text, chunks, text}}),
            (std::vector<std::string>{head + R"("stage","batch",{"1":"long text","2":["long","text"]}]))",
                                      head + R"("event","batch",)" + skeleton + ",[1,2,1]])"}));
  page.applied();
  // What the page holds goes as its key alone; what it lacks is staged.
  EXPECT_EQ(page.scripts("batch", {skeleton, {chunks, other, chunks}}),
            (std::vector<std::string>{head + R"("stage","batch",{"3":"other"}]))",
                                      head + R"("event","batch",)" + skeleton + ",[2,3,2]])"}));
  // Not applied: the page still holds the pieces of the payload before.
  EXPECT_EQ(page.scripts("batch", {skeleton, {text, text, text}}),
            (std::vector<std::string>{head + R"("event","batch",)" + skeleton + ",[1,1,1]])"}));
  page.applied();
  // It holds only the last payload's pieces; after forget, none.
  EXPECT_EQ(page.scripts("batch", {skeleton, {chunks, text, text}}).size(), 2u);
  page.forget();
  auto again = page.scripts("batch", {skeleton, {text, text, text}});
  EXPECT_EQ(again.front(), head + R"("stage","batch",{"5":"long text"}]))");

  // Big pieces are staged a few at a time, each script one task of the page.
  auto big = piece('"' + std::string(PiecedDelivery::kScriptBytes / 2, 'x') + '"');
  auto big2 = piece(big->skeleton), big3 = piece(big->skeleton);
  auto scripts = page.scripts("batch", {skeleton, {big, big2, big3}});
  ASSERT_EQ(scripts.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(scripts[i].starts_with(head + R"("stage","batch",{")")) << i;
  EXPECT_EQ(scripts.back(), head + R"("event","batch",)" + skeleton + ",[6,7,8]])");

  // The scripts are ASCII alone: what lies past it goes as its escape.
  auto curly = page.scripts("batch", {"{\"name\":\"caf\u00e9\",\"a\":{\"__narvPiece\":0}}", {piece("\"it\u2019s\"")}});
  EXPECT_EQ(curly,
            (std::vector<std::string>{head + R"("stage","batch",{"9":"it\u2019s"}]))",
                                      head + R"("event","batch",{"name":"caf\u00e9","a":{"__narvPiece":0}},[9]]))"}));
}

TEST(BridgeScripts, APieceWithPiecesOfItsOwnIsStagedWithTheirKeysAndHeldWithThem) {
  auto piece = narv::json::plain_piece;
  auto pieced = [](std::string skeleton, std::vector<narv::json::Piece> pieces) {
    return std::make_shared<const narv::json::PiecedText>(
        narv::json::PiecedText{std::move(skeleton), std::move(pieces)});
  };
  auto text = piece(R"("long text")"), chunks = piece(R"(["a","b"])");
  auto done = pieced(R"({"s":"done","t":{"__narvPiece":0},"c":{"__narvPiece":1}})", {text, chunks});
  auto queued = pieced(R"({"s":"queued","t":{"__narvPiece":0}})", {text});
  const std::string items = R"({"items":[{"__narvPiece":0},{"__narvPiece":1}]})";
  const std::string head = R"(__narvBridge.deliver([)";
  PiecedDelivery page;
  // Its own pieces are staged as plain pieces are, once, and it with their keys.
  EXPECT_EQ(page.scripts("batch", {items, {done, queued}}),
            (std::vector<std::string>{head + R"("stage","batch",{"2":"long text","3":["a","b"]},)"
                                             R"({"1":[{"s":"done","t":{"__narvPiece":0},"c":{"__narvPiece":1}},[2,3]],)"
                                             R"("4":[{"s":"queued","t":{"__narvPiece":0}},[2]]}]))",
                                      head + R"("event","batch",)" + items + ",[1,4]])"}));
  page.applied();
  // One item moves on: it alone is staged, over the text the page holds; the other is its key.
  auto running = pieced(R"({"s":"running","t":{"__narvPiece":0}})", {text});
  EXPECT_EQ(
      page.scripts("batch", {items, {done, running}}),
      (std::vector<std::string>{head + R"("stage","batch",{},{"5":[{"s":"running","t":{"__narvPiece":0}},[2]]}]))",
                                head + R"("event","batch",)" + items + ",[1,5]])"}));
  page.applied();
  // The pieces of a held piece were held with it: another piece holding them stages none.
  auto other = pieced(R"({"c":{"__narvPiece":0}})", {chunks});
  EXPECT_EQ(page.scripts("batch", {R"([{"__narvPiece":0}])", {other}}),
            (std::vector<std::string>{head + R"("stage","batch",{},{"6":[{"c":{"__narvPiece":0}},[3]]}]))",
                                      head + R"("event","batch",[{"__narvPiece":0}],[6]]))"}));
  page.applied();
  // They go with the last payload that held them: `text` is staged again.
  EXPECT_EQ(page.scripts("batch", {R"([{"__narvPiece":0}])", {queued}}).front(),
            head + R"("stage","batch",{"8":"long text"},{"7":[{"s":"queued","t":{"__narvPiece":0}},[8]]}]))");
}

// The argument of a delivery script, read as strict JSON: the webview takes such a call's argument
// as JSON, where a script of any other shape is compiled as a program.
json delivery_argument(const std::string& script) {
  const auto& head = PiecedDelivery::kDeliver;
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(")")) << script.substr(0, 80);
  if (!script.starts_with(head) || !script.ends_with(")")) return json::array();
  return json::parse(std::string_view(script).substr(head.size(), script.size() - head.size() - 1));
}

TEST(BridgeScripts, AnEventsLongTextsPastAsciiGoAsTheirBytes) {
  auto piece = narv::json::plain_piece;
  const std::string words(PiecedDelivery::kLongText, 'a');
  auto curly = piece("[\"" + words + "\u2019s\",\"caf\u00e9\"]");
  auto ascii = piece('"' + words + '"'), brief = piece("\"it\u2019s\"");
  // A text that holds an escape past ASCII of its own goes as it is.
  auto escaped = piece("\"" + words + "\\u2019\"");
  const std::string skeleton = R"([{"__narvPiece":0},{"__narvPiece":1},{"__narvPiece":2},{"__narvPiece":3}])";
  const std::string head = R"(__narvBridge.deliver([)";
  PiecedDelivery page;
  auto scripts = page.scripts("batch", {skeleton, {curly, ascii, brief, escaped}});
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], head + R"("stage","batch",{"2":")" + words + R"(","3":"it\u2019s","4":")" + words +
                            R"(\u2019"},{},{"1":[")" + words + R"(\u00e2\u0080\u0099s","caf\u00c3\u00a9"]}]))");
  // A reply's texts are read once, whole: they go as they are.
  ReplyScripts reply("reply:1", R"({"ok":")" + words + "\u2019\",\"ch\":[]}", 1);
  auto part = reply.next();
  ASSERT_TRUE(part);
  EXPECT_NE(part->find(words + "\\u2019"), std::string::npos) << part->substr(0, 80);
}

TEST(BridgeScripts, EveryScriptOfADeliveryIsOneCallWithAJsonArgument) {
  auto piece = narv::json::plain_piece;
  // Quotes, a control character, characters past ASCII and a line separator (which JSON allows
  // in a string and older JavaScript did not), and pieces that take a script each.
  const std::string kOdd = "say \"it\u2019s\"\n\x01 \xe2\x80\xa8 \U0001F40A";
  auto odd = piece(json(kOdd).dump());
  auto big = piece('"' + std::string(PiecedDelivery::kScriptBytes - 64, 'x') + '"');
  PiecedDelivery page;
  const std::string skeleton = R"({"a":{"__narvPiece":0},"b":[{"__narvPiece":1},{"__narvPiece":2}]})";
  auto event = page.scripts("batch", {skeleton, {odd, big, piece(big->skeleton)}});
  ASSERT_GE(event.size(), 3u);
  for (std::size_t i = 0; i < event.size(); ++i) {
    auto argument = delivery_argument(event[i]);
    ASSERT_TRUE(argument.is_array() && argument.size() >= 3) << i;
    EXPECT_EQ(argument[0], i + 1 < event.size() ? "stage" : "event") << i;
    EXPECT_EQ(argument[1], "batch") << i;
  }
  EXPECT_EQ(delivery_argument(event[0])[2]["1"], kOdd);
  auto closing = delivery_argument(event.back());
  EXPECT_EQ(closing, json::parse(R"(["event","batch",)" + skeleton + ",[1,2,3]]"));
}

// What the page holds of a large reply once it ran its scripts as the page's bridge does: each
// staging script a value assigned to a part, the last putting the parts together.
struct PageOfReply {
  std::string name;
  json envelope;
  std::vector<std::uint64_t> keys;
};
PageOfReply page_of(const std::vector<std::string>& scripts) {
  std::map<std::uint64_t, json> parts;
  for (std::size_t i = 0; i + 1 < scripts.size(); ++i) {
    const std::string& s = scripts[i];
    const std::string head = "window.__narvBridge.parts[";
    EXPECT_TRUE(s.starts_with(head)) << i;
    const std::size_t close = s.find("]=");
    const std::string key = s.substr(head.size(), close - head.size());
    const std::string tail = ";window.__narvBridge.staged=" + key;
    EXPECT_TRUE(s.ends_with(tail)) << i;
    EXPECT_LE(s.size(), PiecedDelivery::kScriptBytes * 2) << i;
    parts[std::stoull(key)] = json::parse(s.substr(close + 2, s.size() - close - 2 - tail.size()));
  }
  const std::string head = "window.__narvBridge&&window.__narvBridge.reply(";
  EXPECT_TRUE(scripts.back().starts_with(head));
  auto call = json::parse("[" + scripts.back().substr(head.size(), scripts.back().size() - head.size() - 1) + "]");
  PageOfReply page{call[0], call[1], call[2]};
  json items = json::array();
  for (auto key : page.keys) {
    for (auto& item : parts.at(key)) items.push_back(item);
    parts.erase(key);
  }
  if (call.size() > 3) {
    for (std::uint64_t key : call[3]) EXPECT_EQ(parts.erase(key), 1u) << key;
  }
  // The page keeps no part.
  EXPECT_TRUE(parts.empty());
  if (page.envelope.is_null()) {
    std::string text;
    for (auto& part : items) text += part.get<std::string>();
    page.envelope = json::parse(text);
  } else {
    EXPECT_EQ(page.envelope["ok"], json::array());
    page.envelope["ok"] = items;
  }
  return page;
}

std::vector<std::string> all_scripts(ReplyScripts&& reply) {
  std::vector<std::string> out;
  while (auto s = reply.next()) out.push_back(std::move(*s));
  return out;
}

TEST(BridgeScripts, ALargeListReplyGoesAsRunsOfItsItemsAScriptEach) {
  // Quotes, escapes, a control character and characters past ASCII (one past U+FFFF) in every
  // item, so that the runs are cut next to all of them.
  std::string envelope = R"({"ok":[)";
  for (int i = 0; envelope.size() < 5 * PiecedDelivery::kScriptBytes; ++i) envelope += list_item(i);
  envelope.back() = ']';
  envelope += R"(,"ch":[[3,2]]})";
  auto scripts = all_scripts(ReplyScripts("reply:12", envelope, 40));
  EXPECT_GE(scripts.size(), 6u);
  EXPECT_LE(scripts.size() - 1, ReplyScripts::most_parts(envelope.size()));
  for (const auto& script : scripts)
    EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  auto page = page_of(scripts);
  EXPECT_EQ(page.name, "reply:12");
  EXPECT_EQ(page.keys.front(), 40u);
  EXPECT_EQ(page.keys.back(), 40u + page.keys.size() - 1);
  // The envelope the closing script names is the reply's own, its list emptied.
  EXPECT_TRUE(scripts.back().find(R"(,{"ok":[],"ch":[[3,2]]},[40,41,)") != std::string::npos);
  EXPECT_EQ(page.envelope, json::parse(envelope));
  EXPECT_EQ(ReplyScripts::answer("reply:12"), R"({"pieced":"reply:12"})");
}

TEST(BridgeScripts, AnyOtherLargeReplyGoesAsItsTextInParts) {
  // A text, a failure, a list a script would not read as JSON.parse does, and lists that are
  // small or empty.
  std::string text = R"({"ok":")";
  for (int i = 0; text.size() < 3 * PiecedDelivery::kScriptBytes; ++i) text += "caf\u00e9 \\\"\U0001F41F\\\\\\n ";
  text += R"(","ch":[]})";
  // A list found past its first runs not to be read as values: the page forgets those runs.
  std::string proto = R"({"ok":[)";
  for (int i = 0; proto.size() < 3 * ReplyScripts::kRunBytes; ++i) proto += list_item(i);
  proto += R"({"__proto__":{"x":1}}],"ch":[[1,1]]})";
  struct Case {
    std::string envelope;
    bool text;
  };
  for (const auto& c : {Case{text, true}, Case{proto, true}, Case{R"({"err":"No such pond","ch":[]})", true},
                        Case{R"({"ok":[1,"caf\u00e9"],"ch":[]})", false}, Case{R"({"ok":[],"ch":[[2,0]]})", false}}) {
    SCOPED_TRACE(c.envelope.substr(0, 40));
    auto scripts = all_scripts(ReplyScripts("reply:3", c.envelope, 7));
    EXPECT_LE(scripts.size() - 1, ReplyScripts::most_parts(c.envelope.size()));
    for (const auto& script : scripts)
      EXPECT_TRUE(
          std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    auto page = page_of(scripts);
    EXPECT_EQ(page.envelope, json::parse(c.envelope));
    EXPECT_EQ(scripts.back().find(",null,[") != std::string::npos, c.text);
  }
  auto scripts = all_scripts(ReplyScripts("reply:4", proto, 1));
  EXPECT_TRUE(scripts.front().starts_with("window.__narvBridge.parts[1]=[{\"id\":0,"));
  EXPECT_TRUE(scripts.back().ends_with("],[1,2])")) << scripts.back().substr(scripts.back().size() - 40);
}

TEST(BridgePages, OnlyOurOwnPagesMayCall) {
  EXPECT_TRUE(is_app_page("app://localhost/"));
  EXPECT_TRUE(is_app_page("app://localhost/ponds/1"));
  EXPECT_FALSE(is_app_page("app://localhost"));
  EXPECT_FALSE(is_app_page("app://localhost.evil/"));
  EXPECT_FALSE(is_app_page("http://localhost/"));
  EXPECT_FALSE(is_app_page(""));
}

}  // namespace
}  // namespace narv::desktop
