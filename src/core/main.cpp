// Process entry; everything else is in core/cli. The start-up body lives in
// the engine, above the entry module, so it is handed in here.
#include "core/cli.h"
#include "engine/startup.h"

int main(int argc, char** argv) {
  tarnwick::main::set_startup_body(&tarnwick::server::start_up);
  return tarnwick::main::main(argc, argv);
}
