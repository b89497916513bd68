/*
 * Reads the configuration file into the options after the command line. configSource picks the
 * path; applyConfig opens it once, reads it whole through that descriptor and feeds each line to a
 * ConfigReader, which rejects malformed lines and unknown or repeated keys, and skips keys the
 * command line already set. The status of that same open descriptor is used to find who else can
 * read the file, so a db value holding a password is refused while any other user or group can
 * read it. otherReaders offers the same reader test to the check command.
 */
#include "app/cli/config_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "app/cli/option_scan.h"
#include "app/cli/option_table.h"
#include "pg/pg.h"
#include "util/fd.h"
#include "util/file_readers.h"
#include "util/text.h"

namespace app {
namespace {

// Without the white space around it, and without one pair of matching quotes.
std::string trimmed(std::string s) {
  // Trims spaces, tabs and carriage returns, and an all-blank string gives empty. Quotes are
  // stripped only when the first and last characters match, e.g. 'ab' gives ab, while 'ab" is kept
  // whole.
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  s = s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

bool hasPassword(const std::string& conninfo) {
  // Only a non-empty password keyword counts, so "password=" with nothing after it is not a
  // password.
  for (const auto& [keyword, value] : pg::parseConninfo(conninfo).settings)
    if (keyword == "password" && !value.empty()) return true;
  return false;
}

// The configuration file, open: what it holds, and its status and readers taken from the descriptor read.
struct OpenConfig {
  util::Fd fd;
  struct stat st {};
};

util::Expected<OpenConfig> openConfig(const std::string& path) {
  OpenConfig c;
  // O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  c.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!c.fd || ::fstat(c.fd.get(), &c.st) != 0)
    return util::systemFailure(errno,
                               fmt::format("fisierul de configurare {} nu poate fi citit", util::printable(path)));
  // A directory opens read-only without error, so it is refused here with EISDIR instead of
  // failing later at read.
  if (S_ISDIR(c.st.st_mode))
    return util::systemFailure(EISDIR,
                               fmt::format("fisierul de configurare {} nu poate fi citit", util::printable(path)));
  return c;
}

util::Expected<std::string> contentOf(const OpenConfig& c, const std::string& path) {
  std::string text;
  char buffer[8192];
  for (;;) {
    // Reads through the already open descriptor until end of file, retrying reads interrupted by a
    // signal, so the text and the readers check describe the same open file.
    const ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return util::systemFailure(errno,
                                 fmt::format("fisierul de configurare {} nu poate fi citit", util::printable(path)));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Root reads any file; the owner, the user the program runs as and the importer's own user may read the
// password that the file holds for them.
bool mayRead(const std::string& user, uid_t owner) {
  // User names are compared, not ids; a name matching none of the four counts as another reader.
  return user == util::userName(0) || user == util::userName(owner) || user == util::userName(::geteuid()) ||
         user == kImporterUser;
}

OtherReaders otherReadersOf(const OpenConfig& c, const std::string& path) {
  const util::FileReaders readers = util::readersOf(c.fd.get(), c.st);
  const std::string shown = util::printable(path);
  std::vector<std::string> who, fixes, aclEntries;
  if (readers.everyone) {
    // Only the permission, setuid, setgid and sticky bits are shown, e.g. 0100644 is shown as
    // 0644.
    who.push_back(fmt::format("toti utilizatorii (mod {:04o})", c.st.st_mode & 07777));
    fixes.push_back("chmod o-rwx " + shown);
  }
  for (const util::FileReaders::Group& g : readers.groups) {
    std::vector<std::string> others;
    for (const std::string& m : g.members)
      if (!mayRead(m, c.st.st_uid)) others.push_back(m);
    // A group whose members are all allowed readers is not reported, so a group holding only the
    // owner and the importer passes.
    if (others.empty()) continue;
    who.push_back(fmt::format("grupul {} ({}membri: {})", util::printable(g.name),
                              g.byAcl ? "lista de acces ACL; " : "",
                              util::printable(fmt::format("{}", fmt::join(others, ", ")))));
    // Groups granted by an ACL are gathered into one setfacl command, while each plain file group
    // gets its own chmod fix with chgrp as the alternative.
    if (g.byAcl)
      aclEntries.push_back("g:" + g.name);
    else
      fixes.push_back(
          fmt::format("chmod g-rwx {0} (sau un grup fara alti membri: chgrp {1} {0})", shown, kImporterUser));
  }
  for (const std::string& u : readers.users) {
    if (mayRead(u, c.st.st_uid)) continue;
    who.push_back(fmt::format("utilizatorul {} (lista de acces ACL)", util::printable(u)));
    aclEntries.push_back("u:" + u);
  }
  if (!aclEntries.empty())
    fixes.push_back(util::printable(fmt::format("setfacl -x {} {}", fmt::join(aclEntries, ","), path)));
  return {fmt::format("{}", fmt::join(who, "; ")), fmt::format("{}", fmt::join(fixes, "; "))};
}

// The lines of one file, read in order into the options.
class ConfigReader {
 public:
  ConfigReader(Options& o, std::string path, const OpenConfig& file) : o_(o), path_(std::move(path)), file_(file) {}

  // One line. A line that is not "key = value" is not quoted: it may be a password that lost its key or
  // its '='; the key it starts with, if any, is named.
  util::Expected<void> read(const std::string& line) {
    // Counts every line, blank and comment lines included, so the number in messages matches the
    // line in the file.
    ++number_;
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#' || line[start] == ';') return {};
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : trimmed(line.substr(0, eq));
    // A key holding white space, or a line with no '=', is malformed. The first word is named only
    // when it is a real configuration key, so any other text never reaches the message.
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
      const std::string word = line.substr(start, line.find_first_of(" \t\r=", start) - start);
      const OptionSpec* opt = findOption(word);
      return util::Failure{
          fmt::format("{}: linia nu este de forma cheie = valoare (textul ei nu se arata: ar putea contine o parola){}",
                      where(), opt != nullptr && opt->inConfig ? "; incepe cu cheia " + word : "")};
    }
    // Everything after the first '=' is the value, so a value may itself contain '='.
    return setting(key, trimmed(line.substr(eq + 1)));
  }

 private:
  std::string where() const { return fmt::format("{}, linia {}", util::printable(path_), number_); }

  util::Expected<void> setting(const std::string& key, const std::string& value) {
    const OptionSpec* opt = findOption(key);
    if (opt == nullptr || !opt->inConfig)
      return util::Failure{
          fmt::format("{}: cheia \"{}\" nu exista{}", where(), util::printable(key), suggestion(key, configKeys()))};
    // Duplicates are refused even for keys that are later skipped, because seen_ is updated before
    // the skip below.
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
      return util::Failure{fmt::format("{}: cheia {} apare a doua oara", where(), key)};
    seen_.push_back(key);
    // Keys of another command's options, or set on the command line, are recorded but not applied.
    if (!appliesTo(*opt, o_.command) || commandLineWins(key)) return {};
    if (const auto set = opt->set(o_, value); !set)
      return util::Failure{fmt::format("{}: {}: {}", where(), key, set.error().message)};
    // The password check runs only after the option has accepted the db value.
    if (key == "db" && hasPassword(value)) return passwordKept();
    return {};
  }

  // A password may stay only where nobody else can read it.
  util::Expected<void> passwordKept() const {
    const OtherReaders others = otherReadersOf(file_, path_);
    if (others.who.empty()) return {};
    return util::Failure{fmt::format(
        "{}: db contine o parola, dar fisierul poate fi citit si de {}; mutati parola in ~/.pgpass al utilizatorului "
        "care ruleaza importul (libpq il citeste doar cu modul 0600), sau lasati fisierul doar proprietarului si "
        "importului: {}",
        where(), others.who, others.fix)};
  }

  bool onCommandLine(const std::string& name) const {
    // Only the long form "--name" in o.given counts.
    return std::find(o_.given.begin(), o_.given.end(), "--" + name) != o_.given.end();
  }

  // The command line wins, also over the opposite of what it says (-q over verbose = true).
  bool commandLineWins(const std::string& key) const {
    return onCommandLine(key) || (key == "verbose" && onCommandLine("quiet")) ||
           (key == "quiet" && onCommandLine("verbose"));
  }

  Options& o_;
  const std::string path_;
  const OpenConfig& file_;
  int number_ = 0;  // of the line read last
  std::vector<std::string> seen_;
};

}  // namespace

ConfigSource configSource(const Options& o, const Environment& env) {
  // An explicit path, from the options or else the environment, must exist; only the default may
  // be absent.
  if (!o.config.empty()) return {o.config, true};
  if (!env.configVariable.empty()) return {env.configVariable, true};
  return {env.defaultConfig, false};
}

util::Expected<void> applyConfig(Options& o, const ConfigSource& source) {
  const std::string& path = source.path;
  std::error_code ec;
  // A missing default file is no error; an existence check that fails with an error code also
  // counts as missing.
  if (!std::filesystem::exists(path, ec)) {
    if (!source.mustExist) return {};
    return util::Failure{fmt::format("fisierul de configurare {} nu exista", util::printable(path))};
  }
  const auto file = openConfig(path);
  if (!file) return file.error();
  const auto text = contentOf(*file, path);
  if (!text) return text.error();
  // o.config names the file actually read, and is set only after it was opened and read in full.
  o.config = path;
  ConfigReader reader(o, path, *file);
  std::istringstream in(*text);
  // The first failing line stops reading, and settings from earlier lines stay applied.
  for (std::string line; std::getline(in, line);)
    if (auto read = reader.read(line); !read) return read;
  return {};
}

util::Expected<OtherReaders> otherReaders(const std::string& path) {
  // Opens the file afresh, so the result reflects its current mode and access list.
  const auto file = openConfig(path);
  if (!file) return file.error();
  return otherReadersOf(*file, path);
}

}  // namespace app
