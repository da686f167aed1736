#pragma once
// The asset scheme's scope: the files the pages may load from disk. A request is decoded once,
// refused when it holds a ".." segment or a NUL, and then judged on its canonical path (every
// symbolic link resolved), so no spelling of a path and no link leads out of the scope.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narv::desktop {

class AssetScope {
 public:
  // Patterns are absolute paths; one ending in "/**" admits its folder at any depth, one ending
  // in "/*" the folder's direct entries, any other exactly that path. "$HOME" at the start stands
  // for `home`.
  AssetScope(const std::vector<std::string>& patterns, const std::filesystem::path& home);

  // Admits at run time what the user chose or dropped: a folder with everything under it, or
  // one file.
  void admit(const std::filesystem::path& path);

  // The canonical file a request path (percent-encoded, as it came from the page) names, when
  // it is a regular file inside the scope; none otherwise.
  std::optional<std::filesystem::path> resolve(std::string_view request_path) const;
  // The same test for a path already decoded.
  bool contains(const std::filesystem::path& canonical_file) const;

 private:
  struct Rule {
    std::filesystem::path base;  // canonical when it exists, else lexically normal
    enum class Depth { Exact, Children, Any } depth;
  };
  static Rule make_rule(std::filesystem::path path, Rule::Depth depth);
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
};

// The page-side address of a local file: "asset://localhost/" + the percent-encoded path.
std::string asset_address(std::string_view path);

}  // namespace narv::desktop
