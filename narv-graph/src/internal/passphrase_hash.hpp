#pragma once
// The hashing step with a given salt, so that tests can compare with another Argon2 library.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace narv::graph::detail {

constexpr std::size_t kSaltBytes = 16;
std::string hash_with_salt(std::string_view passphrase, const std::array<std::uint8_t, kSaltBytes>& salt);

}  // namespace narv::graph::detail
