/*
 * Answers tool calls about one pond by turning the client's JSON arguments into store queries and
 * the rows found into plain text. Each handler takes the same four parameters, though only the
 * search uses the embedder; the others differ in the query they make and the lines they write.
 * Arguments are read leniently: a missing or mistyped one falls back to an empty string or a
 * default instead of failing the call. Nothing is kept between calls, and caps on rows and
 * characters bound the replies. Exceptions from the store's queries pass through to the caller,
 * except while the query vector is made.
 */
#include "pond_tools.hpp"

#include <fmt/format.h>

#include "narv/embed/embedder.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::mcp::pond_tools {
namespace {

namespace utf8 = platform::utf8;

constexpr std::size_t kDefaultPassages = 8;
constexpr std::size_t kMostPassages = 25;
constexpr std::size_t kEntitiesListed = 100;
constexpr std::size_t kCandidates = 20;
constexpr std::size_t kConnections = 20;
constexpr std::size_t kMentions = 10;
// Counted in code points, not bytes, since first_characters does the cutting.
constexpr std::size_t kMentionCharacters = 400;
constexpr std::size_t kEventsRead = 500;
constexpr std::size_t kEventLines = 200;
constexpr std::size_t kNamesWith = 5;

// Items past `most` are dropped without any sign in the text that there were more.
std::string joined(const std::vector<std::string>& items, std::size_t most = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < most; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string page_part(const std::optional<std::int64_t>& page) {
  return page ? fmt::format(", page {}", *page) : std::string();
}

// Zero takes the ending as well: "0 mentions", "1 mention", "2 mentions".
std::string plural(std::int64_t count, std::string_view ending) { return count == 1 ? "" : std::string(ending); }

// The query vector when the pond was embedded by this embedder; none otherwise, and none when
// embedding fails (the words alone are searched then).
std::optional<std::vector<float>> query_vector(graph::PondStore& pond, std::string_view query,
                                               embed::Embedder* embedder) {
  if (!embedder) return std::nullopt;
  try {
    auto stored = pond.meta("embedder");
    // Vectors from different embedders can't be compared, so a pond that records another embedder,
    // or none, is searched by words.
    if (!stored || *stored != embedder->identifier()) return std::nullopt;
    return embedder->embed_query(std::string(query));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// A missing key, a value that is not a string and a string of white space all come back empty, so
// callers can't tell them apart and treat empty as not given.
std::string text_argument(const json::Node& arguments, std::string_view key) {
  auto value = arguments.find_last(key);
  if (!value || value->type() != json::Type::String) return {};
  return std::string(utf8::trim_white_space(value->string()));
}

// The result is within 1 to 25 whatever the client sends: 0 gives 1, 100 gives 25, and -3, 2.5 or
// "5" as a string give the default 8.
std::size_t search_limit(const json::Node& arguments) {
  auto value = arguments.find_last("limit");
  if (!value) return kDefaultPassages;
  if (value->type() == json::Type::Float) {
    // The reader keeps an integer beyond 64 bits as a float; it is still an integer, larger
    // than 25 (or negative).
    auto text = value->number_text();
    // Judged by the number's spelling: 99999999999999999999 has no point or exponent and gives 25,
    // the same with a minus gives 8, and so does 1e3.
    bool integer = text.find_first_of(".eE") == std::string::npos;
    return integer && text[0] != '-' ? kMostPassages : kDefaultPassages;
  }
  if (value->type() != json::Type::Integer) return kDefaultPassages;
  if (auto n = value->as_int64()) {
    if (*n < 0) return kDefaultPassages;
    // Negatives have to be gone before the cast, which would turn them into huge sizes and so into
    // 25.
    return *n == 0 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(*n), kMostPassages);
  }
  return value->is_unsigned() ? kMostPassages : kDefaultPassages;  // beyond 64-bit signed
}

// Cuts only between code points, so the result never ends inside a multi-byte character; a text of
// `n` or fewer comes back whole.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) utf8::next_code_point(text, at);
  return std::string(text.substr(0, at));
}

ToolResult search_pond(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                       embed::Embedder* embedder) {
  auto query = text_argument(arguments, "query");
  auto limit = search_limit(arguments);
  auto vector = query_vector(pond, query, embedder);
  // A vector exists only if the embedder does, so testing the vector also guards this dereference.
  float min_similarity = vector ? embedder->min_similarity() : 1.0f;
  // The reply gives each passage whole: no snippet is made.
  auto hits = pond.search(query, vector, min_similarity, limit, graph::Snippets::None);
  // Finding nothing is a normal answer, not a failure, so the error flag stays false.
  if (hits.empty()) return {fmt::format("Nothing in {} matches \"{}\".", info.name, query), false};
  std::string text;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& hit = hits[i];
    if (i) text += "\n\n";
    text += fmt::format("[{}] {}{} ({})\n{}", i + 1, hit.title, page_part(hit.page), hit.path, hit.text);
  }
  return {text, false};
}

ToolResult find_entities(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                         embed::Embedder*) {
  auto kind = text_argument(arguments, "kind");
  auto name = text_argument(arguments, "name");
  // An empty kind becomes no kind at all, instead of a filter for entities whose type is the empty
  // string.
  auto found = pond.entities(kind.empty() ? std::nullopt : std::optional(kind), name, kEntitiesListed);
  if (found.empty()) return {fmt::format("No matching entities in {}.", info.name), false};
  std::string text;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& e = found[i];
    if (i) text += '\n';
    text += fmt::format("- {} ({}, {} mention{}){}", e.name, e.type, e.mention_count, plural(e.mention_count, "s"),
                        e.aliases.empty() ? "" : ", also " + joined(e.aliases));
  }
  return {text, false};
}

