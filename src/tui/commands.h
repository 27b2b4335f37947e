// The command table the terminal's drawing reads; the table, the parser and
// the usage answer live in the front-end layer.
#pragma once

#include "frontend/commands.h"
