/*
 * Reads command-line words against a table of option names, handing each option (by its index in
 * the table) and each other word to the caller's handlers, and stops at help, version or the first
 * refused word. A mistyped word is matched against candidates by edit distance, with a tolerance
 * that grows with its length, to suggest what was probably meant. helpLayout and wrap lay help
 * text into 79 columns, option names in a left column of 24.
 */
#include "app/cli/option_scan.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace app {
namespace {

// Levenshtein distance kept in two rows: prev is row i-1, cur row i; after each swap prev holds
// the newest row, so prev[b.size()] is the answer. "--verbos" against "--verbose" gives 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Words of `text` filled into lines of at most `width` columns, the first after `first`, the others
// after `indent`. A line break in `text` starts a new paragraph.
std::string wrap(const std::string& text, std::size_t width, const std::string& first, const std::string& indent) {
  std::string out;
  std::string line = first;
  bool empty = true;
  const auto flush = [&] {
    out += line + "\n";
    line = indent;
    empty = true;
  };
  std::size_t pos = 0;
  // The test is <= so an empty text still makes one line holding `first`, and a text ending in a
  // line break ends with a line holding only `indent`.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string para = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::size_t w = 0;
    while (w < para.size()) {
      const std::size_t sp = para.find(' ', w);
      const std::string word = para.substr(w, sp == std::string::npos ? std::string::npos : sp - w);
      w = sp == std::string::npos ? para.size() : sp + 1;
      // Runs of spaces give empty words, which are skipped, so several spaces collapse into one.
      if (word.empty()) continue;
      // Only a line that already holds a word breaks; a word wider than `width` stays whole on a
      // line of its own.
      if (!empty && line.size() + 1 + word.size() > width) flush();
      if (!empty) line += ' ';
      line += word;
      empty = false;
    }
    flush();
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

const OptionName* findLong(const std::vector<OptionName>& table, const std::string& name, std::size_t& index) {
  // On a miss `index` is left at table.size().
  for (index = 0; index < table.size(); ++index)
    if (name == table[index].name) return &table[index];
  return nullptr;
}

const OptionName* findShort(const std::vector<OptionName>& table, char c, std::size_t& index) {
  for (index = 0; index < table.size(); ++index)
    if (table[index].shortName != 0 && table[index].shortName == c) return &table[index];
  return nullptr;
}

// One long option (`arg` starts with "--"); `i` moves past its value when the value is the next word.
util::Expected<void> scanLong(const std::vector<OptionName>& table, const std::vector<std::string>& args,
                              std::size_t& i, const ScanHandlers& handlers) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  // The name lies between "--" and the first '=': "--db=host=x" gives the name "db" and the value
  // "host=x".
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  std::size_t index = 0;
  const OptionName* opt = findLong(table, name, index);
  if (opt == nullptr)
    return util::Failure{
        fmt::format("optiunea --{} nu exista{}", util::printable(name), suggestion("--" + name, dashedNames(table)))};
  std::string value = "true";
  if (opt->value == nullptr) {
    // A flag takes no value, not even "--verbose=false"; a flag always reaches the handler as
    // "true".
    if (eq != std::string::npos) return util::Failure{fmt::format("optiunea --{} nu primeste o valoare", name)};
  } else if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
  } else if (i + 1 < args.size()) {
    // The next word is taken whatever it is, so "--db --verbose" gives --db the value "--verbose".
    value = args[++i];
  } else {
    return util::Failure{fmt::format("optiunea --{} cere o valoare ({})", name, opt->value)};
  }
  return handlers.option(index, value);
}

