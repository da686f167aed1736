#pragma once
// This process's resident memory, read from /proc: the current and peak figures in KiB, and the
// peak reset to the current figure.
#include <fstream>
#include <string>

namespace narv::bench {

// "VmRSS:" (now) or "VmHWM:" (the peak since the last reset), in KiB.
inline long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace narv::bench
