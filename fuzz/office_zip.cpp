// A whole office file: the zip container (entries stored, deflated or zstd-compressed, possibly
// encrypted, lying about their sizes) and the XML inside. The first byte picks the kind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz.hpp"
#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/office.hpp"

using namespace narv;

namespace {

const std::filesystem::path& folder() {
  static auto made = [] {
    char name[] = "/tmp/narv-fuzz-office-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::filesystem::path(name);
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto file = folder() / (data[0] & 1 ? "input.docx" : "input.odt");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  try {
    ingest::office::text(file);
  } catch (const ingest::ParseError&) {
  }
  return 0;
}
