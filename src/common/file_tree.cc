#include "common/file_tree.h"

#include <string>
#include <vector>

namespace {

using platform::WinError;

// Removes a link itself, the way Windows removes a reparse point: a directory link with
// RemoveDirectory, any other with RemoveFile.
WinError RemoveLink(platform::Machine& machine, const std::string& path, bool to_directory) {
  return to_directory ? machine.RemoveDirectory(path) : machine.RemoveFile(path);
}

// Deletes everything below `dir`, depth first, continuing past failures so that one locked
// file does not keep the rest. Links are removed, never followed: a link planted in the tree
// must not lead the walk to files outside it.
void DeleteEntries(platform::Machine& machine, const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  if (machine.ListDirectory(dir, &entries) != platform::kErrorSuccess) return;
  for (const auto& entry : entries) {
    std::string child = JoinPath(dir, entry.name);
    if (entry.is_link) {
      RemoveLink(machine, child, entry.is_directory);
    } else if (entry.is_directory) {
      DeleteEntries(machine, child);
      machine.RemoveDirectory(child);
    } else {
      machine.RemoveFile(child);
    }
  }
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && joined.back() != '\\') joined += '\\';
  joined += b;
  return joined;
}

WinError RemoveTree(platform::Machine& machine, std::string_view path) {
  uint32_t attributes = machine.GetAttributes(path);
  if (attributes == platform::kInvalidFileAttributes) return platform::kErrorFileNotFound;
  if (attributes & platform::kFileAttributeReparsePoint) {
    return RemoveLink(machine, std::string(path), attributes & platform::kFileAttributeDirectory);
  }
  if (!(attributes & platform::kFileAttributeDirectory)) return machine.RemoveFile(path);

  auto transient = [](WinError error) {
    return error == platform::kErrorDirNotEmpty || error == platform::kErrorAccessDenied;
  };
  WinError error = machine.RemoveDirectory(path);
  if (!transient(error)) return error;
  DeleteEntries(machine, std::string(path));
  for (int attempt = 0; attempt < kRemoveTreeRetries; ++attempt) {
    error = machine.RemoveDirectory(path);
    if (!transient(error)) break;
  }
  return error;
}
