// Batch chat commands.
#include "narv/app/command.hpp"
#include "narv/core/batch.hpp"

namespace narv::app {
namespace {

// Opens chats over the batch's documents and answers questions in them. chat_open builds a session
// from a snapshot of the batch and replies with its id, which the other commands need. chat_ask
// streams pieces of the answer through the channel and returns the whole reply at the end, while
// chat_stop reaches a running question through the stop source registered under the same id.
json::Json chat_open(Call& call) {
  AppState& state = call.state();
  auto documents = core::batch::chat_documents(state.batch().snapshot());
  json::Json names = json::Json::array();
  for (const auto& d : documents) names.push_back(d.filename);
  platform::Uuid id = state.open_chat(std::make_shared<ChatSession>(std::move(documents), state.service()));
  json::Json out = json::Json::object();
  out["id"] = id.hyphenated();
  out["documents"] = std::move(names);
  return out;
}

json::Json chat_ask(Call& call) {
  const platform::Uuid id = call.required("id", args::uuid);
  const std::string question = call.required("question", args::text);
  call.channel_argument("onDelta");
  AppState& state = call.state();
  auto session = state.chat(id);
  if (!session) throw Failure(chat::kClosed);
  // Registered before waiting for the session's lock, so a question still queued behind another
  // can be stopped too.
  std::stop_source stop = state.register_stop(id);
  core::chat::Reply reply;
  {
    // The entry goes when the question ends, however it ends, unless a later question took it.
    struct Release {
      AppState& state;
      const platform::Uuid& id;
      const std::stop_source& stop;
      ~Release() { state.release_stop(id, stop); }
    } release{state, id, stop};
    // One question at a time per session; a second one waits here.
    std::lock_guard asking(session->asking);
    const auto& channel = call.channel();
    reply = session->ask(
        question,
        [&](const std::string& piece) {
          if (channel) channel->send(json::dump(json::Json(piece)));
        },
        stop.get_token());
  }
  // Outside the block, so the next question need not wait for it.
  state.refresh_account();
  return core::chat::to_json(reply);
}

}  // namespace

std::vector<Command> chat_commands() {
  return {
      {"chat_open", false, chat_open},
      {"chat_ask", true, chat_ask},
      {"chat_stop", false,
       [](Call& call) -> json::Json {
         call.state().trigger_stop(call.required("id", args::uuid));
         return nullptr;
       }},
      {"chat_close", false,
       [](Call& call) -> json::Json {
         call.state().close_chat(call.required("id", args::uuid));
         return nullptr;
       }},
  };
}

}  // namespace narv::app
