// The work folder and its output folders as every part that moves or lists their files opens them: the
// work folder where the administrator said it is, each output folder only when nobody but root and the
// importer's user can have made it what it is (it may be an administrator's symbolic link). What they
// open is what the moves use until the end, whatever the names come to denote meanwhile.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/journal/fate.h"
#include "app/run/preflight.h"
#include "util/directory.h"
#include "util/folder.h"
#include "util/trusted_folder.h"

namespace app {

// An output folder that somebody else made or can change: the run, requeue and reconcile stop before
// anything moves (exit 78). The message names the folder, the owner, what is wrong and the fix.
class UntrustedFolder : public SetupFault {
 public:
  using SetupFault::SetupFault;
};

// What is wrong with the output folder `which` of `work` (`found` not trusted), and how to mend it.
struct Distrust {
  std::string what, fix;
};
Distrust distrustOf(const util::Directory& work, Folder which, const util::TrustedFolder& found);

// The work folder at `workDir` for a command (requeue, reconcile): opened, or a Directory that says why
// it could not be.
util::Directory commandWorkFolder(const std::string& workDir);

// The output folder `which` of the open work folder, when it is trusted; when it cannot be opened (it is
// missing, or no folder), a Directory that says why. Throws UntrustedFolder.
util::Directory openOutputFolder(const util::Directory& work, Folder which);

// The output folder `which` of `work` for a command that moves files (requeue, reconcile): the folder,
// or nothing once the reason it is not to be trusted has been written to `err` (the command then ends
// with kExitConfig).
std::optional<util::Directory> outputFolderForCommand(const util::Directory& work, Folder which, std::ostream& err);

// The regular files of the work folder `workDir`, or of its output folder `which`: none when the folder
// is missing, cannot be read or is not to be trusted. For what lists them (the page, the metrics, the
// errors still pending).
std::vector<util::FolderFile> filesOf(const std::string& workDir, Folder which = Folder::None);

}  // namespace app
