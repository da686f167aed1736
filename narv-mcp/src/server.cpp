// Framing, dispatch and envelopes: one JSON-RPC message per line in, one reply per line out.
#include "narv/mcp/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "narv/core/paths.hpp"
#include "narv/embed/local_embedder.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::mcp {
namespace {

using json::SortedJson;

constexpr const char* kVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::size_t kReadBuffer = 8192;

// An id as the client wrote it, for the reply: numbers keep their literal text (an integer
// beyond 64 bits is not turned into a float), objects their keys in byte order.
std::string id_text(const json::Node& n) {
  switch (n.type()) {
    case json::Type::Integer:
    case json::Type::Float: return n.number_text();
    case json::Type::Array: {
      std::string out = "[";
      for (const auto& item : n.items()) out += (out.size() > 1 ? "," : "") + id_text(item);
      return out + "]";
    }
    case json::Type::Object: {
      std::map<std::string, json::Node> members;  // a repeated key keeps its last value
      for (const auto& m : n.members()) members[m.key] = m.value;
      std::string out = "{";
      for (const auto& [key, value] : members)
        out += (out.size() > 1 ? "," : "") + json::dump(SortedJson(key)) + ":" + id_text(value);
      return out + "}";
    }
    default: return json::dump(n.to_json());  // null, a boolean or a string
  }
}

std::string id_text(const json::Node* id) { return id ? id_text(*id) : "null"; }

SortedJson initialize_result(const json::Node& params) {
  std::string version = kVersions[0];
  if (auto asked = params.find_last("protocolVersion"); asked && asked->type() == json::Type::String)
    for (auto v : kVersions)
      if (asked->string() == v) version = v;
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", SortedJson::object()}}},
          {"serverInfo", {{"name", "file-narvalet"}, {"title", "File Narvalet Ponds"}, {"version", "0.1.0"}}},
          {"instructions",
           "Search and read the user's File Narvalet ponds: knowledge graphs of their own document folders, kept on "
           "their computer. Start with list_ponds. Cite document titles (and pages) when you use what you find."}};
}

[[noreturn]] void fail_output(int error) {
  throw ServeError(std::string("couldn't write to standard output: ") + std::strerror(error));
}

