#pragma once
// The window thread: the one thread that touches GTK, the webviews, and what the window layer keeps
// for its windows. The layer's parts record it when they are made (`Desktop`, `Bridge`,
// `Deliveries`: a test that stands in for the window thread makes them on its own), and what the
// contracts reserve for it checks it, as it checks the rules of the deliveries to the pages. The
// checks are on in the sanitizer builds (NARV_CHECKS), where a broken one stops the program naming
// its caller, and are nothing in release.
#include <source_location>

namespace narv::desktop {

#ifdef NARV_CHECKS
// The calling thread becomes the window thread.
void record_window_thread();
// Stops the program when `caller` runs on any other thread than the window thread.
void assert_window_thread(std::source_location caller = std::source_location::current());
// Stops the program, with the sentence `rule`, when it was broken.
void assert_rule(bool kept, const char* rule, std::source_location where = std::source_location::current());
#else
inline void record_window_thread() {}
inline void assert_window_thread() {}
inline void assert_rule(bool, const char*) {}
#endif

}  // namespace narv::desktop
