// Sign-in and account commands.
#include "narv/app/command.hpp"
#include "narv/platform/best_effort.hpp"

namespace narv::app {
namespace {

// Gives 0 for a scheme it doesn't know, so two URLs of such a scheme that both leave out the port
// still compare as equal.
std::uint16_t default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Scheme, host and port, the scheme's default port filled in; URLs without a host never match.
bool same_origin(const platform::Url& a, const platform::Url& b) {
  if (!a.has_host() || !b.has_host() || a.host().empty() || b.host().empty()) return false;
  if (a.scheme() == "file" || b.scheme() == "file") return false;
  // An https URL without a port matches one that says 443, since both come to 443, but not one
  // that says 8443. The scheme has to be equal too: http never matches https, whatever the ports.
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port().value_or(default_port(a.scheme())) == b.port().value_or(default_port(b.scheme()));
}

json::Json open_sign_in_page(Call& call) {
  const std::string text = call.required("url", args::text);
  // Has a text from the start, so the failure below has a message even if the parser leaves it
  // alone.
  std::string_view reason = "invalid URL";
  auto url = platform::Url::parse(text, &reason);
  if (!url) throw Failure(std::string(reason));
  // The address comes from the caller, so only pages of the origin the app itself is set to use go
  // on to the browser.
  if (!same_origin(*url, call.state().base_url())) throw Failure("Not a File Narvalet page");
  auto app = call.state().handle();
  if (!app) throw Failure("The browser can't be reached yet.");
  if (auto failed = app->open_url(url->str())) throw Failure(*failed);
  return nullptr;
}

json::Json sign_out(Call& call) {
  AppState& state = call.state();
  platform::best_effort("signing out goes on locally whatever the service said",
                        [&] { state.client()->forget_device(); });
  // Comes after the call to the service, which is made while the key is still held.
  state.forget_key();
  // As when the service rejects the key: a pond read through the service would otherwise go on
  // storing its files as failed.
  state.ponds().stop_all();
  state.set_account(std::nullopt);
  state.set_video_jobs({});
  state.batch().clear();
  state.clear_chats();
  // Set last, when the account, video jobs, batch and chats of the old session are already
  // emptied.
  state.set_session(Session::signed_out());
  return nullptr;
}

}  // namespace

std::vector<Command> account_commands() {
  return {
      {"sign_in", false,
       [](Call& call) -> json::Json {
         call.state().start_sign_in();
         return nullptr;
       }},
      {"cancel_sign_in", false,
       [](Call& call) -> json::Json {
         call.state().cancel_sign_in();
         call.state().set_session(Session::signed_out());
         return nullptr;
       }},
      {"open_sign_in_page", false, open_sign_in_page},
      {"sign_out", true, sign_out},
      {"refresh_account", true,
       [](Call& call) -> json::Json {
         call.state().refresh_account();
         return nullptr;
       }},
  };
}

}  // namespace narv::app
