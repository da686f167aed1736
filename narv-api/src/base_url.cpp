/*
 * Settles the service address: a given value must be UTF-8, parse as a URL and be https or
 * loopback, or the production address replaces it. require_secure_or_loopback applies the last
 * test alone and throws instead of falling back.
 */
#include "narv/api/base_url.hpp"

#include <cstdlib>
#include <stdexcept>

#include <spdlog/logger.h>

#include "narv/api/client.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api {

platform::Url choose_base_url(std::optional<std::string_view> value) {
  if (!value) return NarvClient::production_url();
  auto log = narv::log::get("narv_api::client");
  auto parsed = platform::utf8::is_valid(*value) ? platform::Url::parse(*value) : std::nullopt;
  if (!parsed) {
    log->warn("NARV_BASE_URL is not a valid URL; using the built-in service address");
    return NarvClient::production_url();
  }
  if (!parsed->is_secure_or_loopback()) {
    // Only scheme and host are logged, which keeps a path or query out of the log.
    log->warn("NARV_BASE_URL ({}://{}) is neither https nor on this machine; using the built-in service address",
              parsed->scheme(), parsed->host());
    return NarvClient::production_url();
  }
  return *parsed;
}

void require_secure_or_loopback(const platform::Url& base_url) {
  if (!base_url.is_secure_or_loopback())
    throw std::invalid_argument("the service base URL must be https, or http on this machine");
}

platform::Url base_url_from_env() {
  const char* value = std::getenv("NARV_BASE_URL");
  // An unset variable falls back without a warning; an empty one is still checked as a value.
  return choose_base_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace narv::api
