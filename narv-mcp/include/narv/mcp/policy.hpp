#pragma once
// The sharing policy "mcp.json" in the ponds folder: whether AI tools may read ponds at all, and
// which ponds. The application writes it; the MCP server reads it afresh for every tool call.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/uuid.hpp"

namespace narv::mcp {

enum class Access { None, Full };

struct McpPolicy {
  Access access = Access::None;
  std::vector<platform::Uuid> ponds;

  // The file's text: pretty-printed with two-space indentation, ids in lower-case hyphenated
  // form, no line feed at the end.
  std::string text() const;
  // The strict reading of a file's text: one object with both members, each once, access "none"
  // or "full", every id a UUID; other members are skipped. Throws json::Error.
  static McpPolicy read(std::string_view text);
  // Creates the folder (and its parents) and replaces "mcp.json" in it atomically, so that a
  // reader sees the old policy or the new one, never a part. Throws std::system_error.
  void write(const std::filesystem::path& folder) const;

  friend bool operator==(const McpPolicy&, const McpPolicy&) = default;
};

inline constexpr std::string_view kPolicyFile = "mcp.json";

}  // namespace narv::mcp
