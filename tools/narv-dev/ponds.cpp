// narv-dev ponds / pond export: the pond library (list, create, import, relocate, delete, verify a
// passphrase) and exports of a pond file.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/graph/export.hpp"
#include "narv/graph/parse_title.hpp"
#include "narv/graph/passphrase.hpp"
#include "narv/graph/pond_library.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/json.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// A malformed id is treated as a usage error, so it ends with exit code 2 and the usage line,
// unlike a well-formed id that no pond has.
platform::Uuid pond_id(const std::string& text) {
  auto id = platform::Uuid::parse(text);
  if (!id) throw UsageError(fmt::format("{} is not a pond id", text));
  return *id;
}

// Using required makes --ponds compulsory for each verb that calls this, and a missing one is
// reported as a usage error.
std::shared_ptr<graph::PondLibrary> library(const Options& options) {
  return graph::PondLibrary::open(options.required("--ponds"));
}

int print(const json::Json& value) {
  std::cout << json::dump_pretty(value) << "\n";
  return 0;
}

const Registrar list_verb{{"ponds list", "--ponds DIR", [](const Args& args) {
                             Options options(args, {{"--ponds", Takes::One}});
                             options.expect_positional(0, 0);
                             json::Json out = json::Json::array();
                             for (const auto& info : library(options)->ponds()) out.push_back(graph::to_json(info));
                             return print(out);
                           }}};

const Registrar create_verb{{"ponds create",
                             "--ponds DIR --name N --folder F... [--mode local|cloud] [--template T] [--passphrase P]",
                             [](const Args& args) {
                               // Only --folder is greedy: "--folder a b --mode cloud" yields two
                               // folders and stops at --mode.
                               Options options(args, {{"--ponds", Takes::One},
                                                      {"--name", Takes::One},
                                                      {"--folder", Takes::Greedy},
                                                      {"--mode", Takes::One},
                                                      {"--template", Takes::One},
                                                      {"--passphrase", Takes::One}});
                               // Catches unquoted values: "--name Old Notes" stores "Old" and
                               // leaves "Notes" as a positional argument, which is refused here.
                               options.expect_positional(0, 0);
                               auto mode = graph::PondMode::Local;
                               if (auto m = options.value("--mode")) {
                                 if (*m == "cloud") mode = graph::PondMode::Cloud;
                                 else if (*m != "local") throw UsageError("--mode is local or cloud");
                               }
                               // Relative folders are resolved against the directory the command
                               // runs in, so the pond's description doesn't depend on it later.
                               std::vector<std::filesystem::path> folders;
                               for (const auto& f : options.values("--folder"))
                                 folders.push_back(std::filesystem::absolute(f));
                               // values gives an empty list for a missing option, and the parser
                               // refuses --folder without a value, so empty here means the option
                               // was never given.
                               if (folders.empty()) throw UsageError("--folder is required");
                               auto info = graph::PondInfo::make(options.required("--name"), folders, mode,
                                                                 options.value("--template").value_or("general"));
                               if (auto passphrase = options.value("--passphrase")) {
                                 // The passphrase has to be set before the wipe on the next line,
                                 // which works on the same string.
                                 info.set_passphrase(*passphrase);
                                 graph::wipe(*passphrase);
                               }
                               // Prints what the library returns from create; info has been moved
                               // from and must not be used after this.
                               return print(graph::to_json(library(options)->create(std::move(info))));
                             }}};

const Registrar import_verb{{"ponds import", "--ponds DIR FILE", [](const Args& args) {
                               Options options(args, {{"--ponds", Takes::One}});
                               options.expect_positional(1, 1);
                               return print(graph::to_json(library(options)->import(options.positional()[0])));
                             }}};

const Registrar relocate_verb{{"ponds relocate", "--ponds DIR ID FROM TO", [](const Args& args) {
                                 Options options(args, {{"--ponds", Takes::One}});
                                 options.expect_positional(3, 3);
                                 const auto& p = options.positional();
                                 // The arguments are the id, the old location and the new one, in
                                 // that order. FROM and TO go on as typed, without the conversion
                                 // to absolute paths that "ponds create" does for its folders.
                                 return print(library(options)->relocate(pond_id(p[0]), p[1], p[2]));
                               }}};

const Registrar delete_verb{{"ponds delete", "--ponds DIR ID", [](const Args& args) {
                               Options options(args, {{"--ponds", Takes::One}});
                               options.expect_positional(1, 1);
                               // pond_id throws on a malformed id before remove can be called.
                               // Success prints nothing.
                               library(options)->remove(pond_id(options.positional()[0]));
                               return 0;
                             }}};

// The result is the exit code: 0 and no output when the passphrase opens the pond, 1 with a
// sentence when it doesn't or the id is unknown, and 2 when the id is malformed.
const Registrar verify_verb{{"ponds verify", "--ponds DIR ID PASSPHRASE", [](const Args& args) {
                               Options options(args, {{"--ponds", Takes::One}});
                               options.expect_positional(2, 2);
                               auto id = pond_id(options.positional()[0]);
                               auto info = library(options)->pond(id);
                               if (!info) return fail(fmt::format("No pond has the id {}", id.hyphenated()));
                               // A copy that can be changed, because wipe works on the string it
                               // is given.
                               std::string candidate = options.positional()[1];
                               // The answer is kept in a variable so that the wipe comes before
                               // the return in both outcomes.
                               bool opens = info->opens_with(candidate);
                               graph::wipe(candidate);
                               return opens ? 0 : fail("That passphrase doesn't open this pond.");
                             }}};

const Registrar export_verb{
    {"pond export", "FILE --format obsidian|csv|json|graphml --to DIR", [](const Args& args) {
       Options options(args, {{"--format", Takes::One}, {"--to", Takes::One}});
       options.expect_positional(1, 1);
       const std::string file = options.positional()[0];
       graph::PondExport format;
       try {
         // The word is wrapped as a JSON string and read back, csv becoming "csv" in quotes, so
         // read_pond_export alone decides which names count and no second list of formats is
         // checked here. A missing --format throws a UsageError, which the handler below lets
         // through with its own message.
         format = json::read_document(json::dump(json::Json(options.required("--format"))),
                                      [](const json::Node& n) { return graph::read_pond_export(n); });
       } catch (const json::Error&) {
         throw UsageError("--format is obsidian, csv, json or graphml");
       }
       // Exporting needs no write access, so the pond is opened read-only here, unlike in the
       // verbs that add to or search a pond file.
       auto store = graph::PondStore::open_read_only(file);
       // A pond without a stored name is exported under a title derived from its file path.
       auto name = store->meta("name").value_or(graph::parse::title(file));
       // Collects the paths that export_pond returns, so the caller of the verb can see what the
       // export produced.
       json::Json out = json::Json::array();
       for (const auto& path :
            graph::export_pond(*store, format, name, std::filesystem::path(options.required("--to"))))
         out.push_back(path.string());
       return print(out);
     }}};

}  // namespace
}  // namespace narv::dev
