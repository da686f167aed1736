// narv-dev graph: a pond file's entity graph: findings in, entities, timeline, proposals, payload.
#include <charconv>
#include <filesystem>
#include <iostream>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/connection.hpp"
#include "narv/graph/graph_queries.hpp"
#include "narv/graph/payload.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// Ends a verb: one line of JSON on standard output, and the status for success.
int print(const json::Json& value) {
  std::cout << json::dump(value) << "\n";
  return 0;
}

// Both ways of opening a pond here go through this check, so a mistyped path is reported before
// any attempt to open it. The result no longer depends on the working directory.
std::filesystem::path existing_pond(const std::string& file) {
  if (!std::filesystem::is_regular_file(file)) throw std::runtime_error(fmt::format("No pond file at {}", file));
  return std::filesystem::absolute(file);
}

std::shared_ptr<graph::PondStore> read_only(const std::string& file) {
  return graph::PondStore::open_read_only(existing_pond(file));
}

// Accepts a whole number from 0 up to the int64 limit that fills the entire text. "42" passes;
// "42x" leaves characters over, "-1" is negative, "" has no digits, and a value too large gives a
// range error. All of these raise a usage error that names the argument through what.
std::int64_t number(const std::string& text, const char* what) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 0)
    throw UsageError(fmt::format("{} must be a whole number, not {}", what, text));
  return value;
}

// The fallback counts only when --limit is absent, so an explicit 0 is passed on as 0.
std::size_t limit(const Options& options, std::size_t fallback) {
  auto given = options.value("--limit");
  return given ? static_cast<std::size_t>(number(*given, "--limit")) : fallback;
}

// Reads the findings of one passage, which is a single object and so one element of the array that
// the findings verb prints. Either list may be missing and then stays empty, but an entity needs
// its name and type, and a relation its source, type and target.
graph::Findings read_findings(const std::string& text) {
  return json::read_document(text, [](const json::Node& n) {
    graph::Findings findings;
    json::Record("struct Findings")
        .optional("entities",
                  [&](const json::Node& v) {
                    findings.entities = json::read_list(v, [](const json::Node& e) {
                      // The field callbacks fill entity by reference while read(e) runs, so it is
                      // complete only after that call.
                      graph::FoundEntity entity;
                      json::Record("struct FoundEntity")
                          .required("name", [&](const json::Node& x) { entity.name = json::read_string(x); })
                          .required("type", [&](const json::Node& x) { entity.type = json::read_string(x); })
                          .read(e);
                      return entity;
                    });
                  })
        .optional("relations",
                  [&](const json::Node& v) {
                    findings.relations = json::read_list(v, [](const json::Node& r) {
                      // Source and target are plain text here, and no check is made that they
                      // match a name among the entities.
                      graph::FoundRelation relation;
                      json::Record("struct FoundRelation")
                          .required("source", [&](const json::Node& x) { relation.source = json::read_string(x); })
                          .required("type", [&](const json::Node& x) { relation.type = json::read_string(x); })
                          .required("target", [&](const json::Node& x) { relation.target = json::read_string(x); })
                          .read(r);
                      return relation;
                    });
                  })
        .read(n);
    return findings;
  });
}

