/*
 * Windows side of the peer host; no stop requests exist here, so blocking is a no-op and waiting
 * is a plain sleep until the deadline.
 */
#include <windows.h>

#include <filesystem>
#include <thread>

#include "peer_host.h"

namespace peers {

int HostProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::string HostWorkingDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  const std::u8string text = cwd.u8string();
  // The UTF-8 code units are copied byte for byte into a plain string.
  return std::string(text.begin(), text.end());
}

void AppendToHostFile(const std::string& path, const std::string& text) {
  // The path is read as UTF-8, matching how HostWorkingDirectory encodes it.
  const std::filesystem::path host(std::u8string(path.begin(), path.end()));
  // FILE_APPEND_DATA alone: every write lands at the end of the file, whoever else writes.
  HANDLE file = CreateFileW(host.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // An open failure returns silently, as the journal is best effort.
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

void BlockStopRequests() {}

bool WaitForStop(std::chrono::steady_clock::time_point deadline, int*) {
  std::this_thread::sleep_until(deadline);
  // Always false, since no request can arrive; signal_number is left untouched.
  return false;
}

}  // namespace peers
