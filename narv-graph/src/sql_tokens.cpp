/*
 * Splits SQL text into tokens in one pass from left to right, dropping whitespace and comments.
 * Words are lowercased while quoted text, numbers and parameters stay as written, so statements
 * that differ only in layout or keyword case give equal lists. An unclosed quote or comment runs
 * to the end of the text rather than failing.
 */
#include "narv/graph/sql_tokens.hpp"

namespace narv::graph::sql {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes past ASCII belong to names, as in SQLite.
bool starts_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool in_word(char c) { return starts_word(c) || is_digit(c) || c == '$'; }

// Where a literal opened at `at` with `quote` ends (just after its closing quote); a doubled
// quote stands for itself, except in [brackets].
std::size_t after_quoted(std::string_view s, std::size_t at, char quote) {
  // For 'it''s' opened at 0, the pair at 3 and 4 is skipped, the quote at 6 closes, and 7 is
  // returned.
  std::size_t i = at + 1;
  while (i < s.size()) {
    if (s[i] != quote) {
      ++i;
    } else if (quote != ']' && i + 1 < s.size() && s[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return s.size();
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::size_t end = i + 1;
    if (is_space(c)) {
      i = end;
      continue;
    }
    if (c == '-' && s.substr(i, 2) == "--") {
      end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    if (c == '/' && s.substr(i, 2) == "/*") {
      end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      end = after_quoted(s, i, c);
    } else if (c == '[') {
      end = after_quoted(s, i, ']');
    } else if ((c == 'x' || c == 'X') && i + 1 < s.size() && s[i + 1] == '\'') {
      // Tested before words, or the x would become a word of its own, apart from its quoted part.
      end = after_quoted(s, i + 1, '\'');  // a blob literal
    } else if (starts_word(c)) {
      while (end < s.size() && in_word(s[end])) ++end;
      out.push_back(lower(s.substr(i, end - i)));
      i = end;
      continue;
    } else if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      // A sign belongs to the number only right after an e: 1e-5 is one token, 1-5 is three.
      while (end < s.size() && (in_word(s[end]) || s[end] == '.' ||
                                ((s[end] == '+' || s[end] == '-') && (s[end - 1] == 'e' || s[end - 1] == 'E'))))
        ++end;
    } else if (c == '?' || c == ':' || c == '@' || c == '$') {
      while (end < s.size() && (in_word(s[end]) || s[end] == ':')) ++end;
    } else {
      // The first match wins, so ->> must come before ->. With no match the token is the single
      // character.
      for (std::string_view op : {"->>", "||", "<=", ">=", "==", "!=", "<>", "<<", ">>", "->"})
        if (s.substr(i, op.size()) == op) {
          end = i + op.size();
          break;
        }
    }
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  // Drops one final semicolon, so a statement reads the same with or without it.
  if (!out.empty() && out.back() == ";") out.pop_back();
  return out;
}

}  // namespace narv::graph::sql
