// Program entry. For now it answers --version; the full command line comes
// with the configuration module.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("tarnwick %s\n", TARNWICK_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "tarnwick: not yet usable beyond --version\n");
  return 1;
}
