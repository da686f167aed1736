/*
 * Starts the running test program again as a child, limited to the tests a filter names, and waits
 * for its end. The pid from spawn_self goes to wait_for_exit once, since that call reaps the
 * child.
 */
#include "narv/testing/self_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace narv::testing {

pid_t spawn_self(const std::string& filter, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char*> env;
  // These pointers lead into env_strings, which must not change until the spawn is done; the
  // closing null marks the list's end.
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + filter};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number, so rc is used and not errno.
  if (int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), env.data()); rc != 0)
    throw std::system_error(rc, std::generic_category(), "couldn't start the test program again");
  return pid;
}

int wait_for_exit(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "couldn't wait for the child");
  // A child ended by signal 9 gives 137, the way a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace narv::testing
