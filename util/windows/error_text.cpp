// The Windows C library's strerror knows the errnos of old C (up to EILSEQ); the ones MinGW-w64 adds from
// POSIX, which util/ gives back for what Windows said, are told here in the words of the GNU C library.
#include <cerrno>
#include <cstring>

#include "util/expected.h"

namespace util {

std::string errorText(int errnum) {
  switch (errnum) {
    case ELOOP: return "Too many levels of symbolic links";
    case EOVERFLOW: return "Value too large for defined data type";
    case ENOTSUP:
    case EOPNOTSUPP: return "Operation not supported";
    case ETIMEDOUT: return "Connection timed out";
    case ECANCELED: return "Operation canceled";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: return std::strerror(errnum);
  }
}

}  // namespace util
