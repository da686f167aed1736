/*
 * Looks up the media type of a file extension in a fixed table and checks the form of a media
 * type. The lookup is a binary search on the lowered extension.
 */
#include "media_types.hpp"

#include <algorithm>
#include <string>

namespace narv::api::media_types {
namespace {

struct Row {
  std::string_view extension;  // lower case
  std::string_view types;      // separated by spaces, the first one preferred
};

// lower_bound needs the rows sorted by extension in byte order; a row out of place may not be
// found.
constexpr Row kRows[] = {
#include "media_types_table.inc"
};

bool is_token(std::string_view s) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string_view> for_extension(std::string_view extension) {
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto* end = std::end(kRows);
  const auto* found = std::lower_bound(std::begin(kRows), end, key,
                                       [](const Row& row, const std::string& k) { return row.extension < k; });
  if (found == end || found->extension != key) return std::nullopt;
  // For types "a/b c/d" this gives "a/b"; with a single type find gives npos and the whole text is
  // kept.
  return found->types.substr(0, found->types.find(' '));
}

// Only the first slash splits, and a slash is no token character, so "a/b/c" fails, as does
// "text/plain; charset=utf-8".
bool is_media_type(std::string_view text) {
  auto slash = text.find('/');
  return slash != std::string_view::npos && is_token(text.substr(0, slash)) && is_token(text.substr(slash + 1));
}

}  // namespace narv::api::media_types
