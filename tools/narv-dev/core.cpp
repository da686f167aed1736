// Verbs of the document-operations library: the stored settings and history (the user's own
// files unless --file names another), and the local text redactor.
#include <iostream>

#include <nlohmann/json.hpp>

#include "narv/api/pii.hpp"
#include "narv/core/history.hpp"
#include "narv/core/paths.hpp"
#include "narv/core/settings.hpp"
#include "narv/core/text_redactor.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

// --file, else the file of the user's paths that `pick` names.
std::filesystem::path stored_file(const Args& args, std::filesystem::path (core::Paths::*pick)() const) {
  // This parses the whole command line of both show verbs, so an option added to one of them has
  // to be allowed here too.
  Options options(args, {{"--file", Takes::One}});
  options.expect_positional(0, 0);
  if (auto file = options.value("--file")) return *file;
  // pick points to a member function, so each verb names its own file. The user's paths are
  // consulted only when --file is absent.
  return (core::Paths::user().*pick)();
}

// Prints the settings as the library understood them, loaded and then written back as JSON, and
// not the file's own text.
int settings_show(const Args& args) {
  auto settings = core::Settings::load(stored_file(args, &core::Paths::settings));
  std::cout << json::dump_pretty(core::to_json(settings)) << "\n";
  return 0;
}

int history_show(const Args& args) {
  auto history = core::History::open(stored_file(args, &core::Paths::history));
  std::cout << json::dump_pretty(core::to_json(history.entries)) << "\n";
  return 0;
}

// The redacted text goes to standard output and the count to standard error, so the text can be
// piped on without the count in it.
int redact_text(const Args& args) {
  Options options(
      args,
      {{"--text-file", Takes::One}, {"--findings", Takes::One}, {"--include", Takes::Many}, {"--keep", Takes::Many}});
  options.expect_positional(0, 0);
  auto text = read_file(options.required("--text-file"));
  // The findings file holds a JSON list, and each item is read as one PiiEntity.
  auto entities = json::read_document(read_file(options.required("--findings")),
                                      [](const json::Node& n) { return json::read_list(n, api::PiiEntity::read); });
  auto redacted = core::text_redactor::redact(text, entities, options.values("--include"), options.values("--keep"));
  // No newline follows, so the output is exactly what the redactor returned.
  std::cout << redacted.text;
  // One replacement gets the singular, while 0 and 2 get the plural.
  std::cerr << redacted.count << (redacted.count == 1 ? " replacement\n" : " replacements\n");
  return 0;
}

const Registrar settings_verb{{"settings show", "[--file settings.json]", settings_show}};
const Registrar history_verb{{"history show", "[--file history.json]", history_show}};
const Registrar redact_verb{
    {"redact-text", "--text-file F --findings ENTITIES.json [--include W]... [--keep W]...", redact_text}};

}  // namespace
}  // namespace narv::dev
