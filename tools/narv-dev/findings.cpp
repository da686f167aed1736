// narv-dev findings and mask: what the rules find in a file's passages (one findings object per
// passage, in the form `graph add --findings` reads), and the file's text with its personal
// details masked.
#include <iostream>

#include <nlohmann/json.hpp>

#include "narv/graph/ontology.hpp"
#include "narv/ingest/chunker.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/personal_data_masker.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/utf8.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {

namespace utf8 = platform::utf8;

// Stands in when --kinds is absent; a list given there replaces it and does not add to it.
constexpr std::string_view kDefaultKinds = "Person,Organization,Place,Date,Amount,Topic";

// The file's passages, read and cut as a local pond reads and cuts them.
std::vector<std::string> passages_of(const std::filesystem::path& file) {
  ingest::LocalParser local;
  std::vector<std::string> out;
  // The chunk list is a temporary of this loop, so each text can be moved out of it without a
  // copy.
  for (auto& chunk : ingest::Chunker(400, true).chunks(ingest::CombinedParser(local, nullptr).parse(file)))
    out.push_back(std::move(chunk.text));
  return out;
}

// Builds an ontology from comma-separated names, trimmed and in the order given. "Person, ,Date"
// gives Person and Date, since blank pieces are skipped; a repeated name is kept twice.
graph::Ontology ontology_of(std::string_view kinds) {
  graph::Ontology ontology;
  while (!kinds.empty()) {
    auto comma = kinds.find(',');
    // When no comma is left, the npos in comma makes substr take all the rest.
    auto name = utf8::trim_white_space(kinds.substr(0, comma));
    if (!name.empty()) ontology.entity_types.push_back({std::string(name), ""});
    // Each round removes the piece with its comma, or everything that is left, so the loop must
    // end. "A,B" loses two characters and then one.
    kinds.remove_prefix(comma == std::string_view::npos ? kinds.size() : comma + 1);
  }
  return ontology;
}

// Parses and cuts the file, runs the rules over all its passages in one call, and prints the
// result as an array.
int findings(const Args& args) {
  Options options(args, {{"--kinds", Takes::One}});
  options.expect_positional(1, 1);
  auto ontology = ontology_of(options.value("--kinds").value_or(std::string(kDefaultKinds)));
  std::vector<std::string> passages;
  try {
    // A ParseError becomes the verb's failure message; other exceptions pass on to the caller.
    passages = passages_of(options.positional()[0]);
  } catch (const ingest::ParseError& e) {
    return fail(e.what());
  }
  auto found = ingest::RulesExtractor().extract(passages, ontology);

  json::Json out = json::Json::array();
  // A passage with no entities still gets its object, with an empty list, so positions in the
  // array keep matching the extractor's results.
  for (const auto& passage_findings : found) {
    json::Json entities = json::Json::array();
    for (const auto& e : passage_findings.entities) {
      json::Json entity = json::Json::object();
      entity["name"] = e.name;
      entity["type"] = e.type;
      entities.push_back(std::move(entity));
    }
    json::Json passage = json::Json::object();
    passage["entities"] = std::move(entities);
    // Only entities are written out here; the relations list is always empty.
    passage["relations"] = json::Json::array();
    out.push_back(std::move(passage));
  }
  std::cout << json::dump_pretty(out) << "\n";
  return 0;
}

// Works on the text as read_file returns it, without the parser or the chunker, so the output is
// the whole masked text and not passages.
int mask(const Args& args) {
  Options options(args, {{"--names", Takes::Flag}});
  options.expect_positional(1, 1);
  std::cout << ingest::PersonalDataMasker(options.flag("--names")).mask(read_file(options.positional()[0]));
  return 0;
}

const Registrar findings_verb{{"findings", "FILE [--kinds Person,Organization,Place,Date,Amount,Topic]", findings}};
const Registrar mask_verb{{"mask", "[--names] FILE", mask}};

}  // namespace
}  // namespace narv::dev
