#pragma once
// The verdict on one downloaded model file, before it takes its name.
#include <cstdint>
#include <string>

#include "narv/embed/model_folder.hpp"

namespace narv::embed::model {

// Whether the received bytes are the file: `received` of them, whose SHA-256 is `sha256`, against
// the file's size and pinned digest. What the hub announced plays no part.
bool matches(std::uint64_t received, const std::string& sha256, const File& file);

}  // namespace narv::embed::model
