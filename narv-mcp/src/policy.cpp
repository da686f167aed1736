#include "narv/mcp/policy.hpp"

#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "narv/platform/files.hpp"
#include "narv/platform/json.hpp"

namespace narv::mcp {

std::string McpPolicy::text() const {
  json::Json ids = json::Json::array();
  for (const auto& id : ponds) ids.push_back(id.hyphenated());
  json::Json out = json::Json::object();
  out["access"] = access == Access::Full ? "full" : "none";
  out["ponds"] = std::move(ids);
  return json::dump_pretty(out);
}

McpPolicy McpPolicy::read(std::string_view text) {
  auto root = json::parse(text);
  if (root.type() == json::Type::Object) {
    // Any member given twice makes the file invalid, not only the two we read.
    std::set<std::string> seen;
    for (const auto& m : root.members())
      if (!seen.insert(m.key).second) json::fail_at("duplicate field `" + m.key + "`", m.key_end);
  }
  McpPolicy policy;
  json::Record("struct McpPolicy")
      .required("access",
                [&](const json::Node& n) {
                  policy.access = json::read_variant(n, {"none", "full"}) == 1 ? Access::Full : Access::None;
                })
      .required("ponds", [&](const json::Node& n) { policy.ponds = json::read_list(n, platform::Uuid::read); })
      .read(root);
  return policy;
}

void McpPolicy::write(const std::filesystem::path& folder) const {
  std::error_code error;
  std::filesystem::create_directories(folder, error);  // 0777 less the umask
  if (error) throw std::system_error(error, folder.string());
  // The file names nothing secret, but only this user's programs need to read it.
  platform::files::replace(folder / kPolicyFile, text(), S_IRUSR | S_IWUSR);
}

}  // namespace narv::mcp
