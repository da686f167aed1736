# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed.cmake
# Writes a source file defining `std::string_view NAMESPACE::SYMBOL()` that gives the input
# file's bytes, so that data files ship inside the program.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} at build time.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
const unsigned char bytes[] = {
  ${bytes}
};
}  // namespace

std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(bytes), sizeof bytes}; }

}  // namespace ${NAMESPACE}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
