#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/linux/host_machine.h"

namespace platform {
namespace {

class HostLibrary : public Library {
 public:
  explicit HostLibrary(void* handle) : handle_(handle) {}
  ~HostLibrary() override { ::dlclose(handle_); }
  void* Symbol(std::string_view name) const override {
    return ::dlsym(handle_, std::string(name).c_str());
  }

 private:
  void* const handle_;
};

// dlerror's text is per thread but the loader's state is not; one lock keeps the text we read
// the one our own call left.
std::mutex& LoaderMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_ptr<Library> HostMachine::LoadLibrary(std::string_view path, WinError* error,
                                                  std::string* detail) {
  auto fail = [&](WinError code, std::string text) -> std::unique_ptr<Library> {
    if (error) *error = code;
    if (detail) *detail = std::move(text);
    return nullptr;
  };
  Resolved r;
  if (WinError e = Resolve(path, false, &r)) return fail(e, "path has no host form");
  struct stat st;
  if (::stat(r.host.c_str(), &st) != 0) return fail(kErrorFileNotFound, "no such file");
  if (S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied, "is a directory");
  std::lock_guard<std::mutex> lock(LoaderMutex());
  void* handle = ::dlopen(r.host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return fail(kErrorBadExeFormat, text ? text : "the library could not be loaded");
  }
  if (error) *error = kErrorSuccess;
  return std::make_unique<HostLibrary>(handle);
}

}  // namespace platform
