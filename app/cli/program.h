// What the program does with valid options: one run, the service mode, or a subcommand.
#pragma once

#include "app/cli/options.h"

namespace app {

// Does what the options ask and returns the exit status.
int runProgram(const Options& o);

}  // namespace app
