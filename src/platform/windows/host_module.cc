/*
 * Rewrites a 64-bit PE module file on disk so that its import of kHostExecutableImport names the
 * running executable's file instead. BindModuleToExecutable reads the whole file into memory and
 * checks the DOS header, the NT headers and the section table, each against the file's size before
 * use. It then walks the import descriptors, mapping every RVA to a file offset through
 * RvaToOffset, and overwrites each matching import name in place. The whole image is then written
 * back over the file. Every failure returns false with a short reason through Fail, and the file
 * is left as it was.
 */
#include "platform/host_module.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/win_util.h"  // first: windows.h before any system header

namespace platform {

namespace {

// Far above any module the product carries (the window kit is some tens of megabytes).
constexpr DWORD kMaxModuleSize = 512u << 20;

// Stores the reason only when the caller asked for one, and always returns false so failures read
// as "return Fail(...)".
bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// The file offset of `rva`, through the section that holds it; `size` bytes from there must lie
// inside both the section's raw data and the file.
bool RvaToOffset(const std::vector<char>& image, const IMAGE_SECTION_HEADER* sections,
                 unsigned count, DWORD rva, size_t size, size_t* offset) {
  for (unsigned i = 0; i < count; ++i) {
    const IMAGE_SECTION_HEADER& s = sections[i];
    // Only RVAs inside a section's raw data are accepted. For example, with VirtualAddress 0x2000,
    // SizeOfRawData 0x400 and PointerToRawData 0x600, rva 0x2100 gives offset 0x700.
    if (rva < s.VirtualAddress || rva - s.VirtualAddress >= s.SizeOfRawData) continue;
    size_t at = size_t{s.PointerToRawData} + (rva - s.VirtualAddress);
    // Each check compares against a remaining size instead of adding, so a huge rva or size cannot
    // wrap around.
    if (size > s.SizeOfRawData - (rva - s.VirtualAddress) || at > image.size() ||
        size > image.size() - at) {
      return false;
    }
    *offset = at;
    return true;
  }
  // No section holds the RVA, as with one that falls only in a section's zero-filled virtual tail.
  return false;
}

}  // namespace

bool BindModuleToExecutable(std::string_view path, std::string* error) {
  const std::wstring wide_path = win::Wide(path);
  std::vector<char> image;
  {
    win::Handle file(::CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
      return Fail(error, "cannot open it (error " + std::to_string(::GetLastError()) + ")");
    LARGE_INTEGER size{};
    // 512u << 20 is 536870912 bytes, which also keeps the size inside the DWORD that ReadFile
    // takes.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxModuleSize) {
      return Fail(error, "its size cannot be read or is too large");
    }
    image.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file skips the read and is then rejected by the DOS header size check below.
    if (!image.empty() &&
        (!::ReadFile(file.get(), image.data(), static_cast<DWORD>(image.size()), &read, nullptr) ||
         read != image.size())) {
      return Fail(error, "cannot read it");
    }
  }

  // The headers, each checked to lie inside the file before it is read.
  if (image.size() < sizeof(IMAGE_DOS_HEADER)) return Fail(error, "not a module");
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, image.data(), sizeof dos);
  // A negative e_lfanew, or one that leaves no room for the whole NT headers, is not treated as a
  // module.
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      image.size() < size_t(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64)) {
    return Fail(error, "not a module");
  }
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
    return Fail(error, "not a 64-bit module");
  }
  // The section table starts after the optional header's declared size, which may differ from
  // sizeof of the structure.
  const size_t sections_at = size_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                             nt.FileHeader.SizeOfOptionalHeader;
  const unsigned section_count = nt.FileHeader.NumberOfSections;
  if (sections_at + size_t{section_count} * sizeof(IMAGE_SECTION_HEADER) > image.size()) {
    return Fail(error, "its section table is cut short");
  }
  std::vector<IMAGE_SECTION_HEADER> sections(section_count);
  std::memcpy(sections.data(), image.data() + sections_at,
              sections.size() * sizeof(IMAGE_SECTION_HEADER));

  // The executable's file name, as the loader will compare it (ANSI, case-insensitively).
  wchar_t module_path[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameW(nullptr, module_path, std::size(module_path));
  // A length that fills the buffer means the path was truncated.
  if (length == 0 || length >= std::size(module_path)) {
    return Fail(error, "the executable's path cannot be read");
  }
  std::wstring_view full(module_path, length);
  // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
  // the base name.
  std::wstring_view base = full.substr(full.find_last_of(L"\\/") + 1);
  BOOL lossy = FALSE;
  int ansi_length =
      ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, base.data(),
                            static_cast<int>(base.size()), nullptr, 0, nullptr, &lossy);
  std::string name(static_cast<size_t>(std::max(ansi_length, 0)), '\0');
  if (ansi_length > 0) {
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, base.data(), static_cast<int>(base.size()),
                          name.data(), ansi_length, nullptr, &lossy);
  }
  // Because of WC_NO_BEST_FIT_CHARS, lossy is set when any character had no exact ANSI form, and
  // such a name could never match what the loader compares.
  if (ansi_length <= 0 || lossy) {
    return Fail(error, "the executable's file name has no ANSI form");
  }
  constexpr size_t placeholder_size = sizeof(kHostExecutableImport);  // with its NUL
  // The name must leave room for a NUL: with a placeholder of N bytes including its NUL, the name
  // may have at most N - 1 characters.
  if (name.size() >= placeholder_size) {
    return Fail(error, "the executable's file name is longer than the module's import");
  }

  const IMAGE_DATA_DIRECTORY imports =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  size_t at = 0;
  bool bound = false;
  // Ends at the all-zero descriptor whose Name is 0. A descriptor that cannot be mapped fails the
  // whole bind, and every matching descriptor is rewritten, not just the first.
  for (DWORD rva = imports.VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    if (!RvaToOffset(image, sections.data(), section_count, rva, sizeof(IMAGE_IMPORT_DESCRIPTOR),
                     &at)) {
      return Fail(error, "its import table is damaged");
    }
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, image.data() + at, sizeof descriptor);
    if (descriptor.Name == 0) break;
    size_t name_at = 0;
    // The comparison covers the placeholder's NUL too, so a longer name that merely begins with it
    // does not match.
    if (!RvaToOffset(image, sections.data(), section_count, descriptor.Name, placeholder_size,
                     &name_at) ||
        std::memcmp(image.data() + name_at, kHostExecutableImport, placeholder_size) != 0) {
      continue;
    }
    // Zeroing first leaves every byte after the new name NUL, with the name's own terminator among
    // them.
    std::memset(image.data() + name_at, 0, placeholder_size);
    std::memcpy(image.data() + name_at, name.data(), name.size());
    bound = true;
  }
  if (!bound) return Fail(error, "it imports nothing from the executable");

  // A second open for writing with no sharing. The image keeps its length, so writing from offset
  // 0 replaces the content without resizing the file.
  win::Handle file(::CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file.valid() ||
      !::WriteFile(file.get(), image.data(), static_cast<DWORD>(image.size()), &written, nullptr) ||
      written != image.size()) {
    return Fail(error, "cannot write it (error " + std::to_string(::GetLastError()) + ")");
  }
  return true;
}

}  // namespace platform
