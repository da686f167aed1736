#pragma once
// What reaches the pages as series of scripts, without the webview: superseding events (each
// window gets the newest payload, in pieces it lacks) and replies too large for one message
// (answered once the page holds every part). The window layer gives it one way to run a script in
// a window's page and tells it which windows there are; tests give it a fake page.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/desktop/bridge.hpp"
#include "narv/desktop/window_thread.hpp"
#include "narv/platform/json_pieces.hpp"

namespace narv::desktop {

// The outcome of one script: the boolean it evaluated to; none when it evaluated to anything
// else, failed, or its window went.
using ScriptOutcome = std::optional<bool>;
// Runs `script` in the page of window `window` (one the deliveries were told is open) and calls
// `outcome` once, on the window thread, when the page has run it. Scripts given to one window
// run, and give their outcomes, in the order given.
using Evaluate =
    std::function<void(std::uint64_t window, const std::string& script, std::function<void(ScriptOutcome)> outcome)>;
// Runs a job away from the window thread; the token asks it to stop early.
using Worker = std::function<void(std::function<void(std::stop_token)>)>;

class Deliveries {
 public:
  // The newest payload of a superseding event, made when a window is ready for it.
  using Payload = std::function<std::shared_ptr<const json::PiecedText>()>;

  // `post` runs a job on the window thread, in the order posted; `work` writes the scripts. Made on
  // the window thread.
  Deliveries(Poster post, Worker work, Evaluate evaluate)
      : post_(std::move(post)), work_(std::move(work)), evaluate_(std::move(evaluate)) {
    record_window_thread();
  }
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Window thread: a window whose page may get scripts, and one that went (what was on its way
  // to it ends).
  void opened(std::uint64_t window);
  void closed(std::uint64_t window);

  // Any thread: `payload` supersedes every earlier payload of `name`. Each window has at most one
  // payload of this name on its way; the page then gets the newest, so it ends on the last one.
  void latest(std::string name, Payload payload);

  // Window thread: `envelope` (a reply as the bridge writes it) goes to the page of `window` as
  // scripts, and `answer` then gets what the call is answered with, whatever became of them.
  void answer_in_pieces(std::uint64_t window, std::string envelope, std::function<void(std::string)> answer);

  // Scripts on their way to a page or in it at once: the next one waits in the page's queue
  // while one runs, so the page does not sit idle for the way back of one's outcome and the way
  // there of the next (40-70 ms a script while the page drew a batch, whatever its size).
  static constexpr int kAtOnce = 2;

 private:
  // A superseding event's way to one page.
  struct Delivery {
    bool in_flight = false;
    std::uint64_t delivered = 0;  // the newest payload the page got, or need not get
    // Shared with the task that writes the scripts; only one such task runs at a time (in flight).
    std::shared_ptr<PiecedDelivery> pieces = std::make_shared<PiecedDelivery>();
  };
  // The newest payload of each superseding event, numbered in the order sent.
  struct Newest {
    Payload make;
    std::uint64_t serial = 0;
    std::shared_ptr<const json::PiecedText> made;
  };
  // What follows the last of a series of scripts: whether its window is still open, and the last
  // script's outcome.
  using AfterScripts = std::function<void(bool open, ScriptOutcome)>;
  // Scripts to one window, sent in order, a few at a time; given at once, or one by one as they
  // are made.
  struct Series {
    std::uint64_t window;
    AfterScripts after;
    std::deque<std::string> waiting;
    bool complete = false;                 // the last script has been given
    int in_page = 0;                       // scripts sent whose outcome has not come back
    std::uint64_t sent = 0, answered = 0;  // scripts sent, and outcomes come back
    bool ended = false;                    // `after` has run
  };

  void deliver_newest(const std::string& name);
  void delivered(std::uint64_t window, const std::string& name, std::uint64_t serial, ScriptOutcome outcome);
  void give(const std::shared_ptr<Series>& series, std::string script, bool last);
  void send_next(const std::shared_ptr<Series>& series);
  void send_scripts(std::uint64_t window, std::vector<std::string> scripts, AfterScripts after);

  Poster post_;
  Worker work_;
  Evaluate evaluate_;

  // Window thread.
  std::map<std::uint64_t, std::map<std::string, Delivery>> windows_;  // open windows, by event name
  // Replies and the keys of their parts are numbered on the window thread.
  std::uint64_t next_reply_ = 1;
  std::uint64_t next_part_key_ = 1;

  std::mutex newest_mutex_;
  std::map<std::string, Newest> newest_;
};

}  // namespace narv::desktop
