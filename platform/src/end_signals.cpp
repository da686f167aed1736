#include "narv/platform/end_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace narv::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the live EndSignals' pipe, for the handler.
std::atomic<int> signal_pipe{-1};

void on_signal(int sig) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

EndSignals::EndSignals() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "a pipe for signals");
  // A handler never waits: a pipe full of signals nobody reads drops the next.
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signal_pipe.store(pipe_[1]);
  reader_ = std::thread([this] {
    unsigned char byte = 0;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // 0: the destructor's wake-up, or the pipe's end.
      if (n <= 0 || byte == 0) return;
      int expected = 0;
      if (signal_.compare_exchange_strong(expected, byte)) stop_.request_stop();
    }
  });
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, &previous_[i]);
  }
}

EndSignals::~EndSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  signal_pipe.store(-1);
  const unsigned char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  reader_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

int EndSignals::exit_status(int otherwise) const {
  int sig = signal_.load();
  return sig == 0 ? otherwise : 128 + sig;
}

}  // namespace narv::platform
