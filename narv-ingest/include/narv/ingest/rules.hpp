#pragma once
// The rules that find named things in a passage without a model: capitalised runs of words and
// their classification, dates and amounts by pattern, and the topics a passage is about. Every
// function is pure and may run on any thread; the vocabulary it uses is shared read-only
// (word_sets.hpp).
//
// Texts that are not well-formed UTF-8 are read as the documents are: each ill-formed stretch
// becomes U+FFFD first, so every name given back is well-formed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/graph/graph.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/ingest/word_sets.hpp"

namespace narv::ingest::rules {

// What a recogniser finds; each class names the ontology kinds that may receive it.
enum class EntityClass { person, place, organisation, date, amount, topic };

// The candidate kind names of a class, in the order they are tried against an ontology:
// person "Person"; place "Place", "Location"; organisation "Organization", "Company"; date
// "Date"; amount "Amount", "Money"; topic "Topic", "Concept", "Subject", "Theme".
const std::vector<std::string_view>& candidate_kinds(EntityClass c);

// The runs of consecutive capitalised words of a text, in text order, each a text of words
// joined by single blanks. Words are cut at every white-space character; a word ending in
// , . : ; ! ? or ) ends its run (except after "Ltd." and "Co."); "and", "of" and "&" join
// capitalised words but never end a run.
std::vector<std::string> capitalised_runs(std::string_view text);

struct Classification {
  std::string name;  // the run without a leading title or leading common words, as written
  EntityClass kind;  // person, place or organisation
  bool operator==(const Classification&) const = default;
};

// Whether a run (or any text whose words are separated by single blanks) names a person, a
// place or an organisation, and which part of it is the name.
std::optional<Classification> classify(std::string_view run);

// The topics of a passage: at most six scored phrases (headings, repeated and capitalised
// phrases), then the capitalised names of its first line. `taken` holds the lower-cased words
// of the entities already found in the passage; `kind` is the topic kind's name.
std::vector<graph::FoundEntity> topics(std::string_view text, const WordSet& taken, const std::string& kind);

// Everything the rules find in one passage, for the kinds of the ontology: people, places and
// organisations, dates, amounts, then topics; each name and kind once; never any relation.
graph::Findings findings(std::string_view text, const graph::Ontology& ontology);

}  // namespace narv::ingest::rules
