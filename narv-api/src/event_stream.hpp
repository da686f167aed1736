#pragma once
// A ChatStream over any chunked transfer: the transfer pushes body chunks from a task of the
// runtime, the stream hands out decoded events as its consumer asks for them. At most one
// chunk waits between the two, so a fast service never makes the stream hold more than one
// chunk plus the events that chunk finished.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "narv/api/chat.hpp"

namespace narv::api {

struct TransferEnd {
  int status = 0;
  std::string body;  // the whole body of a reply outside 2xx
};

// Sends the request and hands the body of a 2xx reply to `on_chunk` as it arrives (returning
// false from `on_chunk` abandons it); throws NarvError (Offline) when the exchange fails.
using Transfer =
    std::function<TransferEnd(const std::function<bool(std::string_view)>& on_chunk, std::stop_token stop)>;

// The transfer is started on the first call to next(). A failure to prepare it (no device key)
// is handed out as the only item.
std::unique_ptr<ChatStream> make_event_stream(std::variant<Transfer, NarvError> prepared);

}  // namespace narv::api
