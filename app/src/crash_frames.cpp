// Describing a frame from inside the fatal-signal handler: only reads of memory prepared at install
// (the module table) or mapped by the loader (a module's program headers and notes), and
// open/read/close of /proc/self/maps for a module loaded since. No allocation, no lock, no
// loader call.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "crash_frames.hpp"

namespace narv::app::crash::frames {
namespace {

constexpr std::size_t kMaxModules = 1024;
constexpr std::size_t kNameSize = 96;

struct Module {
  std::uintptr_t start = 0;  // the span of its loaded segments
  std::uintptr_t end = 0;
  std::uintptr_t bias = 0;  // what the loader added to the addresses of its file
  char name[kNameSize] = {};
  BuildId build_id = {};
};

Module table[kMaxModules];
std::atomic<std::size_t> table_size{0};
char program_name[kNameSize] = {};
std::uintptr_t page_size = 4096;

void put(char*& at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
}

void put_hex(char*& at, const char* end, std::uintptr_t value) {
  char digits[2 * sizeof value];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0 && at < end) *at++ = digits[--n];
}

// The last component of a path, with only characters that need no escaping in JSON and hold no
// space: a report names the module, never the folders it came from.
void copy_file_name(char (&out)[kNameSize], const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  std::size_t n = 0;
  for (; name[n] && n + 1 < kNameSize; ++n) {
    const char c = name[n];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    out[n] = plain ? c : '_';
  }
  out[n] = '\0';
}

}  // namespace

void read_build_id(const unsigned char* notes, std::size_t size, std::size_t align, BuildId& out) {
  auto aligned = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes + at, sizeof note);
    const std::size_t name_at = at + sizeof note;
    const std::size_t desc_at = name_at + aligned(note.n_namesz);
    const std::size_t next = desc_at + aligned(note.n_descsz);
    if (note.n_namesz > size || note.n_descsz > size || next > size || next <= at) return;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
      const std::size_t bytes = note.n_descsz < kMaxBuildId ? note.n_descsz : kMaxBuildId;
      for (std::size_t i = 0; i < bytes; ++i) {
        out[2 * i] = "0123456789abcdef"[notes[desc_at + i] >> 4];
        out[2 * i + 1] = "0123456789abcdef"[notes[desc_at + i] & 0xF];
      }
      out[2 * bytes] = '\0';
      return;
    }
    at = next;
  }
}

std::string module_name(const char* path) {
  char name[kNameSize];
  copy_file_name(name, path);
  return name;
}

namespace {

// A module's span and build id from its program headers, as the loader mapped them.
bool read_module(std::uintptr_t bias, const ElfW(Phdr) * headers, std::size_t count, Module& out) {
  out.bias = bias;
  out.start = UINTPTR_MAX;
  out.end = 0;
  out.build_id[0] = '\0';
  for (std::size_t i = 0; i < count; ++i) {
    const auto& h = headers[i];
    if (h.p_type != PT_LOAD) continue;
    if (bias + h.p_vaddr < out.start) out.start = bias + h.p_vaddr;
    if (bias + h.p_vaddr + h.p_memsz > out.end) out.end = bias + h.p_vaddr + h.p_memsz;
  }
  for (std::size_t i = 0; i < count && out.build_id[0] == '\0'; ++i) {
    const auto& h = headers[i];
    const std::uintptr_t notes = bias + h.p_vaddr;
    // Only notes inside a loaded segment are in memory.
    if (h.p_type == PT_NOTE && notes >= out.start && notes + h.p_memsz <= out.end)
      read_build_id(reinterpret_cast<const unsigned char*>(notes), h.p_memsz, h.p_align == 8 ? 8 : 4, out.build_id);
  }
  return out.end > out.start;
}

int add_loaded(struct dl_phdr_info* info, std::size_t, void* data) {
  auto& count = *static_cast<std::size_t*>(data);
  if (count >= kMaxModules) return 1;
  Module& m = table[count];
  const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  if (program) std::memcpy(m.name, program_name, sizeof m.name);
  else copy_file_name(m.name, info->dlpi_name);
  if (read_module(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, m)) ++count;
  return 0;
}

// ---- a module loaded after `prepare`: its line of /proc/self/maps ----------------------------

std::uintptr_t parse_hex(const char*& p) {
  std::uintptr_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    else return value;
  }
}

