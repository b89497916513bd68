#include "util/system_paths.h"

namespace util {

std::string defaultConfigFile() { return "/etc/importmivo/importmivo.conf"; }

}  // namespace util
