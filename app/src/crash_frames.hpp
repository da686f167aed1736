#pragma once
// The frames of a crash report's stack. The fatal-signal handler can only describe a frame by
// where it lies: "libname.so.1+0x1a2b3c [build id]", the module's file name (never its folder)
// and the offset from where the module was loaded, which is the address its symbol table uses.
// Symbols are found afterwards, outside the handler, from the module's own file, once that file
// is known to be the very build the frame came from.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace narv::app::crash::frames {

// The longest build id kept, in bytes (a SHA-1 build id has 20).
inline constexpr std::size_t kMaxBuildId = 32;
using BuildId = char[2 * kMaxBuildId + 1];

// Signal-safe: the GNU build id among the ELF notes of [notes, notes + size) as hexadecimal
// digits into `out`; `out` is left as it was when there is none.
void read_build_id(const unsigned char* notes, std::size_t size, std::size_t align, BuildId& out);

// A module's name as the frames give it: the last component of its path, with every character
// but letters, digits and ".-_+" as "_".
std::string module_name(const char* path);

// Makes the table of the modules loaded now, which the signal handler reads. Not signal-safe;
// called by install.
void prepare();

// Signal-safe: writes the frame of `address` into [at, end) as "module+0xoffset [build id]" (the
// build id left out when the module has none, "0x<address>" alone when no module holds it) and
// gives the end of what it wrote. A module loaded since `prepare` is looked up in
// /proc/self/maps with open and read only. Nothing is written past `end`.
char* describe(char* at, const char* end, std::uintptr_t address);

// The frames of `addresses` as lines, innermost first, symbolized where they can be. Every
// address is a return address: it is looked up one byte before, inside the call.
std::string lines(std::span<void* const> addresses);

// A stack as the signal handler wrote it, each line of the form `describe` writes given its
// function's name where the module's file of that build is at hand: "name (module+0xoffset)".
// The first line is where the fault happened, the others return addresses. Other lines are
// kept as they are.
std::string symbolize(std::string_view stack);

}  // namespace narv::app::crash::frames
