// importmivo: the batch run over the work folder, its service mode, and the operator's subcommands.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "app/cli/program.h"
#include "app/report/log.h"
#include "util/console.h"
#include "util/utc_offset.h"

int main(int argc, char** argv) {
  util::setUpStandardStreams();
  util::setUpLocalTime();
  // Every line on standard error carries the program's name (and, for the systemd journal, its priority).
  const app::log::StderrLines stderrLines;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const app::ParseOutcome parsed = app::parseOptions(args, app::processEnvironment());
  std::cout << parsed.output << std::flush;
  if (!parsed.error.empty()) app::log::write(app::log::Priority::Error, parsed.error);
  if (!parsed.options) return parsed.exitCode;
  app::log::setQuiet(parsed.options->quiet);
  const int status = app::runProgram(*parsed.options);
  std::cout << std::flush;
  return status;
}