// Short flags, alone or together (-vq).
util::Expected<void> scanShort(const std::vector<OptionName>& table, const std::string& arg,
                               const ScanHandlers& handlers) {
  for (std::size_t k = 1; k < arg.size(); ++k) {
    std::size_t index = 0;
    const OptionName* opt = findShort(table, arg[k], index);
    // The letter of an option that takes a value is refused as unknown, so short names work only
    // for flags; a lone letter gets no suggestion, a longer word such as "-verbose" is held
    // against the dashed names.
    if (opt == nullptr || opt->value != nullptr)
      return util::Failure{fmt::format("optiunea -{} nu exista{}", util::printable(std::string(1, arg[k])),
                                       arg.size() > 2 ? suggestion(arg, dashedNames(table)) : std::string())};
    // Letters before a refused one have already reached the handler.
    if (auto taken = handlers.option(index, "true"); !taken) return taken;
  }
  return {};
}

}  // namespace

ScanOutcome scanArguments(const std::vector<OptionName>& table, const std::vector<std::string>& args,
                          const ScanHandlers& handlers) {
  bool onlyPositional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    util::Expected<void> taken;
    // After "--" even "--help" and "-h" are plain words.
    if (onlyPositional) {
      taken = handlers.positional(arg, true);
    } else if (arg == "--") {
      onlyPositional = true;
    } else if (arg == "--help" || arg == "-h") {
      return {ScanEnd::Help, {}};
    } else if (arg == "--version" || arg == "-V") {
      return {ScanEnd::Version, {}};
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      taken = scanLong(table, args, i, handlers);
    } else if (arg.size() > 1 && arg[0] == '-') {
      taken = scanShort(table, arg, handlers);
    } else {
      taken = handlers.positional(arg, false);
    }
    if (!taken) return {ScanEnd::Refused, taken.error().message};
  }
  return {};
}

std::vector<std::string> dashedNames(const std::vector<OptionName>& table) {
  std::vector<std::string> names;
  for (const OptionName& o : table) names.push_back(std::string("--") + o.name);
  names.push_back("--help");
  names.push_back("--version");
  return names;
}

std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const std::string& c : candidates) {
    // Word and candidates carry their dashes, so "--verb" (6 characters) is a prefix of
    // "--verbose" and counts as distance 1 by the rule below.
    std::size_t d = editDistance(word, c);
    // A prefix of a single option is meant as that option.
    if (word.size() >= 4 && c.rfind(word, 0) == 0) d = std::min<std::size_t>(d, 1);
    // Only a strictly smaller distance replaces the best, so among equal candidates the first in
    // the list wins.
    if (!best || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  // The tolerance grows with the word: "--db" (4) allows 1, "--dayz" (6) allows 2, anything longer
  // than 8 allows 3.
  const std::size_t allowed = word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
  if (!best || bestDistance > allowed) return std::nullopt;
  return best;
}

std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  const auto best = closest(word, candidates);
  return best ? fmt::format("; poate {}?", *best) : std::string();
}

std::string helpLayout(const std::string& usage, const std::string& description, const std::vector<HelpRow>& rows,
                       const std::string& footer) {
  constexpr std::size_t kWidth = 79, kColumn = 24;
  std::string out = "Usage: " + usage + "\n\n";
  out += wrap(description, kWidth, "", "") + "\nOptions:\n";
  for (const HelpRow& row : rows) {
    std::string first = "  " + row.left;
    // A left column that would leave fewer than two spaces before column 24 gets a line of its
    // own, and its help starts on the next line at column 24.
    if (first.size() + 2 > kColumn) {
      out += first + "\n";
      first.clear();
    }
    // Pads the left column to 24 characters so that every help text starts in the same column.
    first.resize(kColumn, ' ');
    out += wrap(row.help, kWidth, first, std::string(kColumn, ' '));
  }
  // Appended in two steps: "\n" + wrap(...) makes g++ 12 at -O3 warn (-Wrestrict) of an overlap that
  // cannot happen.
  if (!footer.empty()) out.append("\n").append(wrap(footer, kWidth, "", ""));
  return out;
}

std::string helpLeft(const OptionName& option) {
  std::string left = option.shortName != 0 ? fmt::format("-{}, --{}", option.shortName, option.name)
                                           : fmt::format("--{}", option.name);
  // The value's name follows the option: "--work-dir DIR".
  if (option.value != nullptr) left += std::string(" ") + option.value;
  return left;
}

}  // namespace app
