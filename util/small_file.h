// A small file read whole, as a file that someone else may have put in its place is read: in the folder
// that was opened, never through a link, never a FIFO or a device, never more than the caller allows.
#pragma once

#include <cstdint>
#include <string>

#include "util/directory.h"
#include "util/expected.h"

namespace util {

// The content of the regular file `name` of `folder`, at most `maxBytes` of it. Fails as
// Directory::openFile does (ENOENT when there is none, ELOOP for a link, ...), or with EFBIG when the
// file is larger than `maxBytes`.
Expected<std::string> readBoundedFile(const Directory& folder, const std::string& name, std::uint64_t maxBytes);

}  // namespace util
