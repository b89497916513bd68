// sendfile() on MinGW: never applies (ENOSYS), so that the caller reads and writes (util/windows/posix/posix.h).
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
ssize_t sendfile(int out, int in, off_t* offset, size_t count);
#ifdef __cplusplus
}
#endif
