#pragma once

// The program's arguments as UTF-8, whatever the host hands main(): on Linux argv itself; on
// Windows the wide command line split by the system's own rules (argv there is in the ANSI code
// page and loses every character outside it).

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform
