#pragma once
// Entity names: the canonical form under which an entity of a kind is stored once, and the
// similarity test that decides whether two canonical names are offered for merging.
#include <string>
#include <string_view>

namespace narv::graph {

// Compatibility decomposition without combining marks: accents go, ligatures and full-width
// forms become plain letters.
std::string folded(std::string_view text);

// The canonical name of `name` as an entity of `kind`: lower-case letter and digit words joined
// by single spaces, leading title words (and for "Organization" trailing legal forms) dropped;
// for "Date" the ISO day when the name spells one. Empty when the name has no letter or digit.
std::string normalised(std::string_view name, std::string_view kind);

// Jaro-Winkler similarity counted in extended grapheme clusters; 0.0 when either is empty.
double jaro_winkler(std::string_view a, std::string_view b);

// Whether two different canonical names of one kind may stand for the same thing.
bool might_be_same(std::string_view a, std::string_view b, std::string_view kind);

}  // namespace narv::graph