ToolResult entity_details(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                          embed::Embedder*) {
  auto name = text_argument(arguments, "name");
  auto candidates = pond.entities(std::nullopt, name, kCandidates);
  if (candidates.empty()) return {fmt::format("{} doesn't mention \"{}\".", info.name, name), true};
  auto wanted = utf8::lower(name);
  // The store's first candidate stands unless another is an exact match. The pointer goes into
  // `candidates`, which must stay alive and unchanged for the rest of the function.
  const graph::GraphEntity* chosen = &candidates.front();
  for (const auto& e : candidates) {
    bool equal = utf8::lower(e.name) == wanted;
    for (const auto& alias : e.aliases) equal = equal || utf8::lower(alias) == wanted;
    // The first candidate whose name or alias equals the wanted text, ignoring case, wins: asked
    // for "ann" with "Annabel" and "Ann" found, it takes "Ann" although "Annabel" came first.
    if (equal) {
      chosen = &e;
      break;
    }
  }
  const auto& e = *chosen;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} ({}), mentioned in {} passage{}.", e.name, e.type, e.mention_count,
                              plural(e.mention_count, "s")));
  if (!e.aliases.empty()) lines.push_back(fmt::format("Also written: {}.", joined(e.aliases)));
  auto neighbours = pond.neighbours(e.id, kConnections);
  if (!neighbours.empty()) {
    // The leading line feed adds to the one put between lines below, leaving a blank line before
    // the section.
    lines.push_back("\nConnections:");
    for (const auto& n : neighbours) {
      // An edge without a type records only that the two occur together, so its weight is shown. A
      // typed edge has a direction, told by its source: from this entity it reads "- owns → Acme
      // (company)", towards it "- Ann (person) → owns → this".
      if (!n.edge.type)
        lines.push_back(fmt::format("- mentioned with {} ({}), {}×", n.entity.name, n.entity.type, n.edge.weight));
      else if (n.edge.source == e.id)
        lines.push_back(fmt::format("- {} → {} ({})", *n.edge.type, n.entity.name, n.entity.type));
      else lines.push_back(fmt::format("- {} ({}) → {} → this", n.entity.name, n.entity.type, *n.edge.type));
    }
  }
  lines.push_back("\nMentions:");
  for (const auto& m : pond.mentions(e.id, kMentions))
    lines.push_back(
        fmt::format("- {}{}: {}", m.title, page_part(m.page), first_characters(m.text, kMentionCharacters)));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return {text, false};
}

ToolResult timeline(graph::PondStore& pond, const graph::PondInfo& info, const json::Node& arguments,
                    embed::Embedder*) {
  // Byte-wise text comparison: "YYYY-MM-DD" days compare in date order, both bounds inclusive.
  // The store keeps to the period before it counts, so a late period of a long timeline is found.
  auto events = pond.timeline(kEventsRead, text_argument(arguments, "from"), text_argument(arguments, "to"));
  std::string text;
  std::size_t written = 0;
  for (const auto& event : events) {
    if (written == kEventLines) break;
    // The count is tested before it is raised, so the first line gets no line feed in front and
    // the text has none at its end.
    if (written++) text += '\n';
    text += fmt::format("- {} ({}): {}{}", event.day, event.label, event.title,
                        event.with.empty() ? "" : ", with " + joined(event.with, kNamesWith));
  }
  // The line cap is above zero, so nothing written means that the store returned no events.
  if (!written) return {fmt::format("No dates in {} for that period.", info.name), false};
  return {text, false};
}

}  // namespace narv::mcp::pond_tools
