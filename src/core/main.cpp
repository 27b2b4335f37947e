// Process entry; everything else is in core/cli.
#include "core/cli.h"

int main(int argc, char** argv) { return tarnwick::main::main(argc, argv); }
