/*
 * Runs the built program as a child process, feeds it standard input, and compares its exit
 * status, standard output and standard error with what is expected. The first three tests send
 * `mcp` JSON-RPC messages, one to a line, and point it at a temporary ponds folder, so the result
 * doesn't depend on the ponds of whoever runs them. The last test tries other command lines and
 * takes the display away first, because some of them would otherwise open a window. All runs go
 * through one helper, which sets the time limit.
 */
#include <cstdlib>
// The real program over pipes: what an AI tool sees of `file-narv mcp`.
#include <gtest/gtest.h>

#include "narv/platform/process.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace {

using narv::process::Output;

Output program(const std::vector<std::string>& args, const std::string& input = "",
               std::optional<std::filesystem::path> in = std::nullopt) {
  narv::process::Options options;
  options.input = input;
  options.time_limit = narv::testing::kWaitLimit;
  options.working_directory = std::move(in);
  return narv::process::run(FILE_NARV_PROGRAM, args, options);
}

// This text is pasted unescaped into an expected JSON string. That works because it holds no quote
// or backslash, and because the program writes the `›` as plain UTF-8; a new wording must keep to
// that.
constexpr const char* kGate =
    "File Narvalet's MCP server isn't turned on. Open File Narvalet › Settings › Ponds to allow it.";

TEST(McpProgram, AnswersAPipedTranscriptLineByLine) {
  narv::testing::TempDir ponds;
  // Replies are compared byte for byte, so the order of their keys counts. The cases turn on the
  // id: a message without one gets no reply, even for a known method, while `"id":null` counts as
  // an id and is answered. Blank lines are passed over, and a `\r` before the line's end does no
  // harm.
  struct Line {
    std::string in;
    std::string out;  // empty: no reply
  } transcript[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Search and read the user's File )"
       R"(Narvalet ponds: knowledge graphs of their own document folders, kept on their computer. Start with )"
       R"(list_ponds. Cite document titles (and pages) when you use what you find.","protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"file-narvalet","title":"File Narvalet Ponds","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"", ""},
      {"   \t ", ""},
      {R"({"id":"s-1","method":"ping"})"
       "\r",
       R"({"id":"s-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", ""},
      {R"({"method":"tools/call","params":{"name":"list_ponds"}})", ""},
      {"{not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", ""},  // checked below
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"params":{}})", R"({"error":{"code":-32600,"message":"Invalid request"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"list_ponds"}})",
       std::string(R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":")") + kGate +
           R"(","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"ping"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
  };
  std::string input, expected;
  for (const auto& line : transcript) {
    input += line.in + "\n";
    if (!line.out.empty()) expected += line.out + "\n";
  }
  // The folder is empty, so there is no policy in it, and the `list_ponds` call gets the gate's
  // text as an error result instead of a list.
  auto out = program({"mcp", "--ponds", ponds.path().string()}, input);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.err, "");
  // The reply to id 2 falls back to the default version; everything else as listed.
  auto second = out.out.find(R"({"id":2,)");
  // The test must stop here when the reply is absent, since `substr` throws on a start of `npos`.
  ASSERT_NE(second, std::string::npos);
  auto end = out.out.find('\n', second);
  EXPECT_NE(out.out.substr(second, end - second).find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  // Cuts the reply to id 2 out together with its newline; what is left must equal the other
  // replies, in order.
  EXPECT_EQ(out.out.substr(0, second) + out.out.substr(end + 1), expected);
}

TEST(McpProgram, EndOfInputIsSuccessAndBadUtf8IsFailure) {
  narv::testing::TempDir ponds;
  // The input has no newline at its end, so this also shows that a last, unended line is still
  // answered.
  auto ended = program({"mcp", "--ponds", ponds.path().string()}, "{\"id\":1,\"method\":\"ping\"}");
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // 0xC3 opens a two-byte character, and 0x28 can't be its second byte. The ping before it is
  // answered, but `{"id":2}` after it gets nothing, not even an "Invalid request", so reading
  // stops at the bad line.
  auto bad = program({"mcp", "--ponds", ponds.path().string()},
                     "{\"id\":1,\"method\":\"ping\"}\n\xc3\x28\n{\"id\":2}\n");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(bad.err, "file-narv mcp: stream did not contain valid UTF-8\n");
}

TEST(McpProgram, ARelativePondsFolderIsTakenInTheProgramsOwnDirectory) {
  narv::testing::TempDir here;
  std::filesystem::create_directory(here.path() / "mine");
  // The policy is on but shares nothing, which has an answer of its own. Had the program looked
  // for `mine` elsewhere and found no policy, the gate's text would come back instead.
  here.write("mine/mcp.json", R"({"access":"full","ponds":[]})");
  auto out = program({"mcp", "--ponds", "mine"},
                     R"({"id":1,"method":"tools/call","params":{"name":"list_ponds","arguments":{}}})"
                     "\n",
                     here.path());
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.out, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No ponds are shared with AI tools yet.",)"
                     R"("type":"text"}],"isError":false}})"
                     "\n");
}

TEST(McpProgram, TheCommandLineEndsWithItsStatusAndStream) {
  // An empty `out` or `err` means that the stream must be empty. The values of `run` are matched
  // by case, so `Redact` is refused, and the place of `--hidden` matters: before `show` it is
  // taken, after it is a usage error with status 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  } cases[] = {
      {{"-V"}, 0, "file-narv 0.2.0\n", ""},
      {{"--help"}, 0, "File Narvalet for Linux", ""},
      {{"run", "Redact", "a.pdf"}, 2, "", "[possible values: redact, share, summarise, sniff, extract]"},
      {{"run", "redact"}, 2, "", "<FILES>"},
      {{"show", "--hidden"}, 2, "", "unexpected argument '--hidden'"},
      // The window road, here without a display to open: a crash of the start-up.
      {{"--hidden", "show"}, 101, "", "error while running File Narvalet"},
      {{}, 101, "", "error while running File Narvalet"},
      {{"add", "a.pdf"}, 101, "", "error while running File Narvalet"},
  };
  // Copied into a string before `unsetenv`, because the pointer from `getenv` needn't stay valid
  // once the environment changes.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    auto out = program(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(out.exit_status, c.status) << shown;
    // The empty case needs its own branch: `find` with an empty string succeeds on any output, so
    // unexpected text would go unnoticed.
    if (c.out.empty()) EXPECT_EQ(out.out, "") << shown;
    else EXPECT_NE(out.out.find(c.out), std::string::npos) << out.out;
    if (c.err.empty()) EXPECT_EQ(out.err, "") << shown;
    else EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
  }
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
