// toml++'s compiled part (what libtomlplusplus.so holds), built into the
// program so no shared library is loaded for it at start. Every other
// translation unit includes toml++ with TOML_HEADER_ONLY=0 and links these
// definitions.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
