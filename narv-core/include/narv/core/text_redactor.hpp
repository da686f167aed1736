#pragma once
// Redacts a text on this machine with the personal data the service found in it: each finding
// becomes "[its category]", each include word standing as a whole word becomes "[Redacted]",
// and findings that contain a keep word stay in clear.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/pii.hpp"

namespace narv::core::text_redactor {

struct Redacted {
  std::string text;
  std::size_t count = 0;  // replacements made
};

// Reads only `offset`, `length` (in characters: Unicode scalar values) and `category` of the
// entities. Never fails: entities outside the text are clipped or ignored, and an include word
// that cannot be made into a pattern is skipped.
Redacted redact(std::string_view text, const std::vector<api::PiiEntity>& entities,
                const std::vector<std::string>& include_words, const std::vector<std::string>& keep_words);

}  // namespace narv::core::text_redactor
