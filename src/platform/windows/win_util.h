#pragma once

// Small helpers shared by the Win32 machine's files. Internal to src/platform/windows/.

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include "platform/undo_windows_macros.h"

#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace platform::win {

// UTF-8 ↔ UTF-16 for the W functions (invalid sequences become U+FFFD).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// GetLastError() as the machine's error type.
inline WinError LastError() { return static_cast<WinError>(::GetLastError()); }

// Closes a kernel handle when it goes out of scope. Both null and INVALID_HANDLE_VALUE mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win

namespace platform {
class File;
}  // namespace platform

namespace platform::win {

// Security attributes for the named kernel objects the product's processes share (segments,
// their mutexes and events, named mutexes): owned by the user of this process and open to that
// user alone, whether the process runs elevated or not (an elevated token would otherwise make
// the Administrators group the owner and the default DACL would differ between the two). Null
// when the user's SID cannot be read; the object then gets the default descriptor.
SECURITY_ATTRIBUTES* UserOnlyAttributes();

// Whether a named kernel object is ours alone: its owner is this process's user and every ACE that
// grants access names that user. An object another user made, or that others may open, is not.
bool OwnedByUserAlone(HANDLE object);

// The kernel handle behind a file this machine opened (OpenFile); null for any other File.
HANDLE FileHandle(const File& file);

}  // namespace platform::win
