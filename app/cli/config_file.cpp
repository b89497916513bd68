#include "app/cli/config_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/cli/option_scan.h"
#include "app/cli/option_table.h"
#include "pg/pg.h"
#include "util/file_readers.h"
#include "util/system_paths.h"
#include "util/text.h"

namespace app {
namespace {

// Without the white space around it, and without one pair of matching quotes.
std::string trimmed(std::string s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  s = s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

bool hasPassword(const std::string& conninfo) {
  for (const auto& [keyword, value] : pg::parseConninfo(conninfo).settings)
    if (keyword == "password" && !value.empty()) return true;
  return false;
}

// The lines of one file, read in order into the options.
class ConfigReader {
 public:
  ConfigReader(Options& o, std::string path, util::OtherReaders others)
      : o_(o), path_(std::move(path)), others_(std::move(others)) {}

  // One line. A line that is not "key = value" is not quoted: it may be a password that lost its key or
  // its '='; the key it starts with, if any, is named.
  util::Expected<void> read(const std::string& line) {
    ++number_;
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#' || line[start] == ';') return {};
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : trimmed(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
      const std::string word = line.substr(start, line.find_first_of(" \t\r=", start) - start);
      const OptionSpec* opt = findOption(word);
      return util::Failure{
          fmt::format("{}: linia nu este de forma cheie = valoare (textul ei nu se arata: ar putea contine o parola){}",
                      where(), opt != nullptr && opt->inConfig ? "; incepe cu cheia " + word : "")};
    }
    return setting(key, trimmed(line.substr(eq + 1)));
  }

 private:
  std::string where() const { return fmt::format("{}, linia {}", util::printable(path_), number_); }

  util::Expected<void> setting(const std::string& key, const std::string& value) {
    const OptionSpec* opt = findOption(key);
    if (opt == nullptr || !opt->inConfig)
      return util::Failure{
          fmt::format("{}: cheia \"{}\" nu exista{}", where(), util::printable(key), suggestion(key, configKeys()))};
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
      return util::Failure{fmt::format("{}: cheia {} apare a doua oara", where(), key)};
    seen_.push_back(key);
    if (!appliesTo(*opt, o_.command) || commandLineWins(key)) return {};
    if (const auto set = opt->set(o_, value); !set)
      return util::Failure{fmt::format("{}: {}: {}", where(), key, set.error().message)};
    if (key == "db" && hasPassword(value)) return passwordKept();
    return {};
  }

  // A password may stay only where nobody else can read it.
  util::Expected<void> passwordKept() const {
    if (others_.who.empty()) return {};
    return util::Failure{fmt::format(
        "{}: db contine o parola, dar fisierul poate fi citit si de {}; mutati parola in {}, sau lasati fisierul "
        "doar proprietarului si importului: {}",
        where(), others_.who, util::passwordFileAdvice(), others_.fix)};
  }

  bool onCommandLine(const std::string& name) const {
    return std::find(o_.given.begin(), o_.given.end(), "--" + name) != o_.given.end();
  }

  // The command line wins, also over the opposite of what it says (-q over verbose = true).
  bool commandLineWins(const std::string& key) const {
    return onCommandLine(key) || (key == "verbose" && onCommandLine("quiet")) ||
           (key == "quiet" && onCommandLine("verbose"));
  }

  Options& o_;
  const std::string path_;
  const util::OtherReaders others_;  // of the file while it was read
  int number_ = 0;                   // of the line read last
  std::vector<std::string> seen_;
};

}  // namespace

ConfigSource configSource(const Options& o, const Environment& env) {
  if (!o.config.empty()) return {o.config, true};
  if (!env.configVariable.empty()) return {env.configVariable, true};
  return {env.defaultConfig, false};
}

util::Expected<void> applyConfig(Options& o, const ConfigSource& source) {
  const std::string& path = source.path;
  std::error_code ec;
  if (!std::filesystem::exists(util::fsPath(path), ec)) {
    if (!source.mustExist) return {};
    return util::Failure{fmt::format("fisierul de configurare {} nu exista", util::printable(path))};
  }
  const auto file = util::readGuardedFile(path, kImporterUser);
  if (!file)
    return util::systemFailure(file.error().errnum,
                               fmt::format("fisierul de configurare {} nu poate fi citit", util::printable(path)));
  o.config = path;
  ConfigReader reader(o, path, file->others);
  std::istringstream in(file->text);
  for (std::string line; std::getline(in, line);)
    if (auto read = reader.read(line); !read) return read;
  return {};
}

util::Expected<util::OtherReaders> otherReaders(const std::string& path) {
  const auto file = util::readGuardedFile(path, kImporterUser, false);
  if (!file)
    return util::systemFailure(file.error().errnum,
                               fmt::format("fisierul de configurare {} nu poate fi citit", util::printable(path)));
  return file->others;
}

}  // namespace app
