#include "app/run/in_hand_note.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/journal/journal.h"
#include "app/journal/state_folder.h"

namespace app {
namespace {

// Every note is written whole at the start of the file, padded to this size, in one write: the file holds
// one note or the next, never a mix.
constexpr std::size_t kNoteBytes = 4096;

}  // namespace

util::Expected<void> InHandNote::open(const std::string& stateDir) {
  const auto state = prepareStateFolder(stateDir);
  if (!state) return state.error();
  auto opened = openStateFile(*state, StateFile::InHand);
  if (!opened) return opened.error();
  fd_ = std::move(*opened);
  clear();
  return {};
}

void InHandNote::hold(const InHand& file) {
  const nlohmann::json j = {{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}};
  write(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void InHandNote::clear() { write("{}"); }

// Nothing is said of a note that cannot be written: the run goes on, and a file that kills it is then
// only retried.
void InHandNote::write(std::string_view text) {
  if (!fd_ || text.size() >= kNoteBytes) return;
  std::string page(text);
  page.resize(kNoteBytes - 1, ' ');
  page += '\n';
  const ssize_t written = ::pwrite(fd_.get(), page.data(), page.size(), 0);
  static_cast<void>(written);
}

util::Expected<std::optional<InHand>> lastInHand(const std::string& stateDir) {
  const auto text = readStateFile(stateDir, StateFile::InHand);
  if (!text) return text.error();
  if (!*text) return std::optional<InHand>();
  const nlohmann::json j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_object() && j.empty()) return std::optional<InHand>();
  if (!j.is_object() || j.size() != 3 || !j.contains("name") || !j["name"].is_string() || !j.contains("size") ||
      !j["size"].is_number_unsigned() || !j.contains("sha256") || !j["sha256"].is_string())
    return util::Failure{"nu are forma pe care o scrie o rulare (name, size, sha256)"};
  InHand in{j["name"].get<std::string>(), j["size"].get<std::uint64_t>(), j["sha256"].get<std::string>()};
  if (!bareFileName(in.name) || !sha256Digits(in.sha256))
    return util::Failure{"nu are forma pe care o scrie o rulare (name, size, sha256)"};
  return std::optional<InHand>(in);
}

}  // namespace app
