#pragma once
// Crash reports: a small JSON file per fault in the crash folder, sent at the next start. Only
// the scrubbed message and the function names of the stack go into it, never a user's text.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/url.hpp"

namespace narv::app::crash {

// The application library's version, as the reports give it.
inline constexpr std::string_view kVersion = "0.1.0";
// The largest report file written.
inline constexpr std::size_t kMaxReport = 16 * 1024;

// Removes quoted text, paths and long numbers, then keeps the first 200 characters.
std::string clean(std::string_view text);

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
