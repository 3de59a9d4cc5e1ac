/*
 * Gathers log files into one compressed archive and uploads it. MakeDiagnosisNames derives a local
 * archive path and a remote path from a single time stamp. CollectDiagnosis clears leftovers and
 * writes a summary into a staging folder beside the archive. It then copies matching log files
 * from fixed sources into that folder under label prefixes, packs the folder's files with the 7z
 * engine and removes the folder. UploadDiagnosis sends the archive and deletes it, so it must
 * follow CollectDiagnosis with the same archive path.
 */
#include "feedback/diagnosis.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include "archive/seven_zip.h"
#include "common/file_tree.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "env/machine_probe.h"
#include "identity/device_id.h"
#include "net/api_host.h"
#include "net/http_request.h"
#include "platform/current_machine.h"

namespace {

// Used both as the staging folder's name and as the prefix of the local archive's name.
constexpr std::string_view kStagingName = "PelorinDiagnosis";
constexpr std::string_view kSummaryName = "diagnosis.log";
constexpr std::string_view kArchiveTool = "7za.dll";

// Far deeper than any log folder; only a pathological tree reaches it, and that stops the walk
// there rather than the stack.
constexpr int kMaxDepth = 64;
// One-megabyte buffer, so a large log is copied without holding all of it in memory.
constexpr size_t kCopyPiece = 1 << 20;

bool IsLink(uint32_t attributes) {
  // Invalid attributes, meaning the path could not be read, count as neither link, directory nor
  // plain file in all three tests.
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeReparsePoint);
}

bool IsDirectory(uint32_t attributes) {
  // A reparse point that also has the directory bit is a link, not a directory, so walks built on
  // this test do not follow it.
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeDirectory) && !IsLink(attributes);
}

bool IsPlainFile(uint32_t attributes) {
  return attributes != platform::kInvalidFileAttributes &&
         !(attributes & (platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint));
}

// Entries in the order NTFS lists them (names without regard to case), so "first found" does
// not depend on how the host happens to order a directory.
std::vector<platform::DirEntry> SortedEntries(const std::string& dir, platform::WinError* error) {
  std::vector<platform::DirEntry> entries;
  *error = platform::Current().ListDirectory(dir, &entries);
  auto lower = [](std::string s) {
    for (char& c : s) {
      // Only ASCII letters are folded; every other byte compares as it is.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  // Stable, so names that differ only in case keep the order the listing gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const platform::DirEntry& a, const platform::DirEntry& b) {
                     return lower(a.name) < lower(b.name);
                   });
  return entries;
}

// Copies `from` to `to` in bounded pieces. An existing `to` is kept (the first copy of a name
// wins); a copy that fails midway is removed, so no truncated log looks complete.
void CopyNew(const std::string& from, const std::string& to) {
  platform::Machine& machine = platform::Current();
  if (machine.GetAttributes(to) != platform::kInvalidFileAttributes) return;
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> in = machine.OpenFile(from, platform::OpenMode::kRead, &error);
  if (!in) return;
  std::unique_ptr<platform::File> out =
      machine.OpenFile(to, platform::OpenMode::kCreateAlways, &error);
  // An output that cannot be created leaves nothing behind to remove.
  if (!out) return;
  std::vector<char> piece(kCopyPiece);
  uint64_t offset = 0;
  for (;;) {
    size_t read = 0;
    // Reads and writes use the same offset, so the copy matches the source byte for byte.
    if (in->ReadAt(offset, piece.data(), piece.size(), &read) != platform::kErrorSuccess) break;
    // End of the source: the only exit that keeps the copy.
    if (read == 0) return;
    if (out->WriteAt(offset, piece.data(), read) != platform::kErrorSuccess) break;
    offset += read;
  }
  // Reached only after a failed read or write; the handle is closed before the partial file is
  // removed.
  out.reset();
  machine.RemoveFile(to);
}

// Copies diagnosis files from the sources into one flat staging folder; each staged name is the
// source's label followed by the file's name, so "[pbox]" and "run.log" give "[pbox]run.log".
class Stager {
 public:
  explicit Stager(std::string staging) : staging_(std::move(staging)) {}

  void OfferFile(const std::string& path, std::string_view name, const std::string& label) {
    // Files whose names fail IsDiagnosisFileName are ignored, whichever source offers them.
    if (!IsDiagnosisFileName(name)) return;
    CopyNew(path, JoinPath(staging_, label + std::string(name)));
  }

  // Every file below `dir`, depth first in listing order. A folder that cannot be listed is
  // skipped and the walk goes on with the rest: what was staged is still worth sending.
  void OfferTree(const std::string& dir, const std::string& label, int depth = 0) {
    // Depth starts at 0 for `dir` itself, so folders up to 64 levels below it are still walked.
    if (depth > kMaxDepth) return;
    platform::WinError error = platform::kErrorSuccess;
    for (const platform::DirEntry& entry : SortedEntries(dir, &error)) {
      if (entry.is_link) continue;  // what a link points at belongs to someone else
      const std::string path = JoinPath(dir, entry.name);
      if (entry.is_directory) {
        OfferTree(path, label, depth + 1);
      } else {
        OfferFile(path, entry.name, label);
      }
    }
  }

