#pragma once
// Where the application keeps what it stores for the user. Resolved once per process from the
// environment, then only read; resolving creates nothing on disk.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace narv::core {

struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path state_dir;
  std::filesystem::path default_output;  // "File Narvalet" in the user's Downloads folder

  // What resolving reads: environment variables and the account's home folder.
  struct Environment {
    std::function<std::optional<std::string>(std::string_view)> variable;
    std::function<std::optional<std::string>()> account_home;
  };

  // The current user's folders. Never fails.
  static Paths user();
  // The same rules over a given environment (the user-dirs file is still read from disk).
  static Paths resolve(const Environment& env);

  std::filesystem::path settings() const { return config_dir / "settings.json"; }
  std::filesystem::path key_file() const { return config_dir / "device-key"; }
  std::filesystem::path history() const { return data_dir / "history.json"; }
  std::filesystem::path hot_folders() const { return data_dir / "hot-folders.json"; }
  std::filesystem::path ponds() const { return data_dir / "ponds"; }
  std::filesystem::path models() const { return data_dir / "models"; }
  std::filesystem::path outputs() const { return data_dir / "outputs"; }
  std::filesystem::path crash() const { return state_dir / "crash"; }
};

// The download folder named by the XDG_DOWNLOAD_DIR entry of a user-dirs file's text, or none.
// Values are "$HOME", "$HOME/..." or an absolute path, in double quotes, with backslash escapes.
std::optional<std::filesystem::path> user_dirs_download(std::string_view text, const std::filesystem::path& home);

}  // namespace narv::core
