/*
 * Takes a title from a path by dropping trailing slashes, the folders and the last extension:
 * "/a/report.v2.pdf" gives "report.v2", while ".profile" stays whole.
 */
#include "narv/graph/parse_title.hpp"

#include "narv/platform/utf8.hpp"

namespace narv::graph::parse {

std::string title(const std::filesystem::path& path) {
  std::string name = path.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return platform::utf8::lossy(name);
}

}  // namespace narv::graph::parse
