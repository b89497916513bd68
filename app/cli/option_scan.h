// Reading a command line against a table of options, and laying out its help: the one way every program
// of the project (importmivo, importmivo_bench) reads its arguments. What the options mean is the
// caller's table; this knows only their names and whether they take a value.
//
// Words: --name, --name=value or --name value for an option with a value; --name for a flag; short
// flags alone or together (-vq); "--" makes every later word positional; -h/--help and -V/--version stop
// the scan. Usage errors are in the program's Romanian, with the option probably meant.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace app {

// The name of one option of a table.
struct OptionName {
  const char* name;   // long name without the dashes
  char shortName;     // 0: none (short names are for flags only)
  const char* value;  // the value's name in the help; nullptr: a flag, given as "true"
};

// What the scan meets, in the order of the command line. Each may refuse the word with a usage error.
struct ScanHandlers {
  // An option of the table (its index) and its value.
  std::function<util::Expected<void>(std::size_t option, const std::string& value)> option;
  // A word that is not an option; `afterDashes`: it came after "--".
  std::function<util::Expected<void>(const std::string& word, bool afterDashes)> positional;
};

enum class ScanEnd {
  Done,     // every word was read
  Help,     // -h or --help (the words before it were read)
  Version,  // -V or --version
  Refused,  // a usage error, in `error`
};

struct ScanOutcome {
  ScanEnd end = ScanEnd::Done;
  std::string error;
};

ScanOutcome scanArguments(const std::vector<OptionName>& table, const std::vector<std::string>& args,
                          const ScanHandlers& handlers);

// "--name" for every option of the table, and --help and --version: what a mistyped option is held
// against.
std::vector<std::string> dashedNames(const std::vector<OptionName>& table);

// The closest of `candidates` to a mistyped `word`, when one is close enough to be meant.
std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& candidates);

// "; poate X?" with the closest candidate, or nothing.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates);

// A help text that fits 80 columns: "Usage: " and the usage line, the description, the options (each
// row: the left column as written, its help wrapped beside it), then the footer. A line break in a text
// starts a new paragraph.
struct HelpRow {
  std::string left;  // "-v, --verbose", "--work-dir DIR"
  std::string help;
};
std::string helpLayout(const std::string& usage, const std::string& description, const std::vector<HelpRow>& rows,
                       const std::string& footer);

// The left column of an option's help row: "-v, --verbose" or "--work-dir DIR".
std::string helpLeft(const OptionName& option);

}  // namespace app
