#pragma once
// The four tools that read one pond, and the argument rules every tool shares.
#include <optional>
#include <string>
#include <string_view>

#include "narv/graph/pond_info.hpp"
#include "narv/mcp/server.hpp"

namespace narv::graph {
class PondStore;
}

namespace narv::mcp::pond_tools {

// An argument is the last member of its name (json::Node::find_last), as everywhere in a message.
// A string argument: the member when it is a JSON string, without leading and trailing white
// space; the empty string for anything else.
std::string text_argument(const json::Node& arguments, std::string_view key);
// "search_pond"'s number of passages: 8 unless "limit" is a JSON integer that is not negative,
// then 1 for 0 and at most 25.
std::size_t search_limit(const json::Node& arguments);
// The first `n` characters of a text, never cutting one apart.
std::string first_characters(std::string_view text, std::size_t n);

// Every pond tool is called the same way; the embedder is none when searches go by words alone.
ToolResult search_pond(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                       embed::Embedder* embedder);
ToolResult find_entities(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                         embed::Embedder*);
ToolResult entity_details(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                          embed::Embedder*);
ToolResult timeline(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments, embed::Embedder*);

}  // namespace narv::mcp::pond_tools
