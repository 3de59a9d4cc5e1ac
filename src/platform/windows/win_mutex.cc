// Named mutexes are kernel mutexes: they exist while a handle is open, and a holder that dies
// closes its handles with it, so nothing stale is ever left behind. A new one is open to this
// user alone, so the elevated and the plain processes of one user meet on it and nobody else does.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include "platform/windows/win_machine.h"

namespace platform {
namespace {

class WinMutexHandle : public MutexHandle {
 public:
  WinMutexHandle(win::Handle handle, bool owned) : handle_(std::move(handle)), owned_(owned) {}
  ~WinMutexHandle() override { Release(); }
  void Release() override {
    if (owned_) ReleaseMutex(handle_.get());
    owned_ = false;
  }

 private:
  win::Handle handle_;
  bool owned_;
};

}  // namespace

WinError WinMachine::OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) {
  win::Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, win::Wide(name).c_str()));
  if (!mutex.valid()) return win::LastError();
  *handle = std::make_unique<WinMutexHandle>(std::move(mutex), false);
  return kErrorSuccess;
}

WinError WinMachine::CreateMutex(std::string_view name, bool initial_owner,
                                 std::unique_ptr<MutexHandle>* handle, bool* already_exists) {
  win::Handle mutex(CreateMutexW(win::UserOnlyAttributes(), initial_owner ? TRUE : FALSE,
                                  win::Wide(name).c_str()));
  if (!mutex.valid()) return win::LastError();
  // With ERROR_ALREADY_EXISTS the initial ownership was not granted.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (already_exists != nullptr) *already_exists = existed;
  *handle = std::make_unique<WinMutexHandle>(std::move(mutex), initial_owner && !existed);
  return kErrorSuccess;
}

}  // namespace platform
