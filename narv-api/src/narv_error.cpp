// Stand-in until the service errors land with the client core.
#include "narv/api/narv_error.hpp"

#include <fmt/format.h>

namespace narv::api {

NarvError NarvError::offline() { return {Kind::Offline, "Could not reach the pond. Check your connection.", {}}; }
NarvError NarvError::signed_out() {
  return {Kind::SignedOut, "The narv does not recognise this computer any more. Please sign in again.", {}};
}
NarvError NarvError::api(std::string message, std::uint16_t status) { return {Kind::Api, std::move(message), status}; }
NarvError NarvError::bad_answer(std::string message) { return {Kind::BadAnswer, std::move(message), {}}; }
// The status alone decides, the reply's body is not used: 401 becomes SignedOut, and 503 becomes
// an Api error reading "Request failed (503)".
NarvError NarvError::from_status(std::uint16_t status, std::string_view) {
  if (status == 401) return signed_out();
  return api(fmt::format("Request failed ({})", status), status);
}
// Both tests matter, as status_ is set for Api errors only; from_status(504) gives an error for
// which this is true.
bool NarvError::is_not_ready() const { return kind_ == Kind::Api && status_ == 504; }

}  // namespace narv::api