void write_line(int fd, std::string text) {
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_output(errno);
    if (n == 0) throw ServeError("couldn't write to standard output: it took no bytes");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Members in byte order of their keys: "error", "id", "jsonrpc", "result".
std::string reply(const json::Node* id, const SortedJson& result) {
  return R"({"id":)" + id_text(id) + R"(,"jsonrpc":"2.0","result":)" + json::dump(result) + "}";
}

std::string error(const json::Node* id, int code, std::string_view message) {
  return R"({"error":)" + json::dump(SortedJson{{"code", code}, {"message", message}}) + R"(,"id":)" + id_text(id) +
         R"(,"jsonrpc":"2.0"})";
}

McpServer::McpServer(std::filesystem::path ponds, std::shared_ptr<embed::Embedder> embedder)
    : dir_(std::move(ponds)), embedder_(std::move(embedder)) {}
McpServer::~McpServer() = default;

std::unique_ptr<McpServer> McpServer::for_app(const std::optional<std::filesystem::path>& ponds) {
  return for_app(ponds, core::Paths::user());
}

std::unique_ptr<McpServer> McpServer::for_app(const std::optional<std::filesystem::path>& ponds,
                                              const core::Paths& paths) {
  // The models folder is always the application's own, also when another ponds folder is served.
  // A model still downloading when the server starts stays unused for the whole run; the check
  // reads file sizes only, and the embedder reads nothing until a search needs a query vector.
  std::shared_ptr<embed::Embedder> embedder;
  if (embed::ModelFolder(paths.models()).is_ready()) embedder = std::make_shared<embed::LocalEmbedder>(paths.models());
  return std::make_unique<McpServer>(ponds ? *ponds : paths.ponds(), std::move(embedder));
}

std::optional<std::string> McpServer::handle(std::string_view line) {
  json::Node message;
  try {
    message = json::parse(line);
  } catch (const std::exception&) {
    return error(nullptr, -32700, "Parse error");
  }
  if (message.type() != json::Type::Array) return answer(message);
  // A batch (the 2025-03-26 revision has them): the replies in one array in the batch's order;
  // nothing when every member is a notification. JSON-RPC answers every member that is no
  // request (a number, an array, an object without a method) with "Invalid request", its id
  // null when it has none: a client that sent it waits for that reply.
  if (message.items().empty()) return error(nullptr, -32600, "Invalid request");
  std::string replies;
  for (const auto& item : message.items()) {
    auto method = item.find_last("method");
    bool request = item.type() == json::Type::Object && method && method->type() == json::Type::String;
    auto one = answer(item);
    if (!one && !request) one = error(nullptr, -32600, "Invalid request");
    if (one) replies += (replies.empty() ? "[" : ",") + *one;
  }
  if (replies.empty()) return std::nullopt;
  return replies + "]";
}

std::optional<std::string> McpServer::answer(const json::Node& message) {
  auto found_id = message.find_last("id");
  const json::Node* id = found_id ? &*found_id : nullptr;
  auto method = message.find_last("method");
  if (!method || method->type() != json::Type::String) {
    if (id) return error(id, -32600, "Invalid request");
    return std::nullopt;
  }
  if (!id) return std::nullopt;  // a notification: nothing is carried out
  static const json::Node kEmptyObject = json::parse("{}");
  auto params = message.find_last("params");
  if (!params) params = kEmptyObject;

  const auto& name = method->string();
  if (name == "initialize") return reply(id, initialize_result(*params));
  if (name == "ping") return reply(id, SortedJson::object());
  if (name == "tools/list") return reply(id, {{"tools", tools()}});
  if (name == "tools/call") {
    auto tool = params->find_last("name");
    auto arguments = params->find_last("arguments");
    auto result = call(tool && tool->type() == json::Type::String ? std::string_view(tool->string()) : "",
                       arguments ? *arguments : kEmptyObject);
    // Pond files come from elsewhere: their text is shown with what is not UTF-8 replaced.
    SortedJson content = {{{"type", "text"}, {"text", platform::utf8::lossy(result.text)}}};
    return reply(id, {{"content", std::move(content)}, {"isError", result.is_error}});
  }
  return error(id, -32601, "Method not found: " + name);
}

namespace {

// A pipe that turns readable when `stop` is requested, so that a wait for input can also wait
// for the stop.
class StopPipe {
 public:
  explicit StopPipe(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    if (::pipe2(fd_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw ServeError(std::string("couldn't make a pipe: ") + std::strerror(errno));
    callback_.emplace(std::move(stop), [this] {
      char byte = 1;
      (void)!::write(fd_[1], &byte, 1);
    });
  }
  ~StopPipe() {
    callback_.reset();
    for (int fd : fd_)
      if (fd >= 0) ::close(fd);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  int fd() const { return fd_[0]; }

 private:
  int fd_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace

void McpServer::serve(int input, int output, std::stop_token stop, std::size_t max_message) {
  StopPipe stopped(stop);
  std::string line;
  // Past the bound, the rest of the line is read and dropped: only its end is looked for.
  bool overlong = false;
  char buffer[kReadBuffer];
  auto answer = [&](std::string& text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > max_message) {
      write_line(output, error(nullptr, -32700, "Parse error"));
      text.clear();
      return;
    }
    if (!platform::utf8::is_valid(text)) throw ServeError("stream did not contain valid UTF-8");
    bool blank = platform::utf8::trim_white_space(text).empty();
    if (!blank)
      if (auto out = handle(text)) write_line(output, std::move(*out));
    text.clear();
  };
  // One byte more than the bound is kept, for a carriage return before the line feed.
  auto take = [&](std::string_view part) {
    if (overlong) return;
    if (line.size() + part.size() <= max_message + 1) {
      line.append(part);
      return;
    }
    overlong = true;
    line.clear();
    line.shrink_to_fit();
    write_line(output, error(nullptr, -32700, "Parse error"));
  };
  auto end_line = [&] {
    if (overlong) overlong = false;
    else answer(line);
  };
  for (;;) {
    if (stopped.fd() >= 0) {
      pollfd ready[2] = {{input, POLLIN, 0}, {stopped.fd(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw ServeError(std::string("couldn't read standard input: ") + std::strerror(errno));
      }
      // Asked to end: what was read of an unfinished line is no request.
      if (ready[1].revents != 0) return;
    }
    ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ServeError(std::string("couldn't read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (;;) {
      auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        take(chunk);
        break;
      }
      take(chunk.substr(0, end));
      end_line();
      chunk.remove_prefix(end + 1);
    }
  }
  if (!line.empty()) end_line();
}

void McpServer::serve_stdio(std::stop_token stop) {
  // Replies go to the original standard output alone; whatever else writes to descriptor 1 from
  // now on (a library's stray print, a child program) lands on standard error.
  int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0) fail_output(errno);
  int elsewhere = STDERR_FILENO;
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) elsewhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // no standard error
  if (elsewhere < 0 || ::dup2(elsewhere, STDOUT_FILENO) < 0) {
    int e = errno;
    ::close(replies);
    fail_output(e);
  }
  if (elsewhere != STDERR_FILENO) ::close(elsewhere);
  try {
    serve(STDIN_FILENO, replies, std::move(stop));
  } catch (...) {
    ::close(replies);
    throw;
  }
  ::close(replies);
}

}  // namespace narv::mcp
