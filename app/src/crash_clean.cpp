// The one cleaner of every report that leaves this computer: what could name a person or open
// their account goes, the error's own wording stays.
#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crash_text.hpp"
#include "narv/app/crash.hpp"
#include "narv/core/operation.hpp"
#include "narv/platform/regex.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app::crash {
namespace {

using platform::Regex;

// Every match of `regex` replaced by what `with` makes of it.
std::string substitute(const Regex& regex, const std::string& text,
                       const std::function<std::string(std::string_view)>& with) {
  std::string out;
  std::size_t at = 0;
  for (const auto& m : regex.find_all(text)) {
    out.append(text, at, m.begin - at);
    out += with(std::string_view(text).substr(m.begin, m.end - m.begin));
    at = m.end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string substitute(const Regex& regex, const std::string& text, std::string_view replacement) {
  return substitute(regex, text, [&](std::string_view) { return std::string(replacement); });
}

// A file name's extension: two to ten letters and digits with a letter among them ("pdf", "7z",
// "jpeg2k", "backup"), so that version numbers ("0.1.0", "3.40") are no names.
constexpr std::string_view kExtension = R"((?=[A-Za-z0-9]{0,9}[A-Za-z])[A-Za-z0-9]{2,10})";

// A name with an extension ending at a character of `not_after`'s class.
std::string named_file(std::string_view not_after) { return fmt::format(R"(\w\.{}(?![{}]))", kExtension, not_after); }

bool ends_a_path(char c) {
  static constexpr std::string_view kStops = ":,;)\n\r\t\"'`<>|";
  return kStops.find(c) != std::string_view::npos;
}

bool is_space(char c) { return c == ' '; }
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "C:\" or "C:/" at `i`, not inside a word.
bool drive_at(const std::string& t, std::size_t i) {
  return i + 2 < t.size() && is_letter(t[i]) && t[i + 1] == ':' && (t[i + 2] == '\\' || t[i + 2] == '/') &&
         (i == 0 || !is_alnum(t[i - 1]));
}
bool unc_at(const std::string& t, std::size_t i) {
  return i + 2 < t.size() && t[i] == '\\' && t[i + 1] == '\\' && is_alnum(t[i + 2]) && (i == 0 || t[i - 1] != '\\');
}
// Where another path would begin right after a space.
bool path_starts_at(const std::string& t, std::size_t i) {
  if (i >= t.size()) return false;
  if (t[i] == '/' || drive_at(t, i) || unc_at(t, i)) return true;
  const std::string_view rest = std::string_view(t).substr(i);
  return rest.starts_with("~/") || rest.starts_with("./") || rest.starts_with("../");
}

// The end of a name with an extension ("report.pdf", "Jane Doe.pdf") that begins a word in
// [from, to), or npos.
std::size_t first_named_end(const std::string& t, std::size_t from, std::size_t to) {
  static const Regex named(named_file(R"(\w.\\/)"));
  auto m = named.find(std::string_view(t).substr(0, to), from);
  return m ? m->end : std::string::npos;
}

// Paths: POSIX ones ("/", "~/", "./", "../", or a word and then "/"), Windows ones ("C:\",
// "\\server"); a path goes on over spaces while a later separator or a name with an extension
// shows that the spaces are inside it.
std::string without_paths(const std::string& t) {
  std::string out;
  std::size_t i = 0;
  std::size_t verbatim = 0;  // where the text copied unchanged into `out` begins
  while (i < t.size()) {
    std::size_t start = std::string::npos;
    bool windows = false;
    if (drive_at(t, i) || unc_at(t, i)) {
      start = i;
      windows = true;
    } else if (t[i] == '/') {
      start = i;
      // The word glued to it belongs to the path: "~", "..", "Documents".
      while (start > verbatim && !is_space(t[start - 1]) && !ends_a_path(t[start - 1]) && t[start - 1] != '(' &&
             t[start - 1] != '[' && t[start - 1] != '=')
        --start;
    }
    if (start == std::string::npos) {
      out += t[i++];
      continue;
    }
    // The run the path may fill: up to a character no path holds here, or a space before another path.
    std::size_t scan = windows ? std::min(t.size(), i + 2) : i;
    std::size_t end = scan;
    while (end < t.size() && !ends_a_path(t[end]) && !(is_space(t[end]) && path_starts_at(t, end + 1))) ++end;
    auto is_separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
    std::size_t last = end;
    for (std::size_t k = end; k > i; --k)
      if (is_separator(t[k - 1])) {
        last = k - 1;
        break;
      }
    std::size_t stop = end;
    std::size_t space = t.find(' ', last);
    if (space != std::string::npos && space < end) {
      std::size_t named = first_named_end(t, last + 1, end);
      stop = named != std::string::npos ? named : space;
    }
    while (stop > last + 1 && t[stop - 1] == '.') --stop;  // a sentence's full stop
    const std::string_view path = std::string_view(t).substr(start, stop - start);
    const bool relative = !windows && start < i &&
                          t.substr(start, i - start).find_first_not_of("~.") != std::string::npos;
    const auto separators = std::count_if(path.begin(), path.end(), is_separator);
    if (relative && separators < 2 && first_named_end(std::string(path), 0, path.size()) == std::string::npos) {
      out += t[i++];
      continue;
    }
    out.resize(out.size() - (i - start));
    out += "<path>";
    i = verbatim = stop;
  }
  return out;
}

// The words that lead a file's name in an error ("Couldn't read", "skipped"): they stay.
bool leads_a_name(std::string word) {
  static const std::vector<std::string> words = {
      "read",      "reading",   "open",       "opened",      "opening",     "save",       "saved",     "saving",
      "write",     "writing",   "wrote",      "written",     "copy",        "copying",    "copied",    "move",
      "moving",    "moved",     "rename",     "renaming",    "renamed",     "delete",     "deleting",  "deleted",
      "remove",    "removing",  "removed",    "find",        "finding",     "found",      "load",      "loading",
      "loaded",    "parse",     "parsing",    "parsed",      "extract",     "extracting", "extracted", "upload",
      "uploading", "uploaded",  "download",   "downloading", "downloaded",  "send",       "sending",   "sent",
      "import",    "importing", "imported",   "export",      "exporting",   "exported",   "process",   "processing",
      "processed", "convert",   "converting", "converted",   "skip",        "skipping",   "skipped",   "redact",
      "redacting", "redacted",  "summarise",  "summarize",   "summarising", "chunk",      "chunking",  "handle",
      "handling",  "access",    "accessing",  "reach",       "create",      "creating",   "created",   "file",
      "files",     "document",  "documents",  "attachment",  "named",       "called",     "including", "at",
      "couldn't",  "cannot",    "can't",      "failed",      "error"};
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Names with an extension, with the words before them that belong to the name ("Jane Doe
// divorce settlement.pdf"), back to a word that leads a name or a mark no name holds.
std::string without_names(const std::string& t) {
  static const Regex named(named_file(R"(\w.)"));
  static constexpr std::string_view kMarks = ":;,()[]{}<>\"'=|!?";
  std::string out;
  std::size_t at = 0;
  for (const auto& m : named.find_all(t)) {
    if (m.begin < at) continue;
    std::size_t start = m.begin;
    while (start > at && !is_space(t[start - 1]) && kMarks.find(t[start - 1]) == std::string_view::npos) --start;
    // Whole words before it, one space apart.
    for (int words = 0; words < 12 && start > at + 1 && is_space(t[start - 1]); ++words) {
      std::size_t word_end = start - 1, word_start = word_end;
      while (word_start > at && !is_space(t[word_start - 1])) --word_start;
      const std::string word = t.substr(word_start, word_end - word_start);
      if (word.empty() || leads_a_name(word) || word.find_first_of(kMarks) != std::string::npos || word.back() == '.' ||
          word.front() == '<' || word == "\u2026")
        break;
      start = word_start;
    }
    out.append(t, at, start - at);
    out += "<file>";
    at = m.end;
  }
  out.append(t, at, std::string::npos);
  return out;
}

// The program's own sentences that give a file's name (or a pond's) a place of its own:
// "Couldn't read X: why", "Couldn't open X", "X: Extract: why". The place goes whatever it looks
// like, a name without an extension or a folder of its own included; the sentence's wording,
// and its own words where no name stands ("Couldn't read it"), stay. A place runs to the next
// ": " or the line's end.
std::string without_own_places(const std::string& t) {
  static const Regex places = [] {
    std::string labels;
    for (const auto op : core::Operation::kAll)
      labels += (labels.empty() ? "" : "|") + std::string(core::Operation(op).label());
    constexpr std::string_view kPlace = R"([^\s:](?:[^:\n]|:(?! ))*)";
    return Regex(
        fmt::format(R"((?<=\bCouldn['’]t read |\bCouldn['’]t open )(?!(?:it|the pond|that pond)(?::|\n|$))(?:{0}))"
                    R"(|(?:^|(?<=\n)|(?<=: )){0}(?=: (?:{1}): ))",
                    kPlace, labels));
  }();
  return substitute(places, t, "<file>");
}

}  // namespace

std::string clean(std::string_view raw) { return clean(raw, known_names()); }

std::string clean(std::string_view raw, const KnownNames& known) {
  static const Regex quoted(R"("[^"]*"|'[^']*'|`[^`]*`)");
  static const Regex email(R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)");
  static const Regex bearer(R"(\b(?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", Regex::Caseless);
  static const Regex device_key(R"(\bnarv-[a-z]{2,4}-[A-Za-z0-9_-]+)");
  static const Regex secret(R"(\b(?:api[_-]?key|key|token|secret|password|passphrase)=[^\s,;&]+)", Regex::Caseless);
  static const Regex token(R"((?<![\w-])(?=[\w+=-]*\d)(?=[\w+=-]*[A-Za-z])[A-Za-z0-9_+=-]{20,}(?![\w-]))");
  static const Regex digits(R"(\+?\d(?:(?:[ .\-]|\) ?| ?\()?\d){5,})");
  std::string text = without_own_places(known.scrub(platform::utf8::lossy(raw)));
  text = substitute(quoted, text, "\u2026");
  text = substitute(email, text, "<email>");
  text = substitute(bearer, text,
                    [](std::string_view m) { return std::string(m.substr(0, m.find_first_of(" \t"))) + " <token>"; });
  text = substitute(device_key, text, "<key>");
  text = substitute(secret, text,
                    [](std::string_view m) { return std::string(m.substr(0, m.find('=') + 1)) + "<secret>"; });
  text = without_paths(text);
  text = without_names(text);
  text = substitute(token, text, "<key>");
  text = substitute(digits, text, "<n>");
  return first_characters(text, 200);
}

}  // namespace narv::app::crash
