#pragma once
// Names and escapes of pond exports: file names made from titles, note names unique without
// regard to letter case, and the quoting of text in YAML, CSV and XML.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace narv::graph {

// A title made safe as one file name: the characters / \ : * ? " < > | [ ] # ^, line breaks
// and NUL become blanks, white space runs become one blank, at most 120 characters and 200 bytes
// are kept. Never empty: nothing left, or only dots, gives "Untitled".
std::string safe_filename(std::string_view title);

// One note name per id, unique without regard to letter case among themselves and `taken`:
// the first keeps `safe_filename` of its title, later ones get " 2", " 3", ...
std::unordered_map<std::int64_t, std::string> unique_note_names(
    const std::vector<std::pair<std::int64_t, std::string>>& items, const std::vector<std::string>& taken);

// A double-quoted YAML scalar that stays on one line: backslash and double quote escaped, line
// breaks and other non-printable characters written as escapes.
std::string yaml_quoted(std::string_view text);

// One CSV field: quoted (double quotes doubled) when it holds a comma, a double quote, a line
// feed or a carriage return.
std::string csv(std::string_view field);

// Text for XML content and double-quoted attributes: & < > " escaped, and the control characters
// that XML 1.0 cannot hold dropped.
std::string xml(std::string_view text);

}  // namespace narv::graph
