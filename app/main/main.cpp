// The program's entry: parse the command line, then take the headless MCP road or the window's.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "narv/app/cli.hpp"
#include "narv/app/shell/shell.hpp"
#include "narv/mcp/server.hpp"
#include "narv/platform/end_signals.hpp"
#include "narv/platform/runtime.hpp"

namespace {

// Serves the shared ponds on standard input and output; nothing else of the application starts.
int serve_mcp(const narv::app::LaunchCommand& command) {
  // A log-out or Ctrl+C ends the serving as the end of its input does, with the pond files closed.
  std::optional<narv::platform::EndSignals> signals;
  try {
    signals.emplace();
    narv::runtime::Runtime::shared();  // the server's own runtime, made before anything waits on it
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a runtime: %s\n", e.what());
    return 101;
  }
  // A client that closes its end makes a write fail (and the server report it), not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    narv::mcp::McpServer::for_app(command.ponds)->serve_stdio(signals->token());
    return signals->exit_status(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file-narv mcp: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code unreadable;
  auto directory = std::filesystem::current_path(unreadable);
  if (unreadable) directory.clear();  // relative paths then stay relative

  narv::app::Cli cli;
  try {
    cli = narv::app::Cli::parse_from_launch(std::vector<std::string>(argv, argv + argc), directory);
  } catch (const narv::app::CliError& e) {
    std::fputs(e.what(), e.kind() == narv::app::CliError::Kind::Usage ? stderr : stdout);
    return e.exit_status();
  }
  if (cli.command && cli.command->kind == narv::app::LaunchCommand::Mcp) return serve_mcp(*cli.command);

  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::signal(SIGPIPE, SIG_IGN);
  return narv::app::shell::run_window(argc, argv, cli);
}
