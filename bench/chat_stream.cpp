// Streams 100,000 chat events from the fake service over HTTP and prints events per second and
// memory, sampled while the answer streams in (it should stay flat); then how long a stop request
// takes to end a stream that is waiting for the service.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "narv/api/client.hpp"
#include "narv/testing/fake_service.hpp"

using namespace narv;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  constexpr int kEvents = 100000;
  testing::FakeService service;
  std::string body;
  for (int i = 0; i < kEvents - 1; ++i) body += fmt::format("data: {{\"delta\":\"word {} \"}}\n\n", i);
  body += "data: {\"done\":true}\n\n";
  service.on("POST", "/api/v1/chat", testing::Reply::events(body, 4096));
  api::NarvClient client(*platform::Url::parse(service.url()), [] { return std::string("bench-key"); });

  long before = rss_kib();
  std::vector<long> samples;
  auto start = Clock::now();
  auto stream = client.chat({{"a.txt", "alpha"}}, {{api::Role::User, "go"}}, std::nullopt, std::nullopt);
  int events = 0;
  std::size_t text = 0;
  while (auto item = stream->next()) {
    if (auto* e = std::get_if<api::ChatEvent>(&*item))
      if (auto* d = e->get<api::ChatEvent::Delta>()) text += d->text.size();
    if (++events % 10000 == 0) samples.push_back(rss_kib());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stream.reset();

  fmt::print("events: {} ({} bytes of answer text, {} bytes on the wire)\n", events, text, body.size());
  fmt::print("rate: {:.0f} events/s ({:.3f} s)\n", events / seconds, seconds);
  fmt::print("rss before streaming: {} KiB\n", before);
  std::string line;
  for (auto s : samples) line += fmt::format(" {}", s);
  fmt::print("rss every 10,000 events (KiB):{}\n", line);
  fmt::print("rss rise from 10,000 to 100,000 events: {} KiB\n",
             samples.empty() ? 0 : samples.back() - samples.front());
  fmt::print("peak rss: {} KiB\n", peak_kib());

  // A stream waiting for a service that has gone quiet, stopped from another thread. A fresh
  // service each time: a quiet reply keeps one of its handler threads.
  std::vector<double> stops;
  for (int i = 0; i < 20; ++i) {
    testing::FakeService quiet;
    quiet.on("POST", "/api/v1/chat", testing::Reply::events("data: {\"delta\":\"x\"}\n\n").held());
    api::NarvClient to_quiet(*platform::Url::parse(quiet.url()), [] { return std::string("bench-key"); });
    auto waiting = to_quiet.chat({}, {}, std::nullopt, std::nullopt);
    waiting->next();
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return waiting->next(stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto asked = Clock::now();
    stop.request_stop();
    pending.wait();
    waiting.reset();  // the transfer has ended when this returns
    stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  std::sort(stops.begin(), stops.end());
  fmt::print("stop to end of transfer: p50 {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms\n", stops[stops.size() / 2],
             stops[stops.size() * 95 / 100], stops.back());
  return 0;
}
