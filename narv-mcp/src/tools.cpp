// The tool list and the common road of every tool call: the sharing gate, the shared ponds,
// "list_ponds", the choice of the pond and handing over to the pond tools.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/store.hpp"
#include "narv/mcp/server.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/utf8.hpp"
#include "pond_tools.hpp"

namespace narv::mcp {
namespace {

using json::SortedJson;

constexpr std::string_view kPondArgument = "The pond's name, as list_ponds gives it";

// One property of a tool's input schema. The views point at string literals in tool_table, so they
// stay valid for the whole run.
struct Argument {
  std::string_view name, type, description;
};

// A tool that reads one pond, chosen by the call's "pond" argument.
using PondTool = ToolResult (*)(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                                embed::Embedder* embedder);

// The one place a tool is named: its definition in "tools/list" and what a call of it runs.
struct Tool {
  std::string_view name, description;
  std::vector<Argument> arguments;
  // Goes into the schema only. The call road does not consult it, so a tool still has to cope with
  // an argument that was left out.
  std::vector<std::string_view> required;
  PondTool run = nullptr;  // none for list_ponds, which reads every shared pond
};

// Built on first use and kept for the run, so the pointers tool_named gives out stay valid. The
// order here is the order of "tools/list".
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> table{
      {"list_ponds",
       "Lists the user's ponds (folders of documents File Narvalet has indexed), with how many documents and "
       "entities each has.",
       {},
       {}},
      {"search_pond",
       "Finds the passages in a pond's documents that best match a query, by words and meaning. Returns each "
       "passage with its document title, page and file path.",
       {{"pond", "string", kPondArgument},
        {"query", "string", "What to look for"},
        {"limit", "integer", "How many passages (default 8, at most 25)"}},
       {"pond", "query"},
       pond_tools::search_pond},
      {"find_entities",
       "Lists the people, organisations, places, dates, amounts and other things a pond's documents mention, most "
       "mentioned first. Filter by kind or by part of a name.",
       {{"pond", "string", kPondArgument},
        {"kind", "string", "e.g. Person, Organization, Place, Date, Amount"},
        {"name", "string", "Part of a name to match"}},
       {"pond"},
       pond_tools::find_entities},
      {"entity_details",
       "Everything a pond knows about one entity: other names it goes by, what it's connected to and how, and "
       "the passages that mention it.",
       {{"pond", "string", kPondArgument}, {"name", "string", "The entity's name (or one of its other names)"}},
       {"pond", "name"},
       pond_tools::entity_details},
      {"timeline",
       "Every date a pond's documents mention, in order, with what each passage is about. Optionally between two "
       "days (YYYY-MM-DD).",
       {{"pond", "string", kPondArgument},
        {"from", "string", "Earliest day, YYYY-MM-DD"},
        {"to", "string", "Latest day, YYYY-MM-DD"}},
       {"pond"},
       pond_tools::timeline},
  };
  return table;
}

// The match is exact and case-sensitive. Null for a name that is not in the table.
const Tool* tool_named(std::string_view name) {
  for (const auto& tool : tool_table())
    if (tool.name == name) return &tool;
  return nullptr;
}

SortedJson definition(const Tool& tool) {
  // Made an object explicitly: list_ponds has no arguments, and a default value would be written
  // as null instead of {}.
  SortedJson properties = SortedJson::object();
  for (const auto& a : tool.arguments)
    properties[std::string(a.name)] = {{"type", a.type}, {"description", a.description}};
  SortedJson schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // A tool that requires nothing gets no "required" member at all, rather than an empty array.
  if (!tool.required.empty()) {
    SortedJson names = SortedJson::array();
    for (auto r : tool.required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  // The doubled braces matter: {{"readOnlyHint", true}} is an object with one member, while a
  // single pair of braces would make an array of two values.
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", true}}}};
}

std::string pond_names(const std::vector<graph::PondInfo>& ponds) {
  std::string out;
  for (std::size_t i = 0; i < ponds.size(); ++i) out += (i ? ", " : "") + ponds[i].name;
  return out;
}

ToolResult list_ponds(PondDirectory& dir, const std::vector<graph::PondInfo>& shared) {
  if (shared.empty()) return {"No ponds are shared with AI tools yet.", false};
  std::string text;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    // Set before the guarded block, so a failure in it leaves 0 for what was not yet counted and
    // the pond still gets its line.
    std::int64_t documents = 0, entities = 0;
    platform::best_effort<platform::AnyFailure>("a pond that can't be opened is listed with nothing in it", [&] {
      auto store = dir.store(shared[i]);
      documents = store->document_count();
      entities = store->entity_count();
    });
    if (i) text += '\n';
    text += fmt::format("- {}: {} documents, {} entities ({})", shared[i].name, documents, entities,
                        shared[i].template_name);
  }
  return {text, false};
}

}  // namespace

SortedJson tools() {
  SortedJson out = SortedJson::array();
  for (const auto& tool : tool_table()) out.push_back(definition(tool));
  return out;
}

ToolResult McpServer::call(std::string_view name, const json::Node& arguments) {
  // Asked on every call and before the tool is looked up: with sharing off, even an unknown tool
  // name gets this text.
  if (dir_.policy().access == Access::None)
    return {"File Narvalet's MCP server isn't turned on. Open File Narvalet › Settings › Ponds to allow it.", true};
  auto shared = dir_.ponds();
  dir_.keep_only(shared);
  const Tool* tool = tool_named(name);
  // An unknown name leaves `tool` null and goes on, so a pond that can't be found or opened is
  // reported before the unknown tool is.
  if (tool && !tool->run) return list_ponds(dir_, shared);

  auto wanted = pond_tools::text_argument(arguments, "pond");
  auto lowered = platform::utf8::lower(wanted);
  // Points into `shared`, which must stay unchanged until the tool has returned.
  const graph::PondInfo* pond = nullptr;
  for (const auto& p : shared) {
    // Both sides are lowered, so "TAXES" finds "Taxes". Of two names that differ only in case, the
    // first in the list wins.
    if (platform::utf8::lower(p.name) == lowered) {
      pond = &p;
      break;
    }
  }
  // With a single shared pond the argument may be left out. A name that was given but matches
  // nothing is still an error, so no answer comes from a pond the caller didn't mean.
  if (!pond && shared.size() == 1 && wanted.empty()) pond = &shared.front();
  if (!pond) return {fmt::format("No pond called \"{}\". Ponds: {}.", wanted, pond_names(shared)), true};

  // Held here for the whole run, because the tool is given only a reference.
  std::shared_ptr<graph::PondStore> store;
  try {
    store = dir_.store(*pond);
  } catch (const OpenError& e) {
    return {e.what(), true};
  }
  if (!tool) return {fmt::format("Unknown tool {}", name), true};
  try {
    return tool->run(*store, *pond, arguments, embedder_.get());
  } catch (const std::exception& e) {
    // A tool's exception becomes a result with isError set. If it left this function, neither
    // `handle` nor `serve` would catch it and the loop would end.
    return {e.what(), true};
  }
}

}  // namespace narv::mcp
