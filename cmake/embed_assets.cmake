# Turns files into a C++ source holding them as byte arrays, in pure CMake
# (no xxd needed). Used in script mode:
#   cmake -DOUT=<file.cpp> -DNAMES="<sym>=<path>;..." -P embed_assets.cmake
# Each entry becomes `extern const char <sym>[]` (NUL-terminated) and
# `extern const std::size_t <sym>Size` in namespace tarnwick::web.
set(_text "// Generated from web/ at build time; do not edit.\n#include <cstddef>\nnamespace tarnwick::web {\n")
foreach(entry IN LISTS NAMES)
  string(REPLACE "=" ";" _pair "${entry}")
  list(GET _pair 0 _sym)
  list(GET _pair 1 _path)
  file(READ "${_path}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _text "extern const char ${_sym}[] = {${_bytes}'\\0'};\n")
  string(APPEND _text "extern const std::size_t ${_sym}Size = ${_size};\n")
endforeach()
string(APPEND _text "}  // namespace tarnwick::web\n")
file(WRITE "${OUT}.tmp" "${_text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