  void DirectorySource(const std::string& dir, const std::string& label) {
    if (IsDirectory(platform::Current().GetAttributes(dir))) OfferTree(dir, label);
  }

  void FileSource(const std::string& path, const std::string& label) {
    if (!IsPlainFile(platform::Current().GetAttributes(path))) return;
    const size_t slash = path.find_last_of('\\');
    // Only the part after the last backslash names the staged copy; a path without a backslash is
    // used whole.
    OfferFile(path, slash == std::string::npos ? path : path.substr(slash + 1), label);
  }

  // Every directory D at any depth below `root` with a child "logs": D\logs, labelled with D's
  // name, in the order of a depth-first walk.
  void SetupSources(const std::string& root, int depth = 0) {
    if (depth > kMaxDepth) return;
    platform::WinError error = platform::kErrorSuccess;
    for (const platform::DirEntry& entry : SortedEntries(root, &error)) {
      if (entry.is_link || !entry.is_directory) continue;
      const std::string dir = JoinPath(root, entry.name);
      // Every subfolder is tried as D, so root\A\B\logs is staged under "[setup-B]" and
      // root\A\logs under "[setup-A]"; DirectorySource skips a logs folder that is missing.
      DirectorySource(JoinPath(dir, "logs"), fmt::format("[setup-{}]", entry.name));
      // The walk also descends into each folder it has just offered, including the logs folders
      // themselves.
      SetupSources(dir, depth + 1);
    }
  }

 private:
  std::string staging_;
};

std::string LocalDate(uint64_t stamp) {
  // The stamp counts 100-nanosecond ticks, so dividing by ten million gives seconds since the
  // epoch.
  const std::time_t seconds = static_cast<std::time_t>(stamp / 10'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  const size_t size = std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  // strftime returns 0 when formatting fails, which yields an empty date.
  return std::string(text, size);
}

std::string ArchiveToolPath() {
  ProductPaths& paths = ProductPaths::Instance();
  const std::string installed = JoinPath(paths.ComponentVersionDir(1), kArchiveTool);
  if (IsPlainFile(platform::Current().GetAttributes(installed))) return installed;
  // The fallback path is not checked here; Pack tests whichever path it gets and gives up when
  // that path does not exist.
  return JoinPath(paths.TempDir(TempKind::kInstallResources), kArchiveTool);
}

void Pack(const std::string& staging, const std::string& archive_path) {
  platform::Machine& machine = platform::Current();
  const std::string tool = ArchiveToolPath();
  if (machine.GetAttributes(tool) == platform::kInvalidFileAttributes) return;
  archive::Error error;
  std::unique_ptr<archive::SevenZip> engine = archive::SevenZip::Load(tool, &error);
  if (!engine) return;
  std::vector<archive::SourceFile> files;
  platform::WinError list_error = platform::kErrorSuccess;
  // Only the top-level plain files of the staging folder go in, each under its own name.
  for (const platform::DirEntry& entry : SortedEntries(staging, &list_error)) {
    if (entry.is_directory || entry.is_link) continue;
    files.push_back({JoinPath(staging, entry.name), entry.name});
  }
  engine->Create(archive_path, files, nullptr, &error);
}

// Named as the log line's function.
void Upload(const std::string& url, const std::string& archive_path) {
  const net::HttpResult result = net::HttpUploadFile(url, archive_path);
  // A status above 399 or any nonzero transport error counts as failure; it is only logged, and
  // the caller goes on the same way.
  if (result.http_code > 399 || result.error_code != 0) {
    LOG("upload diagnosis fail, error code [{}], http code [{}]", result.error_code,
        result.http_code);
  }
}

}  // namespace

bool IsDiagnosisFileName(std::string_view name) {
  // The tests are case-sensitive: "run.log" and "tombstone_01" pass, but "RUN.LOG" does not.
  return name.ends_with(".log") || name.ends_with(".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone");
}

uint64_t DiagnosisStamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Ticks of 100 ns since the system clock's epoch; 1.5 seconds is 15,000,000 ticks.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

DiagnosisNames MakeDiagnosisNames(uint64_t stamp) {
  DiagnosisNames names;
  names.stamp = stamp;
  // One stamp feeds both names, so the remote and local archives match; the slashes in the date
  // split the remote path into year, month and day folders.
  names.remote_path = fmt::format("pelorin/diagnosis/{}/{}/{}.7z", LocalDate(stamp),
                                  identity::DeviceIdentifier(), stamp);
  names.archive_path = JoinPath(ProductPaths::Instance().TempDir(TempKind::kRoot),
                                fmt::format("{}-{}.7z", kStagingName, stamp));
  return names;
}

std::string DiagnosisStagingDir(std::string_view archive_path) {
  const size_t slash = archive_path.find_last_of('\\');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : archive_path.substr(0, slash);
  // The staging folder sits beside the archive: for an archive in folder T, it is T joined with
  // kStagingName.
  return JoinPath(dir, kStagingName);
}

