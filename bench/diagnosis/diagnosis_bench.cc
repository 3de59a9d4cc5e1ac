// Collects and uploads one diagnosis package in the machine PELORIN_MACHINE names, to the access
// host PELORIN_API_HOST names, as the feedback action does; prints the remote path. The machine
// must hold the archive tool (TempDir(2)\7za.dll) and the logs to gather.

#include <cstdio>
#include <string>

#include "common/logger.h"
#include "common/product_paths.h"
#include "feedback/diagnosis.h"
#include "platform/current_machine.h"

int main() {
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Logger::Instance().Start("pelorin_install");
  ProductPaths::Instance().Init("Pelorin");
  const DiagnosisNames names = MakeDiagnosisNames(DiagnosisStamp());
  CollectDiagnosis(names.archive_path);
  UploadDiagnosis(names.remote_path, names.archive_path);
  Logger::Instance().Stop();
  std::printf("%s\n", names.remote_path.c_str());
  return 0;
}