struct MapsLine {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
  std::uintptr_t offset = 0;
  const char* path = "";  // inside the line
};

// "start-end perms offset dev inode   path"; the line ends with '\0'.
MapsLine parse_maps_line(const char* p) {
  MapsLine out;
  out.start = parse_hex(p);
  if (*p == '-') ++p;
  out.end = parse_hex(p);
  while (*p == ' ') ++p;
  out.readable = *p == 'r';
  for (int field = 0; field < 1 && *p; ++p)
    if (*p == ' ') ++field;
  out.offset = parse_hex(p);
  for (int field = 0; field < 3 && *p;)  // to the end of the inode
    if (*p++ == ' ') {
      ++field;
      while (*p == ' ' && field < 3) ++p;
    }
  while (*p == ' ') ++p;
  out.path = p;
  return out;
}

// The module of the file mapped at `address`, from its first mapping (where its ELF header
// lies) and the program headers found there.
bool from_maps(std::uintptr_t address, Module& out) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static constexpr std::size_t kLine = 4352;
  char line[kLine];
  char base_path[kLine];
  base_path[0] = '\0';
  std::uintptr_t base = 0, base_end = 0;
  std::size_t length = 0;
  char chunk[2048];
  bool found = false;
  for (ssize_t got; !found && (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < got && !found; ++i) {
      if (chunk[i] != '\n') {
        if (length + 1 < kLine) line[length++] = chunk[i];
        continue;
      }
      line[length] = '\0';
      length = 0;
      const MapsLine m = parse_maps_line(line);
      if (m.path[0] != '/') continue;
      if (m.offset == 0 && m.readable) {
        base = m.start;
        base_end = m.end;
        std::strcpy(base_path, m.path);
      }
      if (address < m.start || address >= m.end) continue;
      found = true;
      if (base == 0 || std::strcmp(base_path, m.path) != 0) break;
      const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
      if (base_end - base < sizeof *header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) break;
      if (header->e_phoff + std::uintptr_t{header->e_phnum} * sizeof(ElfW(Phdr)) > base_end - base) break;
      const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
      // The first loaded segment begins the file's first mapping.
      std::uintptr_t first = UINTPTR_MAX;
      for (std::size_t k = 0; k < header->e_phnum; ++k)
        if (headers[k].p_type == PT_LOAD && headers[k].p_vaddr < first) first = headers[k].p_vaddr;
      if (first == UINTPTR_MAX) break;
      if (!read_module(base - (first & ~(page_size - 1)), headers, header->e_phnum, out)) break;
      copy_file_name(out.name, m.path);
      ::close(fd);
      return true;
    }
  }
  ::close(fd);
  return false;
}

}  // namespace

void prepare() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  copy_file_name(program_name, n > 0 ? exe : "program");
  if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) page_size = static_cast<std::uintptr_t>(page);
  std::size_t count = 0;
  table_size.store(0);
  ::dl_iterate_phdr(add_loaded, &count);
  table_size.store(count);
}

char* describe(char* at, const char* end, std::uintptr_t address) {
  const Module* found = nullptr;
  const std::size_t count = table_size.load();
  for (std::size_t i = 0; i < count && !found; ++i)
    if (address >= table[i].start && address < table[i].end) found = &table[i];
  Module late;
  if (!found && from_maps(address, late)) found = &late;
  if (!found) {
    put(at, end, "0x");
    put_hex(at, end, address);
    return at;
  }
  put(at, end, found->name);
  put(at, end, "+0x");
  put_hex(at, end, address - found->bias);
  if (found->build_id[0] != '\0') {
    put(at, end, " [");
    put(at, end, found->build_id);
    put(at, end, "]");
  }
  return at;
}

}  // namespace narv::app::crash::frames
