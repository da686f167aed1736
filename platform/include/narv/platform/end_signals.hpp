#pragma once
// The signals that ask a program without a window to end: SIGTERM (a log-out, a service
// manager), SIGINT (Ctrl+C) and SIGHUP (its terminal closed). While one of these lives, a signal
// no longer kills the program: the handler only writes the signal's number into a pipe (which is
// all that is safe in a handler, and works whichever thread the signal lands on, including those
// that libraries start before main), and a thread of its own reads it and requests the stop. The
// program then ends as at the end of its work, what it runs stopped and its files closed.
//
// One at a time in a process; the signals' earlier handling comes back when it goes.
#include <atomic>
#include <stop_token>
#include <thread>

#include <signal.h>

namespace narv::platform {

class EndSignals {
 public:
  EndSignals();  // throws std::system_error when the pipe cannot be made
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // Requested when the first of the signals comes.
  std::stop_token token() const { return stop_.get_token(); }
  // The signal that came; 0 while none has.
  int signal() const { return signal_.load(); }
  // The exit status of a program that a signal ended: 128 plus the signal's number, as a shell
  // reports it; `otherwise` when none came.
  int exit_status(int otherwise) const;

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3] = {};
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  std::thread reader_;
};

}  // namespace narv::platform
