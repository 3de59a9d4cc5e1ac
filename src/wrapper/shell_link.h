#pragma once

// Windows shell-link (.lnk) files, written byte for byte in the public shell-link format: the
// header, the link information (volume and local base path, in the ANSI code page and in UTF-16),
// the Unicode string data (description, relative path, working directory, arguments, icon
// location) and the terminal extra-data block. No item-id list is written: Windows resolves a
// link from its link information alone, and the item ids are the shell's private encoding.
//
// Pure functions: no I/O, any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace shell_link {

inline constexpr uint32_t kDriveFixed = 3;  // GetDriveTypeW's DRIVE_FIXED
inline constexpr uint32_t kShowNormal = 1;  // SW_SHOWNORMAL

// What one link holds. Text is UTF-8; empty strings are left out of the file.
struct ShellLink {
  std::string target;  // absolute Windows-form path with a drive letter ("C:\dir\app.exe")
  std::string description;
  std::string relative_path;  // from the link's folder to the target (RelativePath)
  std::string working_directory;
  std::string arguments;
  std::string icon_location;
  int32_t icon_index = 0;
  uint32_t target_attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE, what a plain file carries
  uint32_t target_size = 0;           // low 32 bits of the target's size
  uint32_t drive_type = kDriveFixed;
  uint32_t drive_serial = 0;
  std::string volume_label;
  uint32_t show_command = kShowNormal;
};

// The file's bytes. False with *error set, and *bytes untouched, when the target is not an
// absolute drive-letter path or a string does not fit the format (more than 65535 UTF-16 units).
// `ansi_code_page` is the machine's ANSI code page, used for the ANSI copies of the paths;
// characters it cannot hold become "?" there, the UTF-16 copies keep them.
bool Encode(const ShellLink& link, uint32_t ansi_code_page, std::string* bytes, std::string* error);

// The relative path Windows stores for a link in `link_folder` to `target` (both absolute
// Windows-form paths): ".\name" beside it, "..\..\dir\name" elsewhere on the drive; empty when
// they lie on different drives. Names compare without regard to case.
std::string RelativePath(std::string_view link_folder, std::string_view target);

}  // namespace shell_link
