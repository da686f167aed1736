// narv-ocr: tesseract's command `tesseract stdin -` for many pictures, its language data loaded
// once. Loading it is most of what a run of the command costs on a small picture (about 0.3 s of
// processor time against a few milliseconds of recognition), and a pond's pictures are mostly
// small. Every picture is still recognised in a child of its own, forked from the loaded state:
// it starts from exactly the state the command would have (nothing learnt from an earlier
// picture carries over), its crash or its memory is its own, and what it writes is what the
// command writes.
//
// Speaks over its standard input and output, one picture at a time:
//   once started:  the byte 'R' when the language data is loaded (the program ends without it
//                  when it isn't: its reader then runs the command itself);
//   a request:     the picture's length (8 bytes, little-endian) and its bytes;
//   its answer:    the child's exit status (4 bytes, little-endian; -1 when a signal ended it),
//                  then its standard output and its standard error (kept up to kErrorBytes),
//                  each as a length (8 bytes) and the bytes.
// It ends when its input does.
#include <fcntl.h>
#include <fenv.h>
#include <leptonica/allheaders.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <tesseract/renderer.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kErrorBytes = 64 * 1024;

bool read_exactly(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_number(int fd, std::uint64_t value, int bytes) {
  unsigned char out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  return write_exactly(fd, out, static_cast<std::size_t>(bytes));
}

// A file in memory, emptied for each picture: the child's input, output or error.
struct MemoryFile {
  int fd = -1;
  explicit MemoryFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {}
  bool empty() const { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }
  // Its bytes, up to `most`, as a length and the bytes.
  bool send(int to, std::size_t most) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    std::size_t size = std::min(static_cast<std::size_t>(st.st_size), most);
    std::string bytes(size, '\0');
    std::size_t at = 0;
    while (at < size) {
      const ssize_t n = ::pread(fd, bytes.data() + at, size - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    bytes.resize(at);
    return write_number(to, bytes.size(), 8) && write_exactly(to, bytes.data(), bytes.size());
  }
};

// What the command does for `tesseract stdin -` once it has started: its text renderer on
// standard output over the picture on standard input.
[[noreturn]] void recognise(tesseract::TessBaseAPI& api) {
  int status = EXIT_SUCCESS;
  {
    tesseract::TessTextRenderer renderer("-");
    if (!api.ProcessPages("stdin", nullptr, 0, &renderer)) {
      std::fprintf(stderr, "Error during processing.\n");
      status = EXIT_FAILURE;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main() {
  // The command's own start, in its order: floating-point faults raise SIGFPE, Leptonica tells
  // only its errors unless LEPT_MSG_SEVERITY says otherwise.
  feenableexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
  setMsgSeverity(std::getenv("LEPT_MSG_SEVERITY") ? L_SEVERITY_EXTERNAL : L_SEVERITY_ERROR);
  const int requests = ::dup(0);
  const int answers = ::dup(1);
  if (requests < 0 || answers < 0) return EXIT_FAILURE;
  ::fcntl(requests, F_SETFD, FD_CLOEXEC);
  ::fcntl(answers, F_SETFD, FD_CLOEXEC);
  MemoryFile input("picture"), output("text"), error("error");
  if (input.fd < 0 || output.fd < 0 || error.fd < 0) return EXIT_FAILURE;

  tesseract::TessBaseAPI api;
  api.SetOutputName("-");
  if (api.Init(nullptr, "eng", tesseract::OEM_DEFAULT, nullptr, 0, nullptr, nullptr, false) != 0) return EXIT_FAILURE;
  // The command's page layout analysis unless the language's configuration chose another.
  if (api.GetPageSegMode() == tesseract::PSM_SINGLE_BLOCK) api.SetPageSegMode(tesseract::PSM_AUTO);
  if (!write_exactly(answers, "R", 1)) return EXIT_FAILURE;

  for (;;) {
    unsigned char length_bytes[8];
    // Its input ended: nothing is left to tidy, so it ends at once.
    if (!read_exactly(requests, length_bytes, sizeof length_bytes)) ::_exit(EXIT_SUCCESS);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | length_bytes[i];
    if (!input.empty() || !output.empty() || !error.empty()) return EXIT_FAILURE;
    std::string part(64 * 1024, '\0');
    for (std::uint64_t left = length; left > 0;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, part.size()));
      if (!read_exactly(requests, part.data(), size) || !write_exactly(input.fd, part.data(), size))
        return EXIT_FAILURE;
      left -= size;
    }
    if (::lseek(input.fd, 0, SEEK_SET) != 0) return EXIT_FAILURE;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return EXIT_FAILURE;
    if (child == 0) {
      if (::dup2(input.fd, 0) < 0 || ::dup2(output.fd, 1) < 0 || ::dup2(error.fd, 2) < 0) ::_exit(EXIT_FAILURE);
      ::close(requests);
      ::close(answers);
      recognise(api);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return EXIT_FAILURE;
    }
    const std::int64_t exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!write_number(answers, static_cast<std::uint64_t>(exit_status), 4) ||
        !output.send(answers, static_cast<std::size_t>(-1)) || !error.send(answers, kErrorBytes))
      return EXIT_FAILURE;
  }
}
