#pragma once
// How narv-dev reaches the document service: the application's base URL and device key.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "narv/api/client.hpp"
#include "narv/api/key_store.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/platform/url.hpp"

namespace narv::dev {

struct Connection {
  std::shared_ptr<const api::NarvClient> client;
  std::shared_ptr<core::NarvService> service;
};

// NARV_BASE_URL when it holds a URL, else the production service.
platform::Url base_url();
// Where the application keeps the device key: the keyring, else the key file of its paths.
std::shared_ptr<api::KeyStore> key_store();
// `given` (a --key), else the key the key store keeps.
std::optional<std::string> device_key(std::optional<std::string> given);
// A client that sends `key` (none: every call fails as signed out).
Connection connect(std::optional<std::string> key);
// A file described for upload; throws a sentence naming it when it cannot be read.
api::FileUpload describe_file(const std::string& path);

}  // namespace narv::dev
