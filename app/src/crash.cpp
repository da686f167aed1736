#include "narv/app/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crash_frames.hpp"
#include "crash_text.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/http.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/regex.hpp"
#include "narv/platform/utf8.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::app::crash {
namespace fs = std::filesystem;

std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

namespace {

std::mutex folder_mutex;
fs::path installed_folder;
std::terminate_handler previous_terminate = nullptr;
std::atomic<bool> terminating{false};

// What the signal handler needs, prepared at install: no allocation happens in it.
char signal_folder[4096];
int random_fd = -1;
struct sigaction previous_actions[32];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void put(char*& at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "a fatal signal";
  }
}

// Where the fault happened: the interrupted thread's instruction pointer.
std::uintptr_t fault_address(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// The report of a fatal signal, {"message","stack"}, into `body`; its end. The stack's frames are
// the fault's and, from where the unwinding finds it, its callers', at most 40 of them.
char* signal_report(char* body, const char* end, int sig, std::uintptr_t fault, void* const* frames, int count) {
  char* at = body;
  end -= 2;  // room for the closing "}
  put(at, end, "{\"message\":\"linux app 0.1.0 panicked: ");
  put(at, end, signal_name(sig));
  put(at, end, "\",\"stack\":\"");
  int first = count;
  for (int i = 0; i < count; ++i)
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == fault) {
      first = i;
      break;
    }
  int kept = 0;
  if (fault != 0 && first == count) {
    at = frames::describe(at, end, fault);
    kept = 1;
  }
  for (int i = first; i < count && kept < 40; ++i, ++kept) {
    if (kept > 0) put(at, end, "\\n");
    at = frames::describe(at, end, reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  end += 2;
  put(at, end, "\"}");
  return at;
}

// Only async-signal-safe calls: mkdir, read, open, write, pwrite, close, and backtrace, whose
// unwinder install loaded beforehand; the frames are described from the table install made.
void on_signal(int sig, siginfo_t* info, void* context) {
  if (!terminating.exchange(true) && signal_folder[0] != '\0') {
    char path[4200];
    char* at = path;
    const char* end = path + sizeof path - 1;
    put(at, end, signal_folder);
    *at = '\0';
    for (char* p = path + 1; *p; ++p) {
      if (*p == '/') {
        *p = '\0';
        ::mkdir(path, 0700);
        *p = '/';
      }
    }
    ::mkdir(path, 0700);
    unsigned char bytes[16] = {};
    if (random_fd < 0 || ::read(random_fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
      unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761UL;
      for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    put(at, end, "/");
    for (int i = 0; i < 16 && at + 3 < end; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
      *at++ = hex[bytes[i] >> 4];
      *at++ = hex[bytes[i] & 0x0F];
    }
    put(at, end, ".json");
    *at = '\0';
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One handler writes (the first fatal signal of the process): the buffer needs no stack.
      static char body[kMaxReport];
      const std::uintptr_t fault = fault_address(context);
      // First the fault's frame alone, so that a report stays should the unwinding itself fail,
      // then the whole stack over it.
      char* written = signal_report(body, body + sizeof body, sig, fault, nullptr, 0);
      ssize_t ignored = ::write(fd, body, static_cast<std::size_t>(written - body));
      void* frames[64];
      const int count = ::backtrace(frames, 64);
      written = signal_report(body, body + sizeof body, sig, fault, frames, count);
      ignored = ::pwrite(fd, body, static_cast<std::size_t>(written - body), 0);
      (void)ignored;
      ::close(fd);
    }
  }
  // Then the signal takes its usual course: the handler that was there before, if any, and the
  // default action.
  const struct sigaction& previous = previous_actions[sig];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The text of the failure that ends the program: empty without one, and for one that is no
// std::exception (it has none).
std::string failure_text(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

void on_terminate() {
  if (!terminating.exchange(true)) {
    std::string what = failure_text(std::current_exception());
    fs::path folder;
    {
      std::lock_guard lock(folder_mutex);
      folder = installed_folder;
    }
    if (!folder.empty()) write(folder, message(what), stack());
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::string message(std::string_view raw, std::optional<std::pair<std::string_view, int>> at) {
  std::string where;
  if (at) {
    std::string_view file = at->first;
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    where = fmt::format(" at {}:{}", file, at->second);
  }
  return fmt::format("linux app {} panicked{}: {}", kVersion, where, clean(raw));
}

[[gnu::noinline]] std::string stack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The report begins at the caller: the frames before it are this function's own, and one more
  // where a sanitizer stands between it and the C library's backtrace.
  const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  const int kept = std::min(count - first, 40);
  return kept > 0 ? frames::lines(std::span<void* const>(frames + first, static_cast<std::size_t>(kept)))
                  : std::string();
}

std::optional<fs::path> write(const fs::path& folder, const std::string& message, const std::string& stack) {
  try {
    platform::files::create_private_folders(folder);
    json::Json report = json::Json::object();
    report["message"] = platform::utf8::lossy(message);
    std::string frames = stack;
    report["stack"] = frames;
    std::string bytes = json::dump(report);
    // Under the cap the innermost frames stay.
    while (bytes.size() > kMaxReport && !frames.empty()) {
      auto cut = frames.rfind('\n');
      frames.resize(cut == std::string::npos ? 0 : cut);
      report["stack"] = frames;
      bytes = json::dump(report);
    }
    if (bytes.size() > kMaxReport) return std::nullopt;
    fs::path path = folder / (platform::Uuid::random().hyphenated() + ".json");
    if (!platform::files::write_new(path, bytes, 0600)) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string errors_url(const platform::Url& base) {
  platform::Url url = base;
  std::vector<std::string> segments = base.path_segments();
  if (!segments.empty()) segments.pop_back();
  segments.push_back("api");
  segments.push_back("errors");
  url.set_path_segments(std::move(segments));
  url.set_query(std::nullopt);
  return url.str();
}

namespace {

// Only the reports this program writes: "<uuid>.json". Anything else in the folder is not ours
// to send.
bool is_report_name(const fs::path& file) {
  if (file.extension() != ".json") return false;
  std::string stem = file.stem().string();
  return stem.size() == 36 && platform::Uuid::parse(stem).has_value();
}

// A stored message cleaned again, its head ("linux app 0.1.0 panicked at ponds.cpp:42: ") kept:
// the place is this program's own source file, not one of the user's.
std::string clean_report_message(const std::string& message) {
  static const platform::Regex head(R"(^linux app [0-9.]+ panicked(?: at [\w.-]+:\d+)?: )");
  auto m = head.find(message);
  if (!m) return clean(message);
  return message.substr(0, m->end) + clean(message.substr(m->end));
}

// What goes out: the message scrubbed again and the stack as function-name lines, whatever the
// file held besides.
json::Json outgoing(const json::Json& stored) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : stored.items()) {
    if (key == "message" && value.is_string()) out[key] = clean_report_message(value.get<std::string>());
    else if (key == "stack" && value.is_string())
      out[key] = first_characters(platform::utf8::lossy(frames::symbolize(value.get<std::string>())), kMaxReport);
    else if (key != "route") out[key] = value;
  }
  out["route"] = "linux";
  return out;
}

}  // namespace

std::size_t send_stored(const fs::path& folder, const platform::Url& base) {
  // Reports travel only over https (plain http only to this computer, for tests).
  if (!base.is_secure_or_loopback()) return 0;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_report_name(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  http::Settings settings;
  settings.user_agent = "FileNarvalet-Linux/0.1.0";
  settings.connect_timeout = std::chrono::seconds(10);
  settings.timeout = std::chrono::seconds(30);
  std::optional<http::Client> client;
  std::size_t sent = 0;
  for (const auto& file : files) {
    // Read as the program's own files are: only a regular file of the folder's, never what a link
    // there points to (a file of the user's would be sent).
    std::string bytes;
    auto unread = platform::files::read_all_below(folder, file, bytes, kMaxReport);
    // A report larger than any this program writes is not one of its reports: dropped unsent.
    if (unread == std::errc::file_too_large) {
      fs::remove(file, ec);
      continue;
    }
    if (unread || !platform::utf8::is_valid(bytes)) continue;
    json::Json report;
    try {
      json::Node n = json::parse(bytes);
      if (n.type() != json::Type::Object) throw json::Error("not an object", n.end());
      report = outgoing(n.to_json());
    } catch (const json::Error&) {
      fs::remove(file, ec);
      continue;
    }
    try {
      if (!client) client.emplace(settings);
      http::Request request;
      request.method = http::Method::Post;
      request.url = errors_url(base);
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump(report);
      client->send(request);
    } catch (const std::exception&) {
      continue;  // kept for the next start
    }
    fs::remove(file, ec);
    ++sent;
  }
  return sent;
}

void report(std::string_view what) {
  fs::path folder;
  {
    std::lock_guard lock(folder_mutex);
    folder = installed_folder;
  }
  if (!folder.empty()) write(folder, message(what), stack());
}

void install(const fs::path& folder) {
  {
    std::lock_guard lock(folder_mutex);
    installed_folder = folder;
  }
  std::string text = folder.string();
  if (text.size() < sizeof signal_folder) {
    std::memcpy(signal_folder, text.c_str(), text.size() + 1);
  }
  if (random_fd < 0) random_fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  clean("");  // its expressions compile now rather than at a fault
  // backtrace loads its unwinder on first use; do that now rather than at a fault.
  void* warm[1];
  ::backtrace(warm, 1);
  frames::prepare();
  previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &action, &previous_actions[sig]);
  }
}

}  // namespace narv::app::crash
