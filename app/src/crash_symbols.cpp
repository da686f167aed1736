// A frame's function, found outside the signal handler: in the symbol table of its module's file
// (the full table when the file keeps it, else the dynamic one), once the file's build id is the
// frame's, so that a report from another build of the module is never given this one's names.
#include <cxxabi.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "crash_frames.hpp"
#include "crash_text.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app::crash::frames {
namespace {
namespace fs = std::filesystem;
namespace files = platform::files;

// The longest function name a line keeps, in characters.
constexpr std::size_t kMaxName = 200;

// "module+0xoffset [build id]", as `describe` writes it.
struct RawFrame {
  std::string module;
  std::uint64_t offset = 0;
  std::string build_id;
};

bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<RawFrame> parse_frame(std::string_view line) {
  const auto plus = line.find("+0x");
  const auto space = line.find(" [");
  if (plus == std::string_view::npos || plus == 0 || space == std::string_view::npos || space < plus ||
      !line.ends_with(']'))
    return std::nullopt;
  RawFrame out;
  out.module = std::string(line.substr(0, plus));
  const auto offset = line.substr(plus + 3, space - plus - 3);
  out.build_id = std::string(line.substr(space + 2, line.size() - space - 3));
  if (!is_hex(offset) || offset.size() > 16 || !is_hex(out.build_id) || module_name(out.module.c_str()) != out.module)
    return std::nullopt;
  out.offset = std::strtoull(std::string(offset).c_str(), nullptr, 16);
  return out;
}

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  std::string out = status == 0 && name ? std::string(name.get()) : std::string(symbol);
  return first_characters(platform::utf8::lossy(out), kMaxName);
}

// The function symbols of one ELF file of this machine's class.
class SymbolTable {
 public:
  // None when the file cannot be read as such, or its build id is not `build_id`.
  static std::optional<SymbolTable> read(const fs::path& path, std::string_view build_id) {
    auto opened = files::open_regular(path);
    if (!opened) return std::nullopt;
    SymbolTable table;
    table.fd_ = opened.file.fd();
    table.size_ = static_cast<std::uint64_t>(opened.status.st_size);
    ElfW(Ehdr) header;
    if (!table.read_at(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0)
      return std::nullopt;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!table.read_at(header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) return std::nullopt;
    BuildId id = {};
    const ElfW(Shdr)* symbols = nullptr;
    for (const auto& s : sections) {
      if (s.sh_type == SHT_NOTE && id[0] == '\0' && s.sh_size <= 4096) {
        std::vector<unsigned char> notes(s.sh_size);
        if (table.read_at(s.sh_offset, notes.data(), notes.size()))
          read_build_id(notes.data(), notes.size(), s.sh_addralign == 8 ? 8 : 4, id);
      }
      if (s.sh_type == SHT_SYMTAB || (s.sh_type == SHT_DYNSYM && !symbols)) symbols = &s;
    }
    if (build_id.empty() || std::string_view(id) != build_id || !symbols || symbols->sh_link >= sections.size())
      return std::nullopt;
    const auto& names = sections[symbols->sh_link];
    table.symbols_.resize(symbols->sh_size / sizeof(ElfW(Sym)));
    table.names_.resize(names.sh_size);
    if (!table.read_at(symbols->sh_offset, table.symbols_.data(), table.symbols_.size() * sizeof(ElfW(Sym))) ||
        !table.read_at(names.sh_offset, table.names_.data(), table.names_.size()))
      return std::nullopt;
    table.fd_ = -1;
    return table;
  }

  // The function whose code holds `address` (an address of the file), demangled.
  std::optional<std::string> function_at(std::uint64_t address) const {
    const ElfW(Sym)* best = nullptr;
    for (const auto& s : symbols_) {
      const auto type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_size == 0) continue;
      if (address < s.st_value || address - s.st_value >= s.st_size) continue;
      if (!best || s.st_value > best->st_value) best = &s;
    }
    if (!best || best->st_name >= names_.size()) return std::nullopt;
    const char* name = names_.data() + best->st_name;
    if (std::memchr(name, '\0', names_.size() - best->st_name) == nullptr || *name == '\0') return std::nullopt;
    return demangled(name);
  }

 private:
  bool read_at(std::uint64_t at, void* into, std::uint64_t length) const {
    if (at > size_ || length > size_ - at) return false;
    auto* out = static_cast<char*>(into);
    while (length > 0) {
      const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(at));
      if (got <= 0) return false;
      out += got;
      at += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  int fd_ = -1;  // while reading
  std::uint64_t size_ = 0;
  std::vector<ElfW(Sym)> symbols_;
  std::vector<char> names_;
};

// The files of the modules loaded now, by their names as the frames give them: the name the
// loader opened ("libz.so.1") and that of the file it leads to ("libz.so.1.2.13"), which the
// process's memory map shows.
std::multimap<std::string, fs::path> loaded_files() {
  std::vector<fs::path> paths;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) paths.emplace_back(std::string(exe, static_cast<std::size_t>(n)));
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name && info->dlpi_name[0] == '/')
          static_cast<std::vector<fs::path>*>(data)->emplace_back(info->dlpi_name);
        return 0;
      },
      &paths);
  std::multimap<std::string, fs::path> out;
  for (const auto& path : paths) {
    out.emplace(module_name(path.c_str()), path);
    std::error_code error;
    const auto file = fs::canonical(path, error);
    if (!error && file.filename() != path.filename()) out.emplace(module_name(file.c_str()), file);
  }
  return out;
}

// `exact_first`: the first line is where a fault happened; every other address returns from a
// call, so its call lies one byte before.
std::string symbolized(std::string_view stack, bool exact_first) {
  std::optional<std::multimap<std::string, fs::path>> modules;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const SymbolTable>> tables;
  auto table_of = [&](const RawFrame& frame) -> std::shared_ptr<const SymbolTable> {
    auto key = std::make_pair(frame.module, frame.build_id);
    if (auto it = tables.find(key); it != tables.end()) return it->second;
    if (!modules) modules = loaded_files();
    std::shared_ptr<const SymbolTable> found;
    for (auto [it, end] = modules->equal_range(frame.module); it != end && !found; ++it)
      if (auto table = SymbolTable::read(it->second, frame.build_id))
        found = std::make_shared<const SymbolTable>(std::move(*table));
    tables.emplace(std::move(key), found);
    return found;
  };
  std::string out;
  std::size_t index = 0;
  for (std::size_t at = 0; at <= stack.size(); ++index) {
    auto end = stack.find('\n', at);
    if (end == std::string_view::npos) end = stack.size();
    const auto line = stack.substr(at, end - at);
    at = end + 1;
    if (index > 0) out += '\n';
    const auto frame = parse_frame(line);
    std::optional<std::string> name;
    if (frame) {
      const auto address = exact_first && index == 0 ? frame->offset : frame->offset - (frame->offset > 0);
      if (auto table = table_of(*frame)) name = table->function_at(address);
    }
    if (name) out += fmt::format("{} ({}+0x{:x})", *name, frame->module, frame->offset);
    else out += line;
  }
  return out;
}

}  // namespace

std::string symbolize(std::string_view stack) { return symbolized(stack, true); }

std::string lines(std::span<void* const> addresses) {
  std::string raw;
  char line[256];
  for (void* address : addresses) {
    char* end = describe(line, line + sizeof line, reinterpret_cast<std::uintptr_t>(address));
    if (!raw.empty()) raw += '\n';
    raw.append(line, end);
  }
  return symbolized(raw, false);
}

}  // namespace narv::app::crash::frames
