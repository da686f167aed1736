// The strict JSON reader and its typed readers over arbitrary bytes.
#include "fuzz.hpp"
#include "narv/platform/json.hpp"

using namespace narv;

// Parses the input once and tries six typed readers on the same root, each in its own fuzz_quietly
// so that one refusing the type does not stop the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  fuzz_quietly([&] {
    auto root = json::parse(text);
    fuzz_quietly([&] { json::read_string(root); });
    fuzz_quietly([&] { json::read_bool(root); });
    fuzz_quietly([&] { json::read_i64(root); });
    fuzz_quietly([&] { json::read_u64(root); });
    fuzz_quietly([&] { json::read_f64(root); });
    fuzz_quietly([&] { json::read_list(root, [](const json::Node& n) { return json::read_string(n); }); });
  });
  return 0;
}
