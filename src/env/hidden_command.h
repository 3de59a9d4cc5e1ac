#pragma once

// Runs a program of the machine without a window and collects what it writes.

#include <optional>
#include <string>
#include <string_view>

namespace env {

// Runs `command_line` (Windows rules: the first word is the program) and returns everything it
// wrote to its standard output and error, as bytes, after it ended. A bare program name is looked
// up the way Windows finds "wmic": the machine's System32, then the directory of the running
// executable, each as written and with ".exe". The child joins the current machine. There is no
// overall time limit. Empty when the program cannot be found or started.
//
// The machine layer starts programs but does not hand back their output, so this file owns that
// one pipe.
std::string RunHiddenCommand(std::string_view command_line);

// The Windows-form path of a program by the lookup above; nullopt when there is none.
std::optional<std::string> FindMachineProgram(const std::string& program);

}  // namespace env
