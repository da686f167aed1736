// The series of scripts that bring superseding events and large replies to the pages.
#include "narv/desktop/delivery.hpp"

#include <exception>
#include <utility>

#include "logger.hpp"

namespace narv::desktop {

void Deliveries::opened(std::uint64_t window) {
  assert_window_thread();
  windows_.try_emplace(window);
}

void Deliveries::closed(std::uint64_t window) {
  assert_window_thread();
  windows_.erase(window);
}

void Deliveries::latest(std::string name, Payload payload) {
  {
    std::lock_guard lock(newest_mutex_);
    auto& n = newest_[name];
    n.make = std::move(payload);
    n.made.reset();
    ++n.serial;
  }
  post_([this, name = std::move(name)] { deliver_newest(name); });
}

// The newest payload of `name` to every window whose page is ready for one. The payload is written
// and its scripts made on a task: tens of megabytes of a batch's texts held the window's thread
// for hundreds of milliseconds, and with it the page's frames.
void Deliveries::deliver_newest(const std::string& name) {
  assert_window_thread();
  Payload make;
  std::uint64_t serial = 0;
  std::shared_ptr<const json::PiecedText> made;
  {
    std::lock_guard lock(newest_mutex_);
    auto it = newest_.find(name);
    if (it == newest_.end()) return;
    make = it->second.make;
    serial = it->second.serial;
    made = it->second.made;
  }
  for (auto& [window, deliveries] : windows_) {
    Delivery& d = deliveries[name];
    if (d.in_flight || d.delivered >= serial) continue;
    d.in_flight = true;
    work_([this, window, name, serial, make, made, pieces = d.pieces](std::stop_token) mutable {
      if (!made) {
        try {
          made = make();
        } catch (const std::exception& e) {
          logger()->warn("couldn't write the event {}: {}", name, e.what());
          made.reset();
        }
        if (made) {
          std::lock_guard lock(newest_mutex_);
          if (auto& n = newest_[name]; n.serial == serial) n.made = made;
        }
      }
      // No payload: no scripts, and the page need not get this one.
      std::vector<std::string> scripts;
      if (made) scripts = pieces->scripts(name, *made);
      post_([this, window, name, serial, scripts = std::move(scripts)]() mutable {
        assert_window_thread();
        if (!scripts.empty()) {
          send_scripts(window, std::move(scripts), [this, window, name, serial](bool open, ScriptOutcome outcome) {
            if (open) delivered(window, name, serial, outcome);
          });
        } else if (auto w = windows_.find(window); w != windows_.end()) {
          Delivery& d = w->second[name];
          assert_rule(d.in_flight, "a payload with nothing to send ends the delivery in flight");
          d.in_flight = false;
          d.delivered = serial;
          deliver_newest(name);
        }
      });
    });
  }
}

void Deliveries::delivered(std::uint64_t window, const std::string& name, std::uint64_t serial, ScriptOutcome outcome) {
  auto w = windows_.find(window);
  if (w == windows_.end()) return;
  Delivery& d = w->second[name];
  assert_rule(d.in_flight, "an outcome ends the one delivery of its event in flight to its window");
  d.in_flight = false;
  if (outcome == true) {
    d.pieces->applied();
    d.delivered = serial;
  } else {
    d.pieces->forget();
    // A page that lacked a piece gets the newest again, whole; one without a bridge asks for
    // the state itself when it starts.
    bool lacked = outcome.has_value();
    d.delivered = lacked ? 0 : serial;
  }
  deliver_newest(name);
}

// Each script is a task of its own in the page, between which it draws and runs its timers; the
// page runs them, and gives their outcomes, in the order they were sent.
void Deliveries::give(const std::shared_ptr<Series>& series, std::string script, bool last) {
  assert_window_thread();
  if (series->ended) return;
  assert_rule(!series->complete, "no script follows the last of its series");
  series->waiting.push_back(std::move(script));
  series->complete = last;
  send_next(series);
}

void Deliveries::send_next(const std::shared_ptr<Series>& series) {
  if (series->in_page >= kAtOnce || series->ended || series->waiting.empty()) return;
  if (!windows_.contains(series->window)) {
    series->ended = true;
    series->waiting.clear();
    series->after(false, std::nullopt);
    return;
  }
  ++series->in_page;
  assert_rule(series->in_page <= kAtOnce, "a page holds at most kAtOnce scripts of a series at once");
  std::string script = std::move(series->waiting.front());
  series->waiting.pop_front();
  evaluate_(series->window, script, [this, series, number = series->sent++](ScriptOutcome outcome) {
    assert_window_thread();
    Series& s = *series;
    assert_rule(number == s.answered++, "a page gives the outcomes of a series' scripts once each, in order");
    --s.in_page;
    // The last script's outcome comes last, and is the series' (it says whether the page
    // lacked a piece). One still on its way when its window went ends as its series did.
    if (!s.ended && s.complete && s.waiting.empty() && s.in_page == 0) {
      s.ended = true;
      s.after(windows_.contains(s.window), outcome);
      return;
    }
    send_next(series);
  });
}

void Deliveries::send_scripts(std::uint64_t window, std::vector<std::string> scripts, AfterScripts after) {
  auto series = std::make_shared<Series>(Series{window, std::move(after)});
  for (std::size_t i = 0; i < scripts.size(); ++i) give(series, std::move(scripts[i]), i + 1 == scripts.size());
}

// The scripts are made on a task, as an event's are: cutting and writing tens of megabytes would
// hold the window's thread. Each goes as soon as it is made.
void Deliveries::answer_in_pieces(std::uint64_t window, std::string envelope, std::function<void(std::string)> answer) {
  assert_window_thread();
  std::string name = "reply:" + std::to_string(next_reply_++);
  const std::uint64_t first_key = next_part_key_;
  next_part_key_ += ReplyScripts::most_parts(envelope.size());
  // Whatever became of the scripts, the call is answered: a page that lost the reply (it went
  // meanwhile) finds none under the name and says so.
  auto series = std::make_shared<Series>(
      Series{window, [small = ReplyScripts::answer(name), answer](bool, ScriptOutcome) { answer(small); }});
  work_(
      [this, series, name = std::move(name), envelope = std::move(envelope), first_key](std::stop_token stop) mutable {
        ReplyScripts scripts(std::move(name), std::move(envelope), first_key);
        for (auto script = scripts.next(); script && !stop.stop_requested();) {
          auto following = scripts.next();
          post_([this, series, script = std::move(*script), last = !following]() mutable {
            give(series, std::move(script), last);
          });
          script = std::move(following);
        }
      });
}

}  // namespace narv::desktop
