#pragma once
// SQL text as SQLite reads it, token by token: what two schema statements are made of, so that
// they compare equal only when SQLite makes the same thing of them.
#include <string>
#include <string_view>
#include <vector>

namespace narv::graph::sql {

// The tokens of `text`: white space and comments dropped, keywords and bare names in lower case
// (SQLite reads them so), string and blob literals, quoted names, numbers and operators exactly as
// written (quotes included), so that 'delete' and 'del ete' stay two tokens that differ. A final
// ";" is dropped; an unterminated literal or comment is one token to the end.
std::vector<std::string> tokens(std::string_view text);

}  // namespace narv::graph::sql
