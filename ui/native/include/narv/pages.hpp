#pragma once
// The pages built from ui/ and carried inside the program.
#include <span>

#include "narv/desktop/pages.hpp"

namespace narv::pages {

// The file table as the build wrote it.
std::span<const desktop::EmbeddedFile> embedded_files();
// The page set with its script hashes, made on first use and kept for the process's life.
const desktop::PageSet& embedded();

}  // namespace narv::pages
