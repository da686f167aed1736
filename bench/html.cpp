// Reading HTML locally: seconds and MB/s of html_text over hostile shapes at doubling sizes.
// A rate that stays flat as the size doubles shows the time is linear in the page's size.
//
//   bench_html [--max-mb N]   (the largest long-line page, default 20)
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "narv/ingest/office.hpp"

using namespace narv;
using Clock = std::chrono::steady_clock;

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void measure(const std::string& label, const std::string& html) {
  auto start = Clock::now();
  auto text = ingest::office::html_text(html);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{:<44} {:>7.1f} MB {:>8.2f} s {:>8.1f} MB/s  ({} characters of text)\n", label, html.size() / 1e6,
             seconds, html.size() / 1e6 / seconds, text.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_mb = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--max-mb") max_mb = std::stoul(argv[i + 1]);

  for (std::size_t n = 50000; n <= 400000; n *= 2)
    measure(fmt::format("{} nested <div>", n), repeated("<div>w", n) + repeated("</div>", n));
  for (std::size_t mb = max_mb / 4; mb <= max_mb; mb *= 2) {
    const std::size_t words = mb * 1000000 / 6;
    measure(fmt::format("one line of {} MB", mb), "<p>" + repeated("words ", words) + "</p>");
    measure(fmt::format("{} MB in lines of 100 words", mb),
            "<p>" + repeated(repeated("words ", 99) + "words\n", words / 100) + "</p>");
  }
  for (std::size_t n = 25000; n <= 100000; n *= 2)
    measure(fmt::format("a row of {} comments, then {} cells", n, n),
            "<table><tr>" + repeated("<!-- -->", n) + repeated("<td>w</td>", n) + "</tr></table>");
  return 0;
}
