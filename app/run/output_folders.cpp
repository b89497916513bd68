/*
 * Opens output folders through util::openTrustedFolder and turns an untrusted result into a
 * message that names the folder, what is wrong with it and a command to mend it. openOutputFolder
 * throws UntrustedFolder, outputFolderForCommand writes the same message to a stream and returns
 * nothing, and filesOf just yields no files. distrustOf decides whether the fault lies on the
 * folder's own entry or on the target a link leads to, and faultOf picks the wording for the kind
 * of fault.
 */
#include "app/run/output_folders.h"

#include <fmt/format.h>

#include "util/fix_commands.h"
#include "util/text.h"

namespace app {
namespace {

// What is wrong with the entry `u`, and how to mend it.
Distrust faultOf(const util::Untrusted& u, const std::string& link, bool itself) {
  const std::string path = util::printable(u.path);
  const std::string trusted = fmt::format("nu a {} sau a utilizatorului programului, {}", util::systemAccount(),
                                          util::accountText(util::ownUser()));
  // A writable entry is judged first, whatever its kind or owner, so its fix is the permission
  // change.
  if (u.why == util::Untrusted::Why::Writable)
    return {
        fmt::format("poate fi schimbat si de alti utilizatori decat proprietarul ({})", util::othersRightsText(u.mode)),
        util::othersMayNotWriteCommand(u.path)};
  // A wrong owner's link at the folder's own name can be removed, since the next run recreates the
  // folder, or handed to the system account.
  if (u.kind == util::EntryKind::SymbolicLink && itself)
    return {fmt::format("este o legatura simbolica catre \"{}\" a utilizatorului {}, {}", util::printable(link),
                        util::accountText(u.owner), trusted),
            fmt::format("daca nu administratorul a facut legatura, stergeti-o ({}) si rularea urmatoare creeaza "
                        "directorul; daca el a facut-o, dati-o {}: {}",
                        util::removeLinkCommand(u.path), util::systemAccount(), util::giveLinkToSystemCommand(u.path))};
  if (u.kind == util::EntryKind::SymbolicLink)
    return {fmt::format("este o legatura simbolica a utilizatorului {}, {}", util::accountText(u.owner), trusted),
            fmt::format("dati legatura {} ({}) sau faceti directorul de iesire o legatura catre un director al {}",
                        util::systemAccount(), util::giveLinkToSystemCommand(u.path), util::systemAccount())};
  return {fmt::format("este un director al utilizatorului {}, {}", util::accountText(u.owner), trusted),
          fmt::format("verificati ce contine, apoi dati-l utilizatorului programului: {}",
                      util::giveToProgramUserCommand(u.path))};
}

}  // namespace

Distrust distrustOf(const util::Directory& work, Folder which, const util::TrustedFolder& found) {
  const util::Untrusted& u = *found.untrusted;
  const std::string entry = work.path() + folderName(which);
  // Both spellings, with and without a trailing slash, count as the entry itself; otherwise the
  // fault lies further along a link, and the message names that link.
  const bool itself = u.path == entry || u.path == entry + '/';
  Distrust d = faultOf(u, found.link, itself);
  if (!itself)
    d.what = fmt::format("duce, prin legatura catre \"{}\", la {}, care {}", util::printable(found.link),
                         util::printable(u.path), d.what);
  return d;
}

util::Directory commandWorkFolder(const std::string& workDir) {
  auto work = util::Directory::open(workDir);
  // A work folder that cannot be opened is still returned, holding its errno, so the caller
  // decides how to report it.
  if (!work) return util::Directory::unopened(workDir, work.error().errnum);
  return std::move(*work);
}

util::Directory openOutputFolder(const util::Directory& work, Folder which) {
  auto found = util::openTrustedFolder(work, folderName(which));
  if (!found) return util::Directory::unopened(folderPath(work.path(), which), found.error().errnum);
  if (found->untrusted) {
    const Distrust d = distrustOf(work, which, *found);
    throw UntrustedFolder(fmt::format(
        "directorul de iesire {}/ {}: altcineva ar putea alege unde ajung fisierele. Nu se muta niciun fisier pana "
        "cand nu este reparat: {}.",
        util::printable(work.path() + folderName(which)), d.what, d.fix));
  }
  return std::move(found->folder);
}

std::optional<util::Directory> outputFolderForCommand(const util::Directory& work, Folder which, std::ostream& err) {
  try {
    return openOutputFolder(work, which);
  } catch (const UntrustedFolder& e) {
    err << "importmivo: " << util::printable(e.what()) << '\n';
    return std::nullopt;
  }
}

std::vector<util::FolderFile> filesOf(const std::string& workDir, Folder which) {
  const auto work = util::Directory::open(workDir);
  if (!work) return {};
  if (which == Folder::None) return util::regularFiles(*work);
  const auto found = util::openTrustedFolder(*work, folderName(which));
  // Missing, unreadable and untrusted folders all give an empty list, so a listing never throws
  // for them.
  if (!found || found->untrusted) return {};
  return util::regularFiles(found->folder);
}

}  // namespace app
