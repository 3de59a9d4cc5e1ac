#pragma once

// The commands of pelorin-reg, with reg.exe's syntax and output:
//
//   query  KEY [/v NAME | /ve] [/s]
//   add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   delete KEY [/v NAME | /ve | /va] [/f]
//   export KEY FILE [/y]
//
// Options start with "/" or "-" and ignore case. Without /f (add, delete) or /y (export) an
// overwrite or deletion is confirmed by reading a "yes" line from `in`, as reg.exe asks. FILE is a
// Windows-form path on the machine ("C:\x.reg") or else a host path.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace regtool {

// Opens the machine the command works on; nullptr and *error (one line) on failure.
using MachineOpener = std::function<platform::Machine*(std::string* error)>;

// Runs one command (`args` without the program name). The machine is opened only once the
// command line is known to be valid, so usage and syntax errors touch no machine. Results go to
// `out`, "ERROR: ..." lines to `err`. Returns the exit code: 0 on success, 1 on any failure.
int RunRegCommand(const MachineOpener& open_machine, const std::vector<std::string>& args,
                  std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace regtool
