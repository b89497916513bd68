// The terminal (a Windows console) the program may write to: whether a stream is one, how wide it is,
// and the standard streams set up so that they carry the program's UTF-8 bytes as they are.
#pragma once

#include <cstddef>

namespace util {

// Once, before anything is written: on Windows the standard streams pass bytes unchanged (no "\r\n" for
// "\n") and the console shows UTF-8; elsewhere nothing to do.
void setUpStandardStreams();

// True when the descriptor (1 or 2) is a terminal or a console.
bool isTerminal(int fd);

// The width of the terminal on descriptor `fd` in columns; 80 when it cannot be told.
std::size_t terminalColumns(int fd);

}  // namespace util