// Findings of one passage in; with --finish the passage's document is closed (mentions counted).
const Registrar add_verb{
    {"graph add", "FILE --chunk ID --findings JSONFILE [--finish]", [](const Args& args) {
       // Adds one passage's findings to a pond and reports the new totals. For a document with
       // three passages, run it three times and give --finish with the last.
       Options options(args, {{"--chunk", Takes::One}, {"--findings", Takes::One}, {"--finish", Takes::Flag}});
       options.expect_positional(1, 1);
       const auto chunk = number(options.required("--chunk"), "--chunk");
       // The chunk number and the findings are read in full before the pond is opened, so a
       // mistake in either leaves the pond untouched.
       const auto findings = read_findings(read_file(options.required("--findings")));
       // This verb alone opens the pond for writing; the others here go through read_only.
       auto store = graph::PondStore::prepare(
           graph::open_connection(existing_pond(options.positional()[0]), graph::Access::ReadWrite));
       store->add(findings, chunk);
       if (options.flag("--finish")) {
         // The command line names a chunk while finish_graph wants a document, so the chunk's
         // document is looked up over the store's own connection.
         const auto document = store->with_connection([&](SQLite::Database& db) {
           SQLite::Statement q(db, "SELECT document_id FROM chunks WHERE id = ?1");
           q.bind(1, chunk);
           return q.executeStep() ? q.getColumn(0).getInt64() : 0;
         });
         // This has to follow add, so that the findings just given are in the store when the
         // document is closed.
         store->finish_graph(document);
       }
       json::Json out = json::Json::object();
       out["chunkId"] = chunk;
       // Both figures are asked for after the changes, so they take in this passage.
       out["entityCount"] = store->entity_count();
       out["openProposals"] = store->proposals().size();
       return print(out);
     }}};

const Registrar entities_verb{
    {"graph entities", "FILE [--kind K] [--filter TEXT] [--limit N]", [](const Args& args) {
       // Lists entities, 100 at most unless --limit says otherwise. A missing --kind is passed on
       // as no value, which is not the same as an empty text; a missing --filter becomes an empty
       // text.
       Options options(args, {{"--kind", Takes::One}, {"--filter", Takes::One}, {"--limit", Takes::One}});
       options.expect_positional(1, 1);
       auto store = read_only(options.positional()[0]);
       return print(
           store->entities(options.value("--kind"), options.value("--filter").value_or(""), limit(options, 100)));
     }}};

const Registrar entity_verb{{"graph entity", "FILE ID [--limit N]", [](const Args& args) {
                               // Shows one entity with its mentions and neighbours, looked up by
                               // numeric id and not by name.
                               Options options(args, {{"--limit", Takes::One}});
                               options.expect_positional(2, 2);
                               const auto id = number(options.positional()[1], "ID");
                               auto store = read_only(options.positional()[0]);
                               const auto entity = store->entity(id);
                               // An unknown id ends the verb here, because the dereference below
                               // needs an entity.
                               if (!entity) return fail(fmt::format("No entity with id {} in this pond.", id));
                               // The same limit goes to both lists separately, so the default
                               // allows 50 mentions and 50 neighbours.
                               const auto n = limit(options, 50);
                               json::Json out = json::Json::object();
                               out["entity"] = *entity;
                               out["mentions"] = store->mentions(id, n);
                               out["neighbours"] = store->neighbours(id, n);
                               return print(out);
                             }}};

const Registrar timeline_verb{{"graph timeline", "FILE [--limit N]", [](const Args& args) {
                                 Options options(args, {{"--limit", Takes::One}});
                                 options.expect_positional(1, 1);
                                 // The store is a temporary that lives until this statement ends,
                                 // so it is still open while the timeline is read and printed.
                                 return print(read_only(options.positional()[0])->timeline(limit(options, 500)));
                               }}};

const Registrar payload_verb{
    {"graph payload", "FILE [--limit N] [--kind K] [--documents]", [](const Args& args) {
       // Prints the payload that GraphPayload builds from the store. --kind is passed on only if
       // given, --documents is off by default, and the limit is 120 unless set.
       Options options(args, {{"--limit", Takes::One}, {"--kind", Takes::One}, {"--documents", Takes::Flag}});
       options.expect_positional(1, 1);
       auto store = read_only(options.positional()[0]);
       return print(graph::GraphPayload::make(*store, options.value("--kind"), options.flag("--documents"),
                                              limit(options, 120)));
     }}};

const Registrar proposals_verb{{"graph proposals", "FILE", [](const Args& args) {
                                  // The empty option list means this verb takes the pond file and
                                  // nothing else; there is no --limit, and the proposals are
                                  // printed as the store returns them.
                                  Options options(args, {});
                                  options.expect_positional(1, 1);
                                  return print(read_only(options.positional()[0])->proposals());
                                }}};

}  // namespace
}  // namespace narv::dev
