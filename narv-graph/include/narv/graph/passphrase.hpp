#pragma once
// The lock of a pond: an Argon2id hash of its passphrase as a PHC string. The lock only guards
// opening the pond in the application; the pond file itself is stored as it is.
#include <stdexcept>
#include <string>
#include <string_view>

namespace narv::graph {

// A passphrase could not be hashed. what(): "Couldn't lock the pond: {}".
class PassphraseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Argon2id, version 19, m=19456 KiB, t=2, p=1, a fresh 16-byte salt, a 32-byte hash, as
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Throws PassphraseError.
std::string hash_passphrase(std::string_view passphrase);

// Whether `candidate` hashes, with the parameters and salt `phc` names, to the hash it holds.
// Compared in constant time; a string that does not parse gives false.
bool passphrase_matches(const std::string& phc, std::string_view candidate);

// Overwrites the text's bytes with zeros and empties it (for buffers that held a passphrase).
void wipe(std::string& secret);

}  // namespace narv::graph
