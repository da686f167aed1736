/*
 * Works out the program's data, config and state folders and a folder under the user's downloads.
 * resolve takes the environment as functions, and user supplies the process's real one. The config
 * base has to be known before the downloads folder, because the user-dirs.dirs file that may name
 * it is read from there.
 */
#include "narv/core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "narv/platform/files.hpp"

namespace narv::core {
namespace fs = std::filesystem;
namespace {

constexpr const char* kAppFolder = "file-narv";

// The entry's strings point into buffer, so the home is copied out before the buffer goes. A
// missing entry or an empty home gives nothing.
std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes then serve instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// XDG base folders count only when absolute.
fs::path base(const Paths::Environment& env, std::string_view variable, const fs::path& fallback) {
  auto value = env.variable(variable);
  if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return fallback;
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> read_text(const fs::path& path) {
  std::string text;
  if (platform::files::read_all(path, text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> user_dirs_download(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    // Without a final newline, end is text.size(), so start passes the size and the loop stops
    // after that last line.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || trim(std::string_view(line).substr(0, eq)) != "XDG_DOWNLOAD_DIR") continue;
    auto value = trim(std::string_view(line).substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    std::string unescaped;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      unescaped += value[i];
    }
    // A later assignment wins, as when the file is sourced by a shell.
    if (unescaped == "$HOME") {
      found = home;
    } else if (unescaped.rfind("$HOME/", 0) == 0) {
      // With home /home/user, "$HOME/Saved" gives /home/user/Saved. A relative value without the
      // $HOME prefix sets nothing and leaves an earlier match standing.
      found = home / unescaped.substr(6);
    } else if (!unescaped.empty() && unescaped[0] == '/') {
      found = fs::path(unescaped);
    }
  }
  return found;
}

// An empty HOME counts as unset; the account entry comes next, and the current folder last.
Paths Paths::resolve(const Environment& env) {
  fs::path home = ".";
  if (auto h = env.variable("HOME"); h && !h->empty()) {
    home = *h;
  } else if (auto account = env.account_home ? env.account_home() : std::nullopt; account && !account->empty()) {
    home = *account;
  }
  auto data = base(env, "XDG_DATA_HOME", home / ".local/share");
  auto config = base(env, "XDG_CONFIG_HOME", home / ".config");
  auto state = base(env, "XDG_STATE_HOME", home / ".local/state");

  fs::path downloads = home / "Downloads";
  if (auto text = read_text(config / "user-dirs.dirs")) {
    if (auto named = user_dirs_download(*text, home)) downloads = *named;
  }
  return Paths{data / kAppFolder, config / kAppFolder, state / kAppFolder, downloads / "File Narvalet"};
}

Paths Paths::user() {
  Environment env{
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      account_home,
  };
  return resolve(env);
}

}  // namespace narv::core
