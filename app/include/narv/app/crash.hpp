#pragma once
// Crash reports: a small JSON file per fault in the crash folder, sent at the next start. Only
// the scrubbed message and the function names of the stack go into it, never a user's text.
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "narv/platform/url.hpp"

namespace narv::app::crash {

// The application library's version, as the reports give it.
inline constexpr std::string_view kVersion = "0.1.0";
// The largest report file written.
inline constexpr std::size_t kMaxReport = 16 * 1024;

// What a report can know of the user beyond the shapes `clean` finds: the files and folders the
// run touched (a name need not look like one: "Jane Doe medical notes") and the user's home.
// Thread-safe; past kMaxKnown texts the oldest give way.
class KnownNames {
 public:
  static constexpr std::size_t kMaxKnown = 4096;
  // The path, its file name, and that name without its extension.
  void remember(const std::filesystem::path& path);
  // The home folder, and the login name that its last component is.
  void remember_home(const std::filesystem::path& home);
  // Each known text that stands as a whole word replaced, the longest first: paths by "<path>",
  // names by "<file>", the login name by "<name>".
  std::string scrub(std::string text) const;

 private:
  void add(std::string text, std::string_view mark);
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string_view>> known_;
  std::unordered_set<std::string> seen_;
};

// This run's known names, which `clean` scrubs by and the application feeds.
KnownNames& known_names();

// Removes the known names, quoted text, paths, names of files and long numbers, then keeps the
// first 200 characters.
std::string clean(std::string_view text);
std::string clean(std::string_view text, const KnownNames& known);

// Installs the hooks: std::set_terminate and the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT), each writing a report into `folder` before the process ends as it would
// have. Reports at task boundaries go there too.
void install(const std::filesystem::path& folder);

// "linux app 0.1.0 panicked{ at FILE:LINE}: {clean(message)}".
std::string message(std::string_view raw, std::optional<std::pair<std::string_view, int>> at = std::nullopt);
// The current call stack: function names only, innermost first, at most 40 lines.
std::string stack();
// Writes {"message","stack"} as "<uuid>.json" (0600, folder 0700); none, or the path written.
// Failures are dropped.
std::optional<std::filesystem::path> write(const std::filesystem::path& folder, const std::string& message,
                                           const std::string& stack);
// The error endpoint: "api/errors" resolved against the service base URL (its last path segment
// gives way, as in a browser).
std::string errors_url(const platform::Url& base);

// At start: posts every stored report with "route": "linux" and deletes it once the service
// has answered, whatever it answered. A file that is not a JSON object is deleted unsent, one
// that cannot be read as text stays, and so does every report while the service is out of
// reach. Returns how many were sent.
std::size_t send_stored(const std::filesystem::path& folder, const platform::Url& base);

// A fault caught at a task boundary: written into the installed folder, if any.
void report(std::string_view what);

}  // namespace narv::app::crash
