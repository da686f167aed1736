#include "service_connection.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "narv/api/base_url.hpp"

namespace narv::dev {
namespace fs = std::filesystem;

platform::Url base_url() { return api::base_url_from_env(); }

fs::path key_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "file-narv" / "device-key";
}

Connection connect(std::optional<std::string> key) {
  auto client = std::make_shared<const api::NarvClient>(base_url(), api::fixed_device_key(std::move(key)));
  return {client, core::client_service(client)};
}

api::FileUpload describe_file(const std::string& path) {
  try {
    return api::FileUpload::describe(path);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(fmt::format("Couldn't read {}: {}", path, e.code().message()));
  }
}

}  // namespace narv::dev
