/*
 * Turns a passphrase into an Argon2id string that carries its own costs and salt, and checks
 * candidates against such a string. Failures while hashing throw PassphraseError, whereas a check
 * that cannot be made answers false.
 */
#include "narv/graph/passphrase.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/passphrase_hash.hpp"

namespace narv::graph {
namespace {

// New costs apply only to strings made afterwards, because a check uses the costs written in the
// string.
constexpr unsigned long long kTimeCost = 2;
constexpr std::size_t kMemoryKiB = 19456;
constexpr std::size_t kHashBytes = 32;

[[noreturn]] void fail(std::string_view why) { throw PassphraseError(fmt::format("Couldn't lock the pond: {}", why)); }

void ensure_sodium() {
  if (sodium_init() < 0) fail("the hashing library could not start");
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  // The length includes a terminating zero, which the resize below removes: 32 bytes need 44 here
  // and leave 43 characters.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::array<std::uint8_t, detail::kSaltBytes> fresh_salt() {
  std::array<std::uint8_t, detail::kSaltBytes> salt{};
  std::size_t filled = 0;
  // The system may deliver fewer bytes than asked or be interrupted by a signal, so it is asked
  // until the salt is full.
  while (filled < salt.size()) {
    ssize_t n = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("rng failure");
    filled += static_cast<std::size_t>(n);
  }
  return salt;
}

}  // namespace

namespace detail {

std::string hash_with_salt(std::string_view passphrase, const std::array<std::uint8_t, kSaltBytes>& salt) {
  ensure_sodium();
  std::array<std::uint8_t, kHashBytes> hash{};
  // The library wants its memory limit in bytes, while the string below states it in KiB.
  if (crypto_pwhash(hash.data(), hash.size(), passphrase.data(), passphrase.size(), salt.data(), kTimeCost,
                    kMemoryKiB * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    sodium_memzero(hash.data(), hash.size());
    fail(errno == ENOMEM ? "not enough memory" : std::strerror(errno));
  }
  auto phc = fmt::format("$argon2id$v=19$m={},t={},p=1${}${}", kMemoryKiB, kTimeCost, base64(salt.data(), salt.size()),
                         base64(hash.data(), hash.size()));
  // A plain memset on an array about to go out of scope could be optimised away.
  sodium_memzero(hash.data(), hash.size());
  return phc;
}

}  // namespace detail

// The salt is new each time, so hashing one passphrase twice gives different strings; they can't
// be compared directly.
std::string hash_passphrase(std::string_view passphrase) { return detail::hash_with_salt(passphrase, fresh_salt()); }

bool passphrase_matches(const std::string& phc, std::string_view candidate) {
  if (sodium_init() < 0) return false;
  // The library reads the algorithm, version, costs and salt from the string itself and compares
  // the hashes in constant time.
  if (phc.size() >= crypto_pwhash_STRBYTES || phc.find('\0') != std::string::npos) return false;
  return crypto_pwhash_str_verify(phc.c_str(), candidate.data(), candidate.size()) == 0;
}

// Overwrites the bytes before clearing, since clear alone leaves them in the buffer. Other copies
// of the secret are not touched.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace narv::graph
