#include "narv/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

extern char** environ;

namespace narv::process {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

// A child that has closed its input makes write() raise SIGPIPE, which would end the whole
// program: the signal is held back on this thread for the write, and the one it raised dropped.
ssize_t write_to_child(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, pending, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !already_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return written;
}

// A descriptor that becomes readable when the child ends (without one, as on a kernel before
// 5.3, the wait sleeps its whole interval).
class ChildDescriptor {
 public:
  explicit ChildDescriptor(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ChildDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChildDescriptor(const ChildDescriptor&) = delete;
  ChildDescriptor& operator=(const ChildDescriptor&) = delete;
  // Until the child ends or `milliseconds` pass.
  void wait(int milliseconds) const {
    if (fd_ < 0) {
      ::poll(nullptr, 0, milliseconds);
      return;
    }
    pollfd ended{fd_, POLLIN, 0};
    ::poll(&ended, 1, milliseconds);
  }

 private:
  int fd_;
};

bool executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Starts `program` with its standard input, output and error on these pipes' ends, as the
// leader of a process group of its own, its data memory bounded when the options say so.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options,
            int input, int output, int error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, error, 2);
  if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.environment.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options.environment)
        replaced = replaced || (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                                entry[name.size()] == '=');
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : options.environment) env_storage.push_back(name + "=" + value);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // The child leads a process group of its own, so that ending it ends the programs it started
  // too: a shell script's child would otherwise run on, holding what it inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program.string());
  if (options.memory_limit) {
    // posix_spawn returns once the program is started, long before it can have grown: the
    // limit is in place before any allocation that matters.
    const rlimit limit{*options.memory_limit, *options.memory_limit};
    if (::prlimit(pid, RLIMIT_DATA, &limit, nullptr) != 0) ::kill(-pid, SIGKILL);
  }
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    auto p = std::filesystem::absolute(name);
    return executable(p) ? std::optional(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Relative PATH entries would make the result depend on the working directory.
    if (!dir.empty() && dir[0] == '/') {
      auto candidate = std::filesystem::path(dir) / name;
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Output run(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options,
           std::stop_token stop) {
  const bool budgeted = options.memory_budget && options.memory_limit;
  // Held until the child has ended: it is given back as the run returns.
  const auto memory = budgeted ? options.memory_budget->take(*options.memory_limit, stop)
                               : std::optional<runtime::Budget::Share>();
  if (budgeted && !memory) {
    Output stopped;
    stopped.timed_out = true;
    return stopped;
  }
  Pipe out, err, in;
  const pid_t pid = spawn(program, args, options, in.fd[0], out.fd[1], err.fd[1]);
  // The group keeps the child's number until the child is reaped: it is never another's. A child
  // that has ended already meant to leave what runs on (a program serving in the background, as
  // a clipboard's does): only a child still running takes its programs with it.
  auto end_child = [pid] {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
      return;
    ::kill(-pid, SIGKILL);
  };
  in.close_read();
  out.close_write();
  err.close_write();

  std::string input = options.input.value_or("");
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  else fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  Output result;
  const auto deadline = options.time_limit ? std::chrono::steady_clock::now() + *options.time_limit
                                           : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  auto kill_when_due = [&] {
    if (!killed && (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
      end_child();
      killed = true;
      result.timed_out = true;
    }
  };
  char buf[65536];
  std::size_t skipped = 0;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    kill_when_due();
    // A killed child's own children may hold the pipes open for ever: its output ends here.
    if (killed) break;
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    // Wake regularly so stop requests and the time limit are seen.
    int ready = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == in.fd[1]) {
        ssize_t w = write_to_child(in.fd[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) in.close_write();
        continue;
      }
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        const char* data = buf;
        auto size = static_cast<std::size_t>(r);
        if (fds[k].fd == out.fd[0] && skipped < options.output_skip) {
          const std::size_t dropped = std::min(size, options.output_skip - skipped);
          skipped += dropped;
          data += dropped;
          size -= dropped;
          if (size == 0) continue;
        }
        if (fds[k].fd == err.fd[0]) {
          result.err.append(data, std::min(size, kErrorBytes - std::min(kErrorBytes, result.err.size())));
        } else if (options.output_limit && result.out.size() + size > *options.output_limit) {
          result.out.append(data, *options.output_limit - result.out.size());
          result.output_cut = true;
          end_child();
          killed = true;
        } else {
          result.out.append(data, size);
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[k].fd == out.fd[0]) out.close_read();
        else err.close_read();
      }
    }
  }
  in.close_write();
  // A child may go on after closing its outputs: the time limit and a stop still hold for it.
  // Nearly every child has ended by now or ends a moment later: its descriptor wakes the wait
  // as it ends, so that a run of a few milliseconds does not wait out the whole wake interval
  // (it holds its share of the memory budget, and its caller, until then).
  ChildDescriptor ended(pid);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      kill_when_due();
      if (!killed) ended.wait(50);
    }
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ServingChild::ServingChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const Options& options) {
  Pipe in, out;
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  try {
    pid_ = spawn(program, args, options, in.fd[0], out.fd[1], nowhere);
  } catch (...) {
    ::close(nowhere);
    throw;
  }
  ::close(nowhere);
  input_ = std::exchange(in.fd[1], -1);
  output_ = std::exchange(out.fd[0], -1);
  fcntl(input_, F_SETFL, O_NONBLOCK);
  fcntl(output_, F_SETFL, O_NONBLOCK);
}

ServingChild::~ServingChild() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  // A child told its input has ended ends by itself a moment later; one that does not is killed.
  ChildDescriptor ended(pid_);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, killed_ ? 0 : WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= patience) kill();
      else ended.wait(50);
    }
  }
}

void ServingChild::kill() {
  if (killed_) return;
  siginfo_t ended{};
  if (!(::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_))
    ::kill(-pid_, SIGKILL);
  killed_ = true;
}

bool ServingChild::wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline,
                            const std::stop_token& stop) {
  for (;;) {
    if (killed_) return false;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      kill();
      timed_out_ = true;
      return false;
    }
    pollfd ready{fd, events, 0};
    // Wake regularly so stop requests and the deadline are seen.
    const int n = ::poll(&ready, 1, 50);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;
  }
}

bool ServingChild::write(std::string_view bytes, std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  while (!bytes.empty()) {
    if (!wait_for(input_, POLLOUT, deadline, stop)) return false;
    const ssize_t w = write_to_child(input_, bytes.data(), bytes.size());
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

bool ServingChild::read(std::string& into, std::size_t size, std::chrono::steady_clock::time_point deadline,
                        std::stop_token stop) {
  char buf[65536];
  while (size > 0) {
    if (!wait_for(output_, POLLIN, deadline, stop)) return false;
    const ssize_t r = ::read(output_, buf, std::min(size, sizeof buf));
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    into.append(buf, static_cast<std::size_t>(r));
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace narv::process
