// Uploads a 500 MiB sparse file through the service client to the fake service (which counts
// the body without keeping it) and prints the peak memory before and after, and the rate.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "narv/api/client.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace {

constexpr std::uint64_t kSize = 500ull << 20;

// The process's peak resident memory in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main() {
  using namespace narv;
  testing::TempDir dir;
  auto path = dir.path() / "big.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
    std::cerr << "cannot make the sparse file\n";
    return 1;
  }
  ::close(fd);

  testing::FakeService service;
  service.record_bodies(false);
  service.on("POST", "/api/v1/documents/extract", testing::Reply::json(R"({"results":[]})"));
  api::NarvClient client(*platform::Url::parse(service.url()), api::fixed_device_key("bench-key"));
  auto file = api::FileUpload::describe(path);

  long before = peak_kib();
  auto started = std::chrono::steady_clock::now();
  client.upload({"documents", "extract"}, {{"for_ai", "true"}}, "files", {file});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long after = peak_kib();

  auto received = service.requests().at(0).body_size;
  fmt::print("uploaded {} MiB ({} bytes on the wire) in {:.2f} s: {:.0f} MiB/s\n", kSize >> 20, received, seconds,
             static_cast<double>(kSize >> 20) / seconds);
  fmt::print("peak memory (VmHWM): {} KiB before, {} KiB after, grown by {} KiB\n", before, after, after - before);
  return 0;
}
