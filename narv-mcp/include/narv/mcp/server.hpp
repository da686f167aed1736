#pragma once
// The MCP server: JSON-RPC 2.0 over standard input and output, one message per line, serving
// the shared ponds read-only to AI tools through five tools.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "narv/mcp/pond_directory.hpp"
#include "narv/platform/json.hpp"

namespace narv::core {
struct Paths;
}

namespace narv::embed {
class Embedder;
}

namespace narv::mcp {

// What ended serving early: input that cannot be read (or is not UTF-8), or output that
// cannot be written. what() is the sentence after "file-narv mcp: ".
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tool's answer: plain text, and whether it reports a failure.
struct ToolResult {
  std::string text;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

class McpServer {
 public:
  McpServer(std::filesystem::path ponds, std::shared_ptr<embed::Embedder> embedder);
  ~McpServer();

  // The server of the application's folders: the given ponds folder as typed (or the
  // application's own), and the local embedder of the application's models folder.
  static std::unique_ptr<McpServer> for_app(const std::optional<std::filesystem::path>& ponds);
  // The same over given folders. The embedder is there only when the model was complete now.
  static std::unique_ptr<McpServer> for_app(const std::optional<std::filesystem::path>& ponds,
                                            const core::Paths& paths);

  // Reads standard input line by line until it ends or `stop` is requested, answering on
  // standard output. Everything else the process writes to its standard output (a library, a
  // child program) goes to standard error from here on, so the output holds nothing but replies.
  // Throws ServeError.
  void serve_stdio(std::stop_token stop = {});
  // The same loop over two open descriptors. A line longer than `max_message` bytes is answered
  // with the parse error without being held: the rest of it is skipped and the next line read.
  // Throws ServeError.
  void serve(int input, int output, std::stop_token stop = {}, std::size_t max_message = kMaxMessage);

  // The longest message read: a client's largest real request is a search's query or a tool's
  // arguments, far below it.
  static constexpr std::size_t kMaxMessage = std::size_t{16} << 20;

  // One line in; the reply's text out, or none for a notification or an unanswerable message.
  // A line holding a JSON array is a batch: its replies come back as one array.
  std::optional<std::string> handle(std::string_view line);
  // One tool call: the name (possibly empty) and the arguments as the client sent them.
  ToolResult call(std::string_view name, const json::Node& arguments);

  PondDirectory& directory() { return dir_; }
  // What embeds query vectors; none when searches go by words alone for the whole run.
  const embed::Embedder* embedder() const { return embedder_.get(); }

 private:
  // One message of a line or of a batch.
  std::optional<std::string> answer(const json::Node& message);

  PondDirectory dir_;
  std::shared_ptr<embed::Embedder> embedder_;
};

// The JSON-RPC envelopes as one compact line each, members in byte order of their keys.
std::string reply(const json::Node* id, const json::SortedJson& result);
std::string error(const json::Node* id, int code, std::string_view message);

// The five tool definitions, in order, as "tools/list" gives them.
json::SortedJson tools();

}  // namespace narv::mcp
