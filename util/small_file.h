// A small file read whole, as a file that someone else may have put in its place is read: never through a
// link, never a FIFO or a device, never more than the caller allows.
#pragma once

#include <cstdint>
#include <string>

#include "util/expected.h"

namespace util {

// The content of the regular file at `path`, at most `maxBytes` of it. Fails with the errno ENOENT when
// there is no such file, ELOOP when `path` names a link, EINVAL when it names anything but a
// regular file, EFBIG when the file is larger than `maxBytes`, or the system's reason.
Expected<std::string> readBoundedFile(const std::string& path, std::uint64_t maxBytes);

}  // namespace util
