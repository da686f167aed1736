#pragma once
// The verdict on one downloaded model file, before it takes its name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace narv::ingest::model {

enum class Verdict { Matches, Mismatch, Unchecked };

// `sha256` and `git_sha1` are the received bytes' digests; `pinned` is the program's own SHA-256
// of the file (empty when none is pinned); `announced` is the hub's digest (64 digits: SHA-256,
// 40: git's SHA-1). Every digest there is must match, and the size too; with no digest at all
// the file is Unchecked.
Verdict judge(std::uint64_t received, std::uint64_t size, const std::string& sha256, const std::string& git_sha1,
              std::string_view pinned, const std::optional<std::string>& announced);

}  // namespace narv::ingest::model
