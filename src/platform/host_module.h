#pragma once

// Modules built against the running executable: they call functions the executable exports
// (src/wrapper/window_kit.h), so the configuration, log and machine exist once in the process.
//
// On Linux the dynamic linker resolves such a module's undefined symbols against the executable by
// itself. A Windows module names the module of each import instead, and the loader matches that
// name against the modules already loaded, the executable by its file name; copies of the
// installer are renamed when they are handed out. Such a module is therefore built naming a
// placeholder (kHostExecutableImport) and rewritten to the running executable's file name
// before it is loaded.

#include <string>
#include <string_view>

namespace platform {

// The module name a module built against the executable imports from, on Windows: long enough
// that any executable's file name fits in its place. The build makes the import library under
// this name (PELORIN_HOST_EXECUTABLE_IMPORT, src/boot/CMakeLists.txt).
#ifdef PELORIN_HOST_EXECUTABLE_IMPORT
inline constexpr char kHostExecutableImport[] = PELORIN_HOST_EXECUTABLE_IMPORT;
#endif

// Makes the module file at `path` (Windows form), not yet loaded, import from the running
// executable: on Windows its import of kHostExecutableImport is rewritten to the executable's file
// name; on Linux nothing changes. False, with *error holding one line, when the file cannot be
// read or written, is not a 64-bit module, has no such import, or the executable's name is longer
// than the placeholder or not representable in the import table's ANSI text.
bool BindModuleToExecutable(std::string_view path, std::string* error);

}  // namespace platform
