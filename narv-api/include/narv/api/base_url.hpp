#pragma once
// The service base URL of a run.
#include <optional>
#include <string_view>

#include "narv/platform/url.hpp"

namespace narv::api {

// NARV_BASE_URL when it is valid UTF-8 and an absolute URL that is https, or http on a loopback
// host (so the device key never travels in the clear over a network); else the built-in URL,
// with a warning when the variable was set.
platform::Url base_url_from_env();

// The rule every client of the service holds its base URL to: https, or http on a loopback
// host. Throws std::invalid_argument for any other URL.
void require_secure_or_loopback(const platform::Url& base_url);

// The same rule for a given value of the variable (none: unset).
platform::Url choose_base_url(std::optional<std::string_view> value);

}  // namespace narv::api
