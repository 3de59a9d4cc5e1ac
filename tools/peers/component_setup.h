#pragma once

// The work of the Setup.exe stand-in: read the setup.json that the component's archive carries,
// register the component's version, and place its files in the product directories.
//
// setup.json:
//   {"type": 1,                 component type code (0..7), required
//    "version": "2.1.0.5",      written as "Version" under the component's key, required
//    "register": true,          false skips the registry write
//    "exit_code": 0,            non-zero: do nothing and exit with it
//    "sleep_ms": 0,             wait before working (a slow setup)
//    "files": [{"to": "{version_dir}\\PelorinStore.exe", "from": "PelorinStore.exe"},
//              {"to": "{data_dir}\\notes.txt", "text": "..."}]}
// "to" starts with one of {install_dir}, {data_dir}, {app_dir}, {component_dir}, {version_dir}
// (ComponentVersionDir of the type, read after the version was registered) or {setup_dir};
// "from" is relative to the setup's own directory. Neither may climb out with "..": the
// component's files land only where the product keeps its files.

#include <nlohmann/json.hpp>
#include <string>

#include "common/product_paths.h"
#include "platform/machine.h"

namespace peers {

struct SetupOutcome {
  int exit_code = 0;                                 // the Windows-style code the process ends with
  nlohmann::json record = nlohmann::json::object();  // what was done, for the journal
  std::string error;                                 // why it failed, empty on success
};

// `setup_dir` is the Windows-form directory holding Setup.exe and setup.json.
SetupOutcome RunComponentSetup(platform::Machine& machine, const ProductPaths& paths,
                               const std::string& setup_dir);

}  // namespace peers
