#include <cstdio>
#include <cstring>

// The application shell grows here; until its window exists the program says what it is.
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::puts("file-narv 0.1.0");
    return 0;
  }
  std::puts("File Narvalet 0.1.0: the window is not built yet; see narv-dev for the libraries.");
  return 0;
}
