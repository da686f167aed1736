/*
 * Finds entities in texts by rules alone, one text at a time, and leaves the relations empty.
 * Capitalised runs come first, then dates and amounts, and topics last, because the topic step is
 * told which words the earlier entities already use. A class for which the ontology has no
 * matching type yields nothing.
 */
#include <unordered_set>

#include "find/characters.hpp"
#include "narv/graph/dates.hpp"
#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/rules.hpp"

namespace narv::ingest {
namespace rules {
namespace {

std::optional<std::string> kind_for(const graph::Ontology& ontology, EntityClass c) {
  return ontology.type_matching(candidate_kinds(c));
}

void add_taken_words(WordSet& taken, const std::string& name) {
  for (auto word : chars::split_blanks(name)) taken.insert(chars::lower(word));
}

}  // namespace

graph::Findings findings(std::string_view raw, const graph::Ontology& ontology) {
  // Must live as long as the text view, which points into it when the raw text was ill-formed.
  std::string storage;
  const std::string_view text = chars::well_formed(raw, storage);
  graph::Findings out;
  auto& entities = out.entities;

  const auto person = kind_for(ontology, EntityClass::person);
  const auto place = kind_for(ontology, EntityClass::place);
  const auto organisation = kind_for(ontology, EntityClass::organisation);
  if (person || place || organisation) {
    for (const auto& run : capitalised_runs(text)) {
      auto c = classify(run);
      if (!c) continue;
      const auto& kind = c->kind == EntityClass::person ? person : c->kind == EntityClass::place ? place : organisation;
      if (kind) entities.emplace_back(std::move(c->name), *kind);
    }
  }

  if (auto kind = kind_for(ontology, EntityClass::date)) {
    platform::Regex::Searcher dates(date(), text);
    while (auto m = dates.next()) {
      auto written = text.substr(m->begin, m->end - m->begin);
      // The date pattern checks the shape only and would take 99/99/2024, so a match counts when
      // iso_day yields a day for it. The entity keeps the wording of the text.
      if (graph::iso_day(written)) entities.emplace_back(std::string(written), *kind);
    }
  }

  if (auto kind = kind_for(ontology, EntityClass::amount)) {
    platform::Regex::Searcher amounts(amount(), text);
    while (auto m = amounts.next())
      entities.emplace_back(std::string(chars::utf8::trim_white_space(text.substr(m->begin, m->end - m->begin))),
                            *kind);
  }

  if (auto kind = kind_for(ontology, EntityClass::topic)) {
    WordSet taken;
    // Names go in word by word and in lower case: "New York" adds "new" and "york".
    for (const auto& e : entities) add_taken_words(taken, e.name);
    for (auto& t : topics(text, taken, *kind)) entities.push_back(std::move(t));
  }

  // The first of several equal entities stays, in the order found.
  std::unordered_set<graph::FoundEntity> seen;
  std::erase_if(entities, [&](const graph::FoundEntity& e) { return !seen.insert(e).second; });
  return out;
}

}  // namespace rules

std::vector<graph::Findings> RulesExtractor::extract(const std::vector<std::string>& texts,
                                                     const graph::Ontology& ontology, std::stop_token) {
  std::vector<graph::Findings> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(rules::findings(text, ontology));
  return out;
}

}  // namespace narv::ingest
