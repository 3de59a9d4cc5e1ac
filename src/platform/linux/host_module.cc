#include "platform/host_module.h"

namespace platform {

// The dynamic linker binds the module's undefined symbols to the executable's exported ones.
bool BindModuleToExecutable(std::string_view, std::string*) { return true; }

}  // namespace platform
