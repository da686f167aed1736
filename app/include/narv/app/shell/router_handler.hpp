#pragma once
// The window layer's command handler over the command router: every page call goes to the
// router, with the call's first channel argument as the command's channel.
#include "narv/app/router.hpp"
#include "narv/desktop/handler.hpp"

namespace narv::app::shell {

class RouterHandler : public desktop::CommandHandler {
 public:
  explicit RouterHandler(const Router& router) : router_(router) {}
  // False for a command the router does not know.
  bool handle(desktop::Call& call) override;

 private:
  const Router& router_;
};

}  // namespace narv::app::shell
