/*
 * Keeps one secret string in the desktop keyring through libsecret, with a key file as the
 * fallback. choose_key_store first asks create for a keyring store; create opens a session and
 * does a trial lookup, and gives null when either fails, which leads to a FileKeyStore instead.
 * Reading, writing and removing go through the same schema and the same service and username pair,
 * so what write stores is what read and remove find. The libsecret calls are synchronous: the
 * calling thread waits for the keyring.
 */
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "narv/api/key_store.hpp"
#include "narv/platform/log.hpp"

namespace narv::api {
namespace {

// Items are found by their two attributes alone, so an item stored by another client under the
// same names (secret-tool, an earlier version) is found too.
const SecretSchema* schema() {
  // clang-format off
  static const SecretSchema s = {
      "com.file-narv.DeviceKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // clang-format on
  return &s;
}

// Owns the GError a libsecret call may leave behind and frees it at scope end. GLib wants the
// pointer to be null when a call begins, so each call gets a fresh holder.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string message() const { return error && error->message ? error->message : "unknown failure"; }
};

// Tells three outcomes apart: a secret was found, no item exists (no secret, failed is false), or
// the keyring gave an error. create needs the difference between the last two.
struct Lookup {
  std::optional<std::string> secret;
  bool failed = false;
  std::string failure;
};

Lookup lookup(const std::string& service, const std::string& user) {
  ErrorHolder error;
  // The attributes are a variadic list of name and value pairs; the closing nullptr is what ends
  // it.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error.error, "service", service.c_str(), "username",
                                              user.c_str(), nullptr);
  Lookup result;
  if (error.error) {
    result.failed = true;
    result.failure = error.message();
  } else if (secret) {
    result.secret = std::string(secret);
  }
  // The string belongs to the caller, so it is freed here, after the copy was made, with
  // libsecret's own function, which also clears the memory.
  if (secret) secret_password_free(secret);
  return result;
}

}  // namespace

std::shared_ptr<SecretServiceKeyStore> SecretServiceKeyStore::create(std::string service, std::string user) {
  {
    ErrorHolder error;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!connection) {
      log::get("narv_api::key_store")->debug("no Secret Service: {}", error.message());
      return nullptr;
    }
    // The call gave a reference of our own. It only had to show that a session can be opened, so
    // it is dropped at once.
    g_object_unref(connection);
  }
  // A missing item is fine; any other failure (nobody answering, a locked keyring) is not.
  auto probe = lookup(service, user);
  if (probe.failed) {
    log::get("narv_api::key_store")->debug("the Secret Service cannot be used: {}", probe.failure);
    return nullptr;
  }
  return std::make_shared<SecretServiceKeyStore>(std::move(service), std::move(user));
}

std::optional<std::string> SecretServiceKeyStore::read() const { return lookup(service_, user_).secret; }

void SecretServiceKeyStore::write(std::string_view key) const {
  std::string secret(key);
  ErrorHolder error;
  // Storing under attributes that already exist replaces that item, so a second write leaves one
  // key, not two.
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "File Narvalet device key",
                                               secret.c_str(), nullptr, &error.error, "service", service_.c_str(),
                                               "username", user_.c_str(), nullptr);
  if (!stored || error.error)
    throw KeyStoreError(fmt::format("The keyring wouldn't keep the key ({})", error.message()));
}

void SecretServiceKeyStore::remove() const {
  ErrorHolder error;
  secret_password_clear_sync(schema(), nullptr, &error.error, "service", service_.c_str(), "username", user_.c_str(),
                             nullptr);
}

// The keyring is tried once, here; the store that comes back is not switched later.
std::shared_ptr<KeyStore> choose_key_store(const std::filesystem::path& key_file, const std::string& log_target) {
  if (auto keyring = SecretServiceKeyStore::create(std::string(kKeyService), std::string(kKeyUser))) return keyring;
  log::get(log_target)->warn("no Secret Service: keeping the device key in {}", key_file.string());
  return std::make_shared<FileKeyStore>(key_file);
}

}  // namespace narv::api
