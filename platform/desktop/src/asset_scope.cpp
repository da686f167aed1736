/*
 * Turns a request path into the canonical path of a regular file, or into nothing when no rule
 * covers it. Rules come from the constructor's patterns and from paths admitted later, in one list
 * that a mutex guards. A request is decoded and canonicalised first, and only then compared with
 * the rules' bases.
 */
#include "narv/desktop/asset_scope.hpp"

#include <sys/stat.h>

#include "narv/desktop/pages.hpp"

namespace narv::desktop {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `base` (both canonical), component by component.
bool under(const fs::path& path, const fs::path& base, bool children_only) {
  auto p = path.begin(), b = base.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    // Whole components are compared, so /home/u/output/x.png is not inside /home/u/out, though the
    // text begins the same.
    if (p == path.end() || *p != *b) return false;
  }
  if (p == path.end()) return false;  // the base itself is a folder, not a file to serve
  if (!children_only) return true;
  // Exactly one component may be left: under /out, /out/a.png passes and /out/s/a.png does not.
  return std::next(p) == path.end();
}

// Resolves the links in the part that exists, so a folder not made yet still gives a base.
fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

AssetScope::Rule AssetScope::make_rule(fs::path path, Rule::Depth depth) { return Rule{std::move(path), depth}; }

AssetScope::AssetScope(const std::vector<std::string>& patterns, const fs::path& home) {
  for (std::string p : patterns) {
    if (p.starts_with("$HOME")) p = home.string() + p.substr(5);
    if (p.ends_with("/**")) rules_.push_back(make_rule(p.substr(0, p.size() - 3), Rule::Depth::Any));
    else if (p.ends_with("/*")) rules_.push_back(make_rule(p.substr(0, p.size() - 2), Rule::Depth::Children));
    else rules_.push_back(make_rule(p, Rule::Depth::Exact));
  }
}

void AssetScope::admit(const fs::path& path) {
  std::error_code ec;
  // A path that is missing or cannot be read counts as a file here, and its rule stays Exact even
  // if a folder appears there later.
  bool folder = fs::is_directory(path, ec);
  std::lock_guard lock(mutex_);
  rules_.push_back(make_rule(path, folder ? Rule::Depth::Any : Rule::Depth::Exact));
}

bool AssetScope::contains(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  for (const auto& rule : rules_) {
    // The base is resolved at every check: the outputs folder may appear (or be replaced by a
    // link) after start.
    fs::path base = canonical_or_normal(rule.base);
    switch (rule.depth) {
      case Rule::Depth::Exact:
        if (file == base) return true;
        break;
      case Rule::Depth::Children:
        if (under(file, base, true)) return true;
        break;
      case Rule::Depth::Any:
        if (under(file, base, false)) return true;
        break;
    }
  }
  return false;
}

std::optional<fs::path> AssetScope::resolve(std::string_view request_path) const {
  std::string decoded = percent_decode_lossy(request_path);
  if (decoded.find('\0') != std::string::npos || decoded.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  if (!decoded.starts_with('/')) return std::nullopt;
  for (const auto& part : fs::path(decoded))
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // Links are followed before the scope check, so a link inside an allowed folder is judged by its
  // target. A missing file fails here.
  fs::path file = fs::canonical(decoded, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!contains(file)) return std::nullopt;
  return file;
}

std::string asset_address(std::string_view path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  // Unsigned, so that a byte past ASCII gives a digit index from 0 to 15. A slash (0x2F) is
  // escaped too, as %2F.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace narv::desktop
