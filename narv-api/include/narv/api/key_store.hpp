#pragma once
// Where the device key lives between runs: the desktop keyring when a Secret Service answers on
// the session bus, else a private file. Every call is one blocking operation; stores keep no
// state beyond their names or path and may be used from any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace narv::api {

// A write that did not keep the key; what() is the sentence shown to the user.
class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, or none; every problem reads as no key.
  virtual std::optional<std::string> read() const = 0;
  // Throws KeyStoreError.
  virtual void write(std::string_view key) const = 0;
  // Failures, a missing key included, are ignored.
  virtual void remove() const = 0;
};

// One Secret Service item whose attributes "service" and "username" hold the two names.
class SecretServiceKeyStore : public KeyStore {
 public:
  // None when the Secret Service cannot be used (no bus, no service, a locked or refused keyring).
  static std::shared_ptr<SecretServiceKeyStore> create(std::string service, std::string user);

  std::optional<std::string> read() const override;
  void write(std::string_view key) const override;
  void remove() const override;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  SecretServiceKeyStore(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

 private:
  std::string service_;
  std::string user_;
};

// The key alone in a file of mode 0600. Writes go through a private temporary file in the same
// folder that is flushed and renamed over the key file, so a failed write never leaves the key
// file empty or half-written.
class FileKeyStore : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::string> read() const override;
  void write(std::string_view key) const override;
  void remove() const override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The item the application keeps its device key under.
inline constexpr std::string_view kKeyService = "com.file-narv.device-key";
inline constexpr std::string_view kKeyUser = "device";

// The Secret Service item of the device key when the keyring answers; otherwise a warning that
// names the file (never the key), under the caller's log target, and a FileKeyStore over
// `key_file`.
std::shared_ptr<KeyStore> choose_key_store(const std::filesystem::path& key_file, const std::string& log_target);

}  // namespace narv::api
