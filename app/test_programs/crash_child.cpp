// A program that crashes on purpose, for the crash report's tests.
//   crash-child crash FOLDER   installs the crash hook on FOLDER, then faults in a thread of its own
//   crash-child send FOLDER URL   sends the stored reports to the service at URL, as the next start
//                                 of a program does, and prints how many went
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "narv/app/crash.hpp"

namespace {

// A page the program may not touch: writing there is a fault of the processor's, as the real ones
// are, where a store to null is stopped first by the undefined-behaviour sanitizer of the test
// suite's sanitizer mode.
int* forbidden_page() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<int*>(page);
}

// Kept out of line, whole and named, so that the report can be checked for it.
[[gnu::noipa]] void crash_on_purpose(int* target) {
  *target = 1;
  std::puts("not crashed");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace narv;
  if (argc == 3 && std::strcmp(argv[1], "crash") == 0) {
    app::crash::install(argv[2]);
    int* const target = forbidden_page();
    std::thread([target] { crash_on_purpose(target); }).join();
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
    auto url = platform::Url::parse(argv[3]);
    if (!url) return 2;
    std::printf("%zu\n", app::crash::send_stored(argv[2], *url));
    return 0;
  }
  std::fputs("usage: crash-child crash FOLDER | send FOLDER URL\n", stderr);
  return 2;
}
