/*
 * Checks where the program's data, configuration, state and output folders end up for a given
 * environment. Most tests pass variables and an account home through a small helper instead of
 * changing the real environment, while a temporary home holds the user-dirs file that can redirect
 * the download folder. The parser of that file is also tested directly on text, and the last test
 * goes through the real process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "narv/core/paths.hpp"

namespace narv::core {
namespace {
namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string of our
    // own, not a literal.
    std::string pattern = (fs::temp_directory_path() / "narv-paths-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((dir_ / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test resolves paths. An existing file is replaced, not appended to.
    std::ofstream(dir_ / relative) << text;
  }

 private:
  fs::path dir_;
};

// Both lookups capture copies, so they don't depend on the arguments' lifetime. A variable absent
// from the map gives no value, which differs from one set to an empty string.
Paths resolve(std::map<std::string, std::string> vars, std::optional<std::string> account = std::nullopt) {
  Paths::Environment env{
      [vars](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) return std::nullopt;
        return found->second;
      },
      [account] { return account; },
  };
  return Paths::resolve(env);
}

TEST(Paths, FollowHomeAndAbsoluteXdgVariablesOnly) {
  TempHome home;
  // The cases fix the order of choice: a non-empty HOME beats the account's home, which beats the
  // current folder ".". An XDG variable replaces its own base folder only when absolute, so "./st"
  // is ignored while "/var/tmp/st" gives "/var/tmp/st/file-narv".
  const auto h = home.path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> account;
    fs::path data, config, state, output;
  };
  // clang-format off
  const Case cases[] = {
      {"home only", {{"HOME", h}}, "/nowhere",
       h / ".local/share/file-narv", h / ".config/file-narv", h / ".local/state/file-narv",
       h / "Downloads/File Narvalet"},
      {"empty home falls back to the account", {{"HOME", ""}}, h.string(),
       h / ".local/share/file-narv", h / ".config/file-narv", h / ".local/state/file-narv",
       h / "Downloads/File Narvalet"},
      {"no home at all", {}, std::nullopt,
       "./.local/share/file-narv", "./.config/file-narv", "./.local/state/file-narv",
       "./Downloads/File Narvalet"},
      {"relative variables are ignored",
       {{"HOME", h}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_STATE_HOME", "./st"}}, {},
       h / ".local/share/file-narv", h / ".config/file-narv", h / ".local/state/file-narv",
       h / "Downloads/File Narvalet"},
      {"absolute state folder", {{"HOME", h}, {"XDG_STATE_HOME", "/var/tmp/st"}}, {},
       h / ".local/share/file-narv", h / ".config/file-narv", "/var/tmp/st/file-narv",
       h / "Downloads/File Narvalet"},
      {"absolute data and config folders",
       {{"HOME", h}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, {},
       "/d/file-narv", "/c/file-narv", h / ".local/state/file-narv", h / "Downloads/File Narvalet"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = resolve(c.vars, c.account);
    EXPECT_EQ(p.data_dir, c.data);
    EXPECT_EQ(p.config_dir, c.config);
    EXPECT_EQ(p.state_dir, c.state);
    EXPECT_EQ(p.default_output, c.output);
  }
  EXPECT_FALSE(fs::exists(h / ".local")) << "resolving must create nothing";
}

TEST(Paths, AccessorsJoinOntoTheirBaseFolders) {
  // The values stand for data, config, state and output, in that order. Distinct letters show
  // which base each accessor uses: outputs() lies under the data folder "/d", not under "/o".
  Paths p{"/d", "/c", "/s", "/o"};
  EXPECT_EQ(p.settings(), "/c/settings.json");
  EXPECT_EQ(p.key_file(), "/c/device-key");
  EXPECT_EQ(p.history(), "/d/history.json");
  EXPECT_EQ(p.hot_folders(), "/d/hot-folders.json");
  EXPECT_EQ(p.ponds(), "/d/ponds");
  EXPECT_EQ(p.models(), "/d/models");
  EXPECT_EQ(p.outputs(), "/d/outputs");
  EXPECT_EQ(p.crash(), "/s/crash");
}

TEST(Paths, DownloadFolderComesFromTheUserDirsFile) {
  TempHome home;
  const auto h = home.path();
  // The file itself holds backslashes before the inner quotes. Reading removes them and expands
  // $HOME, so the folder name ends in plain "x" with its quotes, and "File Narvalet" is added
  // below it.
  home.write(".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements \\\"x\\\"\"\n");
  EXPECT_EQ(resolve({{"HOME", h}}).default_output, h / "T\u00e9l\u00e9chargements \"x\"" / "File Narvalet");

  // The rewritten file has no download entry, so the result falls back to Downloads under the home
  // folder.
  home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(resolve({{"HOME", h}}).default_output, h / "Downloads/File Narvalet");

  // The file is read from the configuration base folder.
  home.write("conf/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
  // The file under .config is still there but names no download folder; the answer comes from the
  // one in conf, whose absolute path is used without the home folder.
  EXPECT_EQ(resolve({{"HOME", h}, {"XDG_CONFIG_HOME", (h / "conf").string()}}).default_output,
            "/srv/incoming/File Narvalet");
}

TEST(Paths, UserDirsEntries) {
  const fs::path home = "/home/ann";
  struct Case {
    const char* text;
    std::optional<fs::path> expected;
  };
  // Spaces around the name and value and a trailing carriage return are tolerated, and the last of
  // several entries wins, here b over a. A value must start with $HOME or be absolute, and the
  // name must match in full, so XDG_DOWNLOAD_DIRS doesn't count.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", home / "Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME\"  \r", home},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"", fs::path("/data/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", home / "b"},
      {"#XDG_DOWNLOAD_DIR=\"/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=relative", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(user_dirs_download(c.text, home), c.expected);
  }
}

TEST(Paths, UserReadsTheProcessEnvironment) {
  // HOME must point here and XDG_DATA_HOME be cleared before user() is called: an absolute value
  // inherited from the session would take the place of the home's .local/share.
  TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Paths::user().ponds(), home.path() / ".local/share/file-narv/ponds");
}

}  // namespace
}  // namespace narv::core
