// The chat answer's event reader, fed the same bytes whole and in pieces: the pieces may be cut
// anywhere (inside a line ending or a UTF-8 character) and must give the same events.
#include <vector>

#include "fuzz.hpp"
#include "narv/api/chat.hpp"
#include "narv/api/error.hpp"

using namespace narv;

namespace {

// The events, or none when the body is refused.
std::optional<std::vector<api::ChatEvent>> read_all(std::string_view body, std::size_t piece) {
  api::ServerSentEvents reader;
  std::vector<api::ChatEvent> events;
  try {
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto found = reader.feed_bytes(body.substr(at, piece));
      events.insert(events.end(), found.begin(), found.end());
    }
    auto last = reader.finish();
    events.insert(events.end(), last.begin(), last.end());
  } catch (const api::NarvError&) {
    return std::nullopt;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 7;
  auto body = fuzz_text(data + 1, size - 1);
  auto whole = read_all(body, body.size() + 1);
  auto split = read_all(body, piece);
  FUZZ_CHECK(whole.has_value() == split.has_value());
  if (whole) FUZZ_CHECK(*whole == *split);
  fuzz_quietly([&] { api::decode_chat_event(body); });
  return 0;
}
