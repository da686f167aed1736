// Start-up of the real program: the time from starting the process to the main window's first
// painted page and to the tray being shown (a watcher of our own stands in for the desktop's
// tray host), and the hand-over latency of a second launch (start to exit of `file-narv show`).
// Needs an X server and a session bus:
//   xvfb-run -a dbus-run-session -- build/bench/bench_startup [runs]
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A status-notifier watcher that accepts every item: the program then builds its tray.
void own_watcher() {
  static const char* xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "</interface></node>";
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer) -> GVariant* {
        if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
        if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar*, gpointer) {
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      nullptr, nullptr, nullptr, nullptr);
}

struct Launch {
  pid_t pid = -1;
  int err = -1;  // the read end of its standard error
};

Launch start(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the program's standard error until every text of `wanted` has appeared (or it ends);
// when each one arrived, none for those that never did.
std::vector<std::optional<Clock::time_point>> arrivals(int fd, const std::vector<std::string>& wanted) {
  std::vector<std::optional<Clock::time_point>> at(wanted.size());
  std::string seen;
  char buffer[4096];
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < wanted.size(); ++i) all = all && at[i];
    if (all) return at;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return at;
    auto now = Clock::now();
    seen.append(buffer, std::size_t(n));
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (!at[i] && seen.find(wanted[i]) != std::string::npos) at[i] = now;
  }
}

void print(const char* what, std::vector<double> values) {
  if (values.empty()) return std::printf("%-34s no figures\n", what), void();
  std::sort(values.begin(), values.end());
  std::printf("%-34s p50 %7.1f ms   p95 %7.1f ms   (%zu runs)\n", what, values[values.size() / 2],
              values[std::min(values.size() - 1, values.size() * 95 / 100)], values.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string program = FILE_NARV_PROGRAM;
  setenv("NARV_BASE_URL", "http://127.0.0.1:9/", 1);
  own_watcher();
  GMainContext* context = g_main_context_default();
  std::thread bus([context] {
    for (;;) g_main_context_iteration(context, TRUE);
  });
  bus.detach();
  std::vector<double> paint, tray, handover;
  for (int r = 0; r < runs; ++r) {
    auto begun = Clock::now();
    Launch first = start({program});
    auto at = arrivals(first.err, {"the main page was ready", "the tray was up"});
    if (at[0]) paint.push_back(ms(*at[0] - begun));
    if (at[1]) tray.push_back(ms(*at[1] - begun));
    for (int i = 0; i < 5; ++i) {
      auto sent = Clock::now();
      Launch second = start({program, "show"});
      int status = 0;
      waitpid(second.pid, &status, 0);
      close(second.err);
      handover.push_back(ms(Clock::now() - sent));
    }
    kill(first.pid, SIGTERM);
    waitpid(first.pid, nullptr, 0);
    close(first.err);
  }
  print("first painted page", paint);
  print("tray shown", tray);
  print("second launch hand-over", handover);
  return 0;
}
