// The configuration file: "key = value" lines with the long option names as keys, read after the command
// line, which wins. Blank lines and lines starting with # or ; are skipped; a value may be quoted.
#pragma once

#include <optional>
#include <string>

#include "app/cli/options.h"
#include "util/expected.h"

namespace app {

// The file to read and whether it must exist.
struct ConfigSource {
  std::string path;
  bool mustExist = false;
};

// --config when given (it must exist), else IMPORTMIVO_CONFIG when set (likewise), else the default
// configuration file when it exists.
ConfigSource configSource(const Options& o, const Environment& env);

// Sets the options the file names where the command line (o.given) set nothing, for o.command; a key
// of another command's option is accepted and left alone. Fails with the error, naming the file and line:
// a file that must exist and does not or cannot be read, a line that is not "key = value" (named by its
// number, never quoted: it may hold a password), a key that is not an option or comes twice, a value the
// option refuses, a password in a file that others may read (OtherReaders).
util::Expected<void> applyConfig(Options& o, const ConfigSource& source);

// The importer's system user, which the package makes and the units run as.
inline constexpr const char* kImporterUser = "importmivo";

// Who may read a configuration file besides its owner, root, the user the program runs as and the
// importer's user: a phrase ("grupul mivo (membri: mivo)", "toti utilizatorii (mod 0644)"), empty when
// nobody; and the commands that take their right away.
struct OtherReaders {
  std::string who;
  std::string fix;
};
util::Expected<OtherReaders> otherReaders(const std::string& path);

}  // namespace app
