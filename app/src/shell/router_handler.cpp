/*
 * Passes a window's call to the router: the call's first channel, if it has one, is wrapped for
 * the commands, and the outcome comes back as the call's ok or fail reply.
 */
#include "narv/app/shell/router_handler.hpp"

#include <memory>

namespace narv::app::shell {
namespace {

// The page channel of a call, as the router's commands see it.
class PageChannel : public Channel {
 public:
  explicit PageChannel(desktop::Channel channel) : channel_(std::move(channel)) {}
  bool send(std::string json) override {
    channel_.send(std::move(json));
    return true;
  }

 private:
  desktop::Channel channel_;
};

}  // namespace

bool RouterHandler::handle(desktop::Call& call) {
  std::shared_ptr<Channel> channel;
  if (!call.channel_keys.empty())
    if (auto c = call.channel(call.channel_keys.begin()->first)) channel = std::make_shared<PageChannel>(*c);
  // The callback keeps its own copy of the reply, so answering never reaches back into `call`.
  return router_.call(call.window, call.command, call.args, std::move(channel), [reply = call.reply](Outcome o) {
    if (o.ok) reply.ok(std::move(o.value));
    else reply.fail(std::move(o.value));
  });
}

}  // namespace narv::app::shell
