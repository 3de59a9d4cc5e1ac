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

// The kernel handle behind a file this machine opened (OpenFile); null for any other File.
HANDLE FileHandle(const File& file);

}  // namespace platform::win
