/*
 * Tests the server from single messages up to the loop over descriptors. Most message tests hand
 * one line to `handle` and compare the whole reply, so key order and the absence of a reply count
 * too. The loop tests feed `serve` through pipes and look at the bytes that come out and at the
 * error that ended it, if there was one. The last test builds servers with `for_app` over a
 * temporary home, to see when an embedder is attached.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>

#include <fstream>

#include "mcp_fixture.hpp"
#include "narv/core/paths.hpp"
#include "narv/embed/model_folder.hpp"

namespace narv::mcp {
namespace {

using testing::ServerTest;

// Gives the suite its own name. These tests write no sharing policy, so their tool calls stop at
// the sharing gate.
class Framing : public ServerTest {};

// Having an id, even null, is what makes a message with a method a request; without one nothing is
// sent back, not even for an unknown method. A bare value such as 42 has neither id nor method and
// is passed over in silence, unlike the same value inside a batch.
TEST_F(Framing, AnswersEachMessageAsThePeerExpects) {
  struct Case {
    std::string line;
    std::optional<std::string> reply;  // none: no output
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-2.5,"method":"ping"})", R"({"id":-2.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[true]},"method":"ping"})", R"({"id":{"a":[true],"b":1},"jsonrpc":"2.0","result":{}})"},
      // Ids are copied back as they came: no number is rewritten, however large or however written.
      {R"({"id":18446744073709551616,"method":"ping"})", R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-99999999999999999999999,"method":"x"})",
       R"({"error":{"code":-32601,"message":"Method not found: x"},"id":-99999999999999999999999,"jsonrpc":"2.0"})"},
      {R"({"id":1E2,"method":"ping"})", R"({"id":1E2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.0,"method":"ping"})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-0,"method":"ping"})", R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"n":[18446744073709551617]},"method":"ping"})",
       R"({"id":{"n":[18446744073709551617]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551616})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"no/such"})", std::nullopt},
      {R"({"id":3,"method":"no/such"})",
       R"({"error":{"code":-32601,"message":"Method not found: no/such"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32600,"message":"Invalid request"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":5})", R"({"error":{"code":-32600,"message":"Invalid request"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"params":{}})", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({"id":1,"method":"ping")", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"(not json)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} {})",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  // Two optionals are compared: an empty one equals only another empty one, so an unexpected reply
  // fails just as a missing one does.
  for (const auto& c : cases) EXPECT_EQ(server.handle(c.line), c.reply) << c.line;
}

// A batch is answered member by member, as JSON-RPC 2.0 has it: a member that is no request
// (no object, or an object without a method) gets "Invalid request", with its id or null; a
// notification gets nothing; no reply at all only when every member is a notification.
TEST_F(Framing, AnswersEveryMemberOfABatch) {
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  // Two places produce "Invalid request": {"id":2} has an id, so `answer` replies itself, while
  // {"method":5} has none and gets its null-id error from the loop in `handle`. A batch inside a
  // batch is not unfolded, so the ping with id 9 goes unanswered. An empty batch gets one bare
  // error object, not an array.
  struct Case {
    std::string line;
    std::optional<std::string> reply;
  } cases[] = {
      {R"([1])", "[" + invalid + "]"},
      {R"([1,2,3])", "[" + invalid + "," + invalid + "," + invalid + "]"},
      {R"([[]])", "[" + invalid + "]"},
      {R"(["ping",null,true])", "[" + invalid + "," + invalid + "," + invalid + "]"},
      {R"([{"foo":"boo"}])", "[" + invalid + "]"},
      {R"([{"id":1,"method":"ping"},7])", "[" + pong + "," + invalid + "]"},
      {R"([{"id":1,"method":"ping"},[{"id":9,"method":"ping"}]])", "[" + pong + "," + invalid + "]"},
      {R"([{"id":1,"method":"ping"},{"method":"ping"},{"id":"b","method":"no/such"},{"id":2},{"method":5}])",
       "[" + pong + R"(,{"error":{"code":-32601,"message":"Method not found: no/such"},"id":"b","jsonrpc":"2.0"},)" +
           R"({"error":{"code":-32600,"message":"Invalid request"},"id":2,"jsonrpc":"2.0"},)" + invalid + "]"},
      {R"([{"method":"ping"},{"method":"notifications/initialized"}])", std::nullopt},
      {R"([])", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(server.handle(c.line), c.reply) << c.line;
}

TEST_F(Framing, InitializeNegotiatesTheVersionAndNamesTheServer) {
  struct Case {
    // Spliced in right after the method, so it brings its own comma; the empty string leaves
    // "params" out.
    std::string params;
    // An unknown version, one that is not a string, or none at all gets the newest one, the first
    // of kVersions.
    std::string version;
  } cases[] = {
      {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":20250326})", "2025-06-18"},
      {R"(,"params":[])", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto out = server.handle(R"({"id":1,"method":"initialize")" + c.params + "}");
    ASSERT_TRUE(out);
    auto result = nlohmann::json::parse(*out)["result"];
    EXPECT_EQ(result["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(result["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
    EXPECT_EQ(result["serverInfo"],
              nlohmann::json::parse(R"({"name":"file-narvalet","title":"File Narvalet Ponds","version":"0.1.0"})"));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(result["instructions"].get<std::string>().rfind("Search and read the user's File Narvalet ponds", 0), 0u);
  }
}

TEST_F(Framing, ListsTheFiveReadOnlyToolsInOrder) {
  auto out = server.handle(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(out);
  auto tools = nlohmann::json::parse(*out)["result"]["tools"];
  ASSERT_EQ(tools.size(), 5u);
  const char* names[] = {"list_ponds", "search_pond", "find_entities", "entity_details", "timeline"};
  // Null stands for a schema that must have no "required" member.
  const char* required[] = {nullptr, R"(["pond","query"])", R"(["pond"])", R"(["pond","name"])", R"(["pond"])"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["annotations"], nlohmann::json::parse(R"({"readOnlyHint":true})"));
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    if (required[i]) EXPECT_EQ(tools[i]["inputSchema"]["required"], nlohmann::json::parse(required[i]));
    else EXPECT_FALSE(tools[i]["inputSchema"].contains("required"));
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"], nlohmann::json::object());
  // The delimiter x is needed because the description ends in a parenthesis and a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["limit"],
            nlohmann::json::parse(R"x({"type":"integer","description":"How many passages (default 8, at most 25)"})x"));
  // One line: the writer escapes every line feed.
  EXPECT_EQ(out->find('\n'), std::string::npos);
}

// The name 5 is not a string, so it reaches `call` as an empty name. The reply still carries
// "result", with isError telling of the failure.
TEST_F(Framing, AToolFailureIsAResultNeverAnError) {
  // Sharing is off here: even an unknown or numbered tool name gets the gate's text.
  auto out = server.handle(R"({"id":9,"method":"tools/call","params":{"name":5}})");
  const std::string expected =
      R"x({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"File Narvalet's MCP server isn't turned on. )x"
      R"x(Open File Narvalet › Settings › Ponds to allow it.","type":"text"}],"isError":true}})x";
  EXPECT_EQ(out, expected);
}

// The loop over real descriptors: a pipe in, a pipe out.
struct Served {
  // What the loop wrote until it ended, including replies sent before a failure.
  std::string out;
  // The text of the ServeError that ended the loop; none when the input simply ran out.
  std::optional<std::string> failure;
};

// Runs on one thread: the replies also wait in their pipe until the loop has ended, so both input
// and output must fit in a pipe's buffer.
Served serve(McpServer& server, const std::string& input, std::size_t max_message = McpServer::kMaxMessage) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Small inputs fit in the pipe's buffer; write them whole before serving.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Served result;
  try {
    // An empty stop token can never be asked to stop, so `serve` makes no stop pipe and reads
    // without polling.
    server.serve(in[0], out[1], {}, max_message);
  } catch (const ServeError& e) {
    result.failure = e.what();
  }
  ::close(in[0]);
  ::close(out[1]);
  char buffer[4096];
  // Ends at end of file, which comes only because the write end was closed above; otherwise the
  // last read would wait for ever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  return result;
}

TEST_F(Framing, TheLoopSkipsBlankLinesTakesCrlfAndEndsWithItsInput) {
  // The first three lines are blank, the third one after its carriage return is dropped. The last
  // ping has no line feed and is answered when the input ends.
  auto served = serve(
      server,
      "\n   \n\t\r\n{\"id\":1,\"method\":\"ping\"}\r\nnope\n{\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_FALSE(served.failure);
  EXPECT_EQ(served.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(Framing, ALineLongerThanTheBoundIsAParseErrorAndTheNextLineIsRead) {
  const std::string ping = R"({"id":1,"method":"ping"})";  // 24 bytes
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string refused = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::size_t bound = 32;
  // The ping's 24 bytes and 8 spaces make exactly 32. With a carriage return, 33 bytes are kept
  // and the return is then dropped, so the line still passes; 33 bytes without one are refused
  // once the line ends. The 40000 bytes exceed one 8192-byte read: the first part draws the single
  // error and the rest is dropped, so its invalid UTF-8 is never checked.
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  // clang-format off
  const Case cases[] = {
      {"at the bound",                     ping + std::string(8, ' ') + "\n" + ping,         pong + "\n" + pong + "\n"},
      {"at the bound before a CR",         ping + std::string(8, ' ') + "\r\n" + ping,       pong + "\n" + pong + "\n"},
      {"one byte past it",                 ping + std::string(9, ' ') + "\n" + ping,         refused + "\n" + pong + "\n"},
      {"past it over many reads",          std::string(40000, '\xff') + "\n" + ping,         refused + "\n" + pong + "\n"},
      {"past it at the end of the input",  ping + "\n" + std::string(20000, ' '),            pong + "\n" + refused + "\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto served = serve(server, c.input, bound);
    // The message is built only when the check fails, so the optional is read only when it holds a
    // text.
    EXPECT_FALSE(served.failure) << c.name << ": " << *served.failure;
    EXPECT_EQ(served.out, c.out) << c.name;
  }
}

TEST_F(Framing, InputThatIsNotUtf8EndsTheLoopAfterTheRepliesBeforeIt) {
  auto served = serve(
      server, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  // Broken JSON gets a parse error and the loop goes on, but bytes that are not UTF-8 end it: id 3
  // is never read as a message.
  EXPECT_EQ(served.failure, "stream did not contain valid UTF-8");
  EXPECT_EQ(served.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(Framing, ALineOfSeveralMegabytesIsReadWholeAndAnswered) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // 6 << 20 is 6291456 bytes of padding, so the line arrives over many reads and has to be put
  // together whole.
  std::string input = R"({"id":1,"method":"ping","params":{"pad":")" + std::string(6 << 20, 'x') + "\"}}\n" +
                      R"({"id":2,"method":"tools/call","params":{"name":"search_pond","arguments":{"query":")";
  for (int i = 0; i < 20000; ++i) input += "word" + std::to_string(i) + " ";
  input += "\"}}}\n";
  // The input is far larger than a pipe's buffer, so it has to be written while `serve` reads;
  // writing it first would block for good.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      auto n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string replies;
  // Drains the replies meanwhile, so the server can't get stuck on a full output pipe.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      replies.append(buffer, static_cast<std::size_t>(n));
  });
  // Returns once the writer has closed its end of the input.
  server.serve(in[0], out[1]);
  ::close(out[1]);
  writer.join();
  // The reader finishes only at end of file, so out[1] has to be closed before this join.
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(replies.substr(0, replies.find('\n')), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Successful and tool-failure replies begin with "id", protocol errors with "error", so this
  // also shows that the long call was understood.
  EXPECT_NE(replies.find(R"({"id":2,)"), std::string::npos);
}

TEST_F(Framing, AClosedOutputEndsTheLoopWithTheWriteError) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ::close(out[0]);
  // By default, writing to a pipe without a reader kills the process; with the signal ignored, the
  // write fails with EPIPE and the server can report it.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  try {
    server.serve(in[0], out[1]);
    ADD_FAILURE() << "served into a closed pipe";
  } catch (const ServeError& e) {
    EXPECT_STREQ(e.what(), "couldn't write to standard output: Broken pipe");
  }
  // Puts the earlier handler back for the tests that follow in this process.
  std::signal(SIGPIPE, old);
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace narv::mcp

namespace narv::mcp {
namespace {

// The model's files at their exact sizes (their bytes do not matter for the readiness check).
void lay_out_model(const std::filesystem::path& models) {
  embed::ModelFolder folder(models);
  std::filesystem::create_directories(folder.path());
  for (const auto& file : embed::model::files) {
    // resize_file needs an existing file, so an empty one is made first and then stretched to its
    // size.
    std::ofstream(folder.path() / std::string(file.name)).close();
    std::filesystem::resize_file(folder.path() / std::string(file.name), file.size);
  }
}

TEST(ServerForApp, QueriesAreEmbeddedOnlyWhenTheModelWasCompleteAtTheStart) {
  narv::testing::TempDir home;
  // Only XDG_DATA_HOME is set, and it and the home folder lie in the temporary folder, so a model
  // on the developer's machine can't affect the result.
  auto paths = core::Paths::resolve({[&](std::string_view name) -> std::optional<std::string> {
                                       if (name == "XDG_DATA_HOME") return (home.path() / "data").string();
                                       return std::nullopt;
                                     },
                                     [&] { return std::optional<std::string>(home.path().string()); }});
  // No model has been laid out yet, so searches would go by words alone.
  EXPECT_EQ(McpServer::for_app(std::nullopt, paths)->embedder(), nullptr);
  lay_out_model(paths.models());
  auto server = McpServer::for_app(std::nullopt, paths);
  ASSERT_NE(server->embedder(), nullptr);
  // Without a ponds folder of its own, the server takes the application's.
  EXPECT_EQ(server->directory().root(), paths.ponds());
  // One file of the wrong size is enough to make the model count as incomplete.
  std::filesystem::resize_file(embed::ModelFolder(paths.models()).path() / "config.json", 1);
  EXPECT_EQ(McpServer::for_app(std::nullopt, paths)->embedder(), nullptr);
}

}  // namespace
}  // namespace narv::mcp
