// One line of an MCP client's input: whatever comes in, a reply is one JSON-RPC object, or for a
// batch an array of them (or nothing, for notifications), and no line brings the server down.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fuzz.hpp"
#include "narv/mcp/server.hpp"
#include "narv/platform/json.hpp"

using namespace narv;

namespace {

// A ponds folder with nothing shared: the tools answer from the policy alone.
mcp::McpServer& server() {
  static auto folder = [] {
    char name[] = "/tmp/narv-fuzz-mcp-XXXXXX";
    auto* made = ::mkdtemp(name);
    if (!made) std::abort();
    return std::filesystem::path(made);
  }();
  static mcp::McpServer instance(folder, nullptr);
  return instance;
}

void check_envelope(const json::Node& message) {
  FUZZ_CHECK(message.type() == json::Type::Object);
  auto version = message.find("jsonrpc");
  FUZZ_CHECK(version && version->type() == json::Type::String && version->string() == "2.0");
  FUZZ_CHECK(message.find("result").has_value() != message.find("error").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = server().handle(fuzz_text(data, size));
  if (!reply) return 0;
  auto message = json::parse(*reply);
  if (message.type() != json::Type::Array) {
    check_envelope(message);
    return 0;
  }
  FUZZ_CHECK(!message.items().empty());
  for (const auto& one : message.items()) check_envelope(one);
  return 0;
}
