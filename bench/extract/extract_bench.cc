// pelorin-extract-bench ENGINE ARCHIVE DIRECTORY: extracts ARCHIVE into DIRECTORY through the 7z
// layer with the engine library ENGINE, in the machine that PELORIN_MACHINE names. Arguments are
// host paths (the machine's Z: drive reaches them), so the same files serve `7z x` side by side.
// Prints nothing on success; on failure the layer's code and message, exit code 1.

#include <cstdio>
#include <string>

#include "archive/seven_zip.h"
#include "platform/current_machine.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ENGINE ARCHIVE DIRECTORY\n", argv[0]);
    return 2;
  }
  std::string text;
  if (!platform::OpenCurrentFromEnvironment(&text)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  platform::Machine& machine = platform::Current();
  archive::Error error;
  std::unique_ptr<archive::SevenZip> seven_zip =
      archive::SevenZip::Load(machine.ToWindowsPath(argv[1]), &error);
  if (seven_zip == nullptr ||
      !seven_zip->Extract(machine.ToWindowsPath(argv[2]), machine.ToWindowsPath(argv[3]), nullptr,
                          &error)) {
    std::fprintf(stderr, "error %lld: %s\n", static_cast<long long>(error.code),
                 error.message.c_str());
    return 1;
  }
  return 0;
}
