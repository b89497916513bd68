// The table of options and commands (defined in options.cpp), as the command line and the
// configuration file (config_file.cpp) read it. For app/cli only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "util/expected.h"

namespace app {

// How an option's value is read; a failure says what is wrong with the value, without the option's
// name (the caller adds where it came from).
using Setter = util::Expected<void> (*)(Options&, const std::string& value);

struct OptionSpec {
  const char* name;   // long name without the dashes; also the key in the configuration file
  char shortName;     // 0: none
  const char* value;  // the value's name in the help; nullptr: a flag
  const char* help;
  std::vector<Command> commands;
  Setter set;
  bool inConfig = true;
};

struct CommandSpec {
  Command command;
  const char* name;  // "" for the run
  const char* usage;
  const char* description;
  const char* footer;
};

const std::vector<OptionSpec>& optionTable();
const std::vector<CommandSpec>& commandTable();

// The option of that long name, if any.
const OptionSpec* findOption(const std::string& name);

// True when the option is one of the command's.
bool appliesTo(const OptionSpec& opt, Command c);

// The names the configuration file takes as keys.
std::vector<std::string> configKeys();

}  // namespace app
