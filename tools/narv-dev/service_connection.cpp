/*
 * Resolves the base URL and device key, then builds one client that the returned service shares,
 * so calls through either use the same key.
 */
#include "service_connection.hpp"

#include <fmt/format.h>

#include "narv/api/base_url.hpp"
#include "narv/core/paths.hpp"

namespace narv::dev {
namespace fs = std::filesystem;

platform::Url base_url() { return api::base_url_from_env(); }

std::shared_ptr<api::KeyStore> key_store() { return api::choose_key_store(core::Paths::user().key_file(), "narv_dev"); }

std::optional<std::string> device_key(std::optional<std::string> given) {
  // An explicit key short-circuits the lookup, so the key store isn't opened at all.
  if (given) return given;
  return key_store()->read();
}

Connection connect(std::optional<std::string> key) {
  auto client = std::make_shared<const api::NarvClient>(base_url(), api::fixed_device_key(std::move(key)));
  return {client, core::client_service(client)};
}

api::FileUpload describe_file(const std::string& path) {
  try {
    return api::FileUpload::describe(path);
  } catch (const fs::filesystem_error& e) {
    // Only the system's reason is kept, put after the path.
    throw std::runtime_error(fmt::format("Couldn't read {}: {}", path, e.code().message()));
  }
}

}  // namespace narv::dev
