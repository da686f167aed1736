// Peak memory of reading a 20 MiB service reply of small values: the strict reader alone on three
// shapes of document, then a whole operation (`detect_pii_in_text` over HTTP from the fake
// service, body, reader and records together). Heap bytes are counted by this program's own
// operator new, so the figures are exact and free of the allocator's caching; the goal is a peak
// of at most 8 times the body.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include <fmt/format.h>

#include "narv/api/client.hpp"
#include "narv/platform/json.hpp"
#include "narv/testing/fake_service.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* take(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = live += malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void give(void* p) {
  if (!p) return;
  live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }

using namespace narv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBody = 20u << 20;

// Repeats `item` (with a comma between) inside `open`/`close` until the body is 20 MiB.
std::string document(std::string_view open, std::string_view item, std::string_view close) {
  std::string out(open);
  out.reserve(kBody + 64);
  while (out.size() + item.size() + close.size() + 1 < kBody) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  out += close;
  return out;
}

// `held`: whether the body was already live before the measure began (then it is added in).
void report(const char* what, std::size_t body, std::size_t baseline, bool held, double seconds) {
  std::size_t all = peak.load() - baseline + (held ? body : 0);
  fmt::print("{:<44} body {:5.1f} MiB  peak {:7.1f} MiB = {:5.2f} x body, the body included  ({:.2f} s)\n", what,
             body / 1048576.0, all / 1048576.0, static_cast<double>(all) / body, seconds);
}

void reader_alone(const char* what, const std::string& text) {
  std::size_t baseline = live.load();
  peak = baseline;
  auto start = Clock::now();
  std::size_t count = 0;
  {
    auto root = json::parse(text);
    for (const auto& item : root.type() == json::Type::Object ? root.find("items")->items() : root.items()) {
      (void)item;
      ++count;
    }
  }
  report(what, text.size(), baseline, true, std::chrono::duration<double>(Clock::now() - start).count());
  if (count == 0) std::abort();
}

}  // namespace

int main() {
  fmt::print("reading a 20 MiB reply of small values (peak heap while reading; goal at most 8 x body)\n");
  reader_alone("reader: [7,7,7,...]", document("[", "7", "]"));
  reader_alone("reader: [\"ab\",\"ab\",...]", document("[", R"("ab")", "]"));
  reader_alone("reader: {\"items\":[{\"a\":1,\"b\":true},...]}",
               document(R"({"items":[)", R"({"a":1,"b":true})", "]}"));

  // The whole operation: the reply body as the HTTP client holds it, the reader and the records.
  testing::FakeService service;
  std::string reply = document(R"({"entities":[)",
                               R"({"text":"x","category":"c","confidence_score":1,"offset":1,"length":1})", "]}");
  const std::size_t body = reply.size();
  service.on("POST", "/api/v1/pii/extract/text", testing::Reply::json(std::move(reply)));
  api::NarvClient client(*platform::Url::parse(service.url()), [] { return std::string("bench-key"); });
  client.detect_pii_in_text("warm up", api::PiiGroup::CommonPii);  // the fake service holds its copy now
  std::size_t baseline = live.load();
  peak = baseline;
  auto start = Clock::now();
  auto entities = client.detect_pii_in_text("text", api::PiiGroup::CommonPii);
  report("detect_pii_in_text over HTTP (with records)", body, baseline, false,
         std::chrono::duration<double>(Clock::now() - start).count());
  fmt::print("  of which the {} records hold {:.1f} MiB\n", entities.size(),
             entities.size() * sizeof(api::PiiEntity) / 1048576.0);
  return 0;
}
