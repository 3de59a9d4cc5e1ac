#pragma once

// How a program starts: its arguments, its console, where its libraries come from.
//
// The program's arguments as UTF-8, whatever the host hands main(): on Linux argv itself; on
// Windows the wide command line split by the system's own rules (argv there is in the ANSI code
// page and loses every character outside it).

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv);

// Gives the program the console it was started from, for --help and the terminal summary. The
// Windows installer is a GUI program, so Windows starts it without a console; when its parent has
// one (a command prompt) it attaches to it, and the standard streams the parent did not redirect
// write there. Streams already redirected to a file or a pipe are kept. Does nothing on Linux,
// where the streams are the terminal's already. Call first thing in main().
void AttachParentConsole();

// Makes the system folder the only place the process loads system libraries from by name, the
// ones its image imports on first use included. An installer runs elevated from a Downloads
// folder where anyone's file may lie: a DLL there named like a system library must never load.
// Does nothing on Linux. Call first thing in main(), before any such library is used.
void RestrictLibrarySearch();

}  // namespace platform
