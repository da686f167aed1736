#pragma once
// Shared by the crash report's writer and its cleaner.
#include <cstddef>
#include <string>

namespace narv::app::crash {

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_characters(const std::string& text, std::size_t n);

}  // namespace narv::app::crash
