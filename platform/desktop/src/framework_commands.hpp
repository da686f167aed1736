#pragma once
// The framework's own commands ("plugin:…") that the pages use: events, the application's name
// and version, the window's maximising, starting at log-in, and the file dialogs.
#include <cstdint>

#include "narv/desktop/desktop.hpp"
#include "narv/desktop/handler.hpp"

namespace narv::desktop {

class FrameworkCommands : public CommandHandler {
 public:
  explicit FrameworkCommands(Desktop::Impl& impl) : impl_(impl) {}
  bool handle(Call& call) override;

 private:
  Desktop::Impl& impl_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace narv::desktop
