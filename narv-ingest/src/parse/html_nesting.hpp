#pragma once
// The HTML that gumbo is given, with its nesting bounded. gumbo looks through the whole stack of
// open elements for most tags it meets, so its time grows with the square of a page's depth: a
// hostile page of a few hundred thousand nested elements would hold a reader for many minutes.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "narv/ingest/office.hpp"

namespace narv::ingest::office {

// `html` with the start tags that would open an element deeper than `max_depth`, and their end
// tags, left out: the text they held stays where it was, one level up. The depth is counted the
// way an HTML parser opens and closes elements (void elements, elements ended by their next
// sibling, raw text, comments, end tags that match nothing in scope); everything else is copied
// as it is. Throws ParseError::failed when `stop` is requested.
std::string bounded_nesting(std::string_view html, std::size_t max_depth, std::stop_token stop = {});

}  // namespace narv::ingest::office
