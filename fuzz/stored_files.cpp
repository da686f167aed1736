// The user's own files as the program reads them back: settings, history and hot-folder rules.
#include "fuzz.hpp"
#include "narv/core/history.hpp"
#include "narv/core/hot_folder_rule.hpp"
#include "narv/core/settings.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  fuzz_quietly([&] { core::Settings::parse(text); });
  fuzz_quietly([&] { core::parse_history(text); });
  fuzz_quietly([&] { core::hot_folder_rules::parse(text); });
  return 0;
}
