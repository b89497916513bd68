// This host and this process as others are told of them (the database's run lock names its holder).
#pragma once

#include <cstdint>
#include <string>

namespace util {

// The host's name ("" when it cannot be told).
std::string hostName();

// This process's number.
std::uint64_t processId();

}  // namespace util
