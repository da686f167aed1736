# Every third-party dependency is found here, once, so targets only name them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(date REQUIRED)
find_package(LibArchive REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Only the pond library's tests link libargon2, to check our passphrase hashes against it.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
# The picture reader's helper links tesseract and Leptonica (narv-ingest/ocr-helper).
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# cpp-httplib is a compiled library whose ABI depends on its pkg-config flags.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The window layer: GTK 3 and WebKitGTK 4.1 (2.40 for the script-message replies), libnotify.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1>=2.40 libnotify)
# The window layer reads a large PNG's rows one at a time for its preview.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
# The tests of the desktop entries start them with GLib's own launcher.
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
# ONNX Runtime, unpacked by scripts/setup.d/20-onnxruntime.sh (Debian has no package of it).
set(ONNXRUNTIME_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(NOT EXISTS ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime is missing: run scripts/setup.d/20-onnxruntime.sh (./scripts/test does)")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_ROOT}/include)
# Installed programs find the library we ship beside them; build-tree programs get the build
# RPATH to third_party/onnxruntime/lib from CMake.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
install(FILES ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1.29.0 ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so.1
        DESTINATION lib)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