std::string DiagnosisSummary() {
  ProductPaths& paths = ProductPaths::Instance();
  std::vector<std::string> listed;
  platform::Current().QueryDisplayAdapters(&listed);
  // The set drops duplicate adapter names and lists the rest in sorted order.
  const std::set<std::string> adapters(listed.begin(), listed.end());

  std::string text;
  auto line = [&text](std::string_view content) {
    text += content;
    text += "\r\n";
  };
  line("CPU: " + env::GetCpuVendor().brand);
  line("windows version: " + env::GetNtVersion());
  line("GPU: ");
  for (const std::string& adapter : adapters) line(adapter);
  line("MainVersion: " + paths.MainVersion());
  line("PelorinVersion: " + paths.Version(1));
  line("ImageVersion: " + paths.Version(3));
  line("PboxVersion: " + paths.Version(2));
  line("GUID: " + identity::DeviceIdentifier());
  line(fmt::format("ChannelId: {}", paths.ChannelId()));
  return text;
}

void CollectDiagnosis(const std::string& archive_path) {
  platform::Machine& machine = platform::Current();
  ProductPaths& paths = ProductPaths::Instance();
  // Leftovers of an earlier run are removed first; otherwise CopyNew would keep their old copies
  // and skip the fresh logs.
  if (machine.GetAttributes(archive_path) != platform::kInvalidFileAttributes) {
    RemoveTree(machine, archive_path);
  }
  const std::string staging = DiagnosisStagingDir(archive_path);
  if (machine.GetAttributes(staging) != platform::kInvalidFileAttributes) {
    RemoveTree(machine, staging);
  }
  // Without a staging folder nothing is staged or packed, and the old archive is already gone, so
  // UploadDiagnosis later finds no archive and returns.
  if (machine.CreateDirectories(staging) != platform::kErrorSuccess) return;
  machine.WriteFile(JoinPath(staging, kSummaryName), DiagnosisSummary());

  Stager stager(staging);
  const std::string data = paths.DataPath();
  const std::string temp_root = paths.TempDir(TempKind::kRoot);
  const std::string temp =
      machine.KnownFolderPath(platform::KnownFolder::kTemp).value_or(std::string());

  const std::string components = JoinPath(data, "Component");
  if (IsDirectory(machine.GetAttributes(components))) stager.SetupSources(components);

  static const std::regex kVersionName(R"(\d+(\.\d+){3})");
  const std::string app_dir = paths.ComponentDir(1);
  platform::WinError error = platform::kErrorSuccess;
  if (IsDirectory(machine.GetAttributes(app_dir))) {
    for (const platform::DirEntry& entry : SortedEntries(app_dir, &error)) {
      if (entry.is_link || !entry.is_directory) continue;
      if (!std::regex_match(entry.name, kVersionName)) continue;
      stager.DirectorySource(JoinPath(JoinPath(app_dir, entry.name), "logs"),
                             fmt::format("[pelorin-{}]", entry.name));
    }
  }
  stager.DirectorySource(JoinPath(paths.ComponentVersionDir(2), "logs"), "[pbox]");
  stager.DirectorySource(JoinPath(paths.ComponentVersionDir(3), "logs"), "[image]");
  stager.DirectorySource(JoinPath(paths.AppDir(), "logs"), "[android]");
  stager.FileSource(JoinPath(temp_root, "uninstall.log"), "[temp-uninstall]");
  stager.FileSource(JoinPath(temp_root, "launcher.log"), "[temp-launcher]");
  stager.FileSource(JoinPath(temp_root, "pelorin_install.log"), "[temp-install]");
  stager.FileSource(JoinPath(temp_root, "PelorinStore_dxdiag.log"), "[temp-dxdiag]");
  // Sources under the system temp folder are skipped when that folder's path cannot be read.
  if (!temp.empty()) stager.DirectorySource(JoinPath(temp, "AndroidEmulator"), "[render]");
  stager.DirectorySource(JoinPath(JoinPath(data, "plexa_data"), "log"), "[plexa]");
  if (!temp.empty()) stager.DirectorySource(JoinPath(temp, "cg_sdk"), "[cloud_sdk]");

  Pack(staging, archive_path);
  // The staging folder is removed whether or not packing worked; only the archive is left for
  // UploadDiagnosis.
  RemoveTree(machine, staging);
}

void UploadDiagnosis(const std::string& remote_path, const std::string& archive_path) {
  platform::Machine& machine = platform::Current();
  // No archive, as after a failed collection, means nothing is sent.
  if (machine.GetAttributes(archive_path) == platform::kInvalidFileAttributes) return;
  const std::string url = net::ApiUrl("/upload/callback_log?remote_path=" + remote_path,
                                      ProductPaths::Instance().IsApiDebugMode());
  Upload(url, archive_path);
  // The archive is deleted after the attempt, whether the upload succeeded or not.
  RemoveTree(machine, archive_path);
}
