#pragma once

// Diagnosis packages for support: the logs of the product, its components and the installer plus
// a short machine summary, packed flat into one 7z archive, uploaded under a remote path that
// support staff can find again, and deleted.
//
// One package lives for one user action: CollectDiagnosis creates the staging folder, fills it,
// packs it into the archive and removes it; UploadDiagnosis sends the archive and removes it.
// Both run on the caller's thread, block until done and report nothing: support gets whatever
// could be gathered. Paths are Windows-form on the current machine; ProductPaths and
// GlobalConfig must be initialised.

#include <cstdint>
#include <string>
#include <string_view>

// The names of one package, all derived from one time stamp.
struct DiagnosisNames {
  // 100-nanosecond units since 1970-01-01 UTC.
  uint64_t stamp = 0;
  // "pelorin/diagnosis/<local %Y/%m/%d of stamp>/<device identifier>/<stamp>.7z"
  std::string remote_path;
  // TempDir(kRoot)\PelorinDiagnosis-<stamp>.7z
  std::string archive_path;
};

// The system clock now, in the units of DiagnosisNames::stamp.
uint64_t DiagnosisStamp();
DiagnosisNames MakeDiagnosisNames(uint64_t stamp);

// The staging folder beside `archive_path`: its directory joined with "PelorinDiagnosis".
std::string DiagnosisStagingDir(std::string_view archive_path);

// Builds the archive at `archive_path` (an earlier file or folder of that name is removed first).
// Missing sources, unreadable files, failed copies and packing errors are skipped silently; when
// packing fails there is no archive. Symbolic links inside the sources are never followed, and a
// source that is itself a link is skipped. Files are copied in bounded pieces, so memory does not
// grow with the size of the logs.
void CollectDiagnosis(const std::string& archive_path);

// Uploads the archive (when it exists) as one multipart POST to the back-end's log-upload
// endpoint under `remote_path` (the test host when the API debug mode is on), logs a failed
// upload, and deletes the archive in every case. The archive is streamed from disk.
void UploadDiagnosis(const std::string& remote_path, const std::string& archive_path);

// --- exposed for tests -------------------------------------------------------------------------

// The text of "diagnosis.log": CR LF lines with the processor, the Windows version, each display
// adapter once in byte order, the component versions, the device identifier and the channel.
std::string DiagnosisSummary();

// Whether a log source's file is taken: the name ends with ".log" or ".xlog", or begins with
// "logcatd" or "tombstone" (byte-exact, case matters).
bool IsDiagnosisFileName(std::string_view name);
