#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <shellapi.h>

#include "platform/arguments.h"

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace platform
