#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"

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

// A module name as LoadLibraryW takes it: no directory and no drive.
bool IsBareName(std::string_view path) {
  return !path.empty() && path.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

namespace host {

std::unique_ptr<Library> OpenLibrary(const std::string& path_or_name, WinError missing,
                                     WinError* error, std::string* detail) {
  std::lock_guard<std::mutex> lock(LoaderMutex());
  void* handle = ::dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    if (error) *error = path_or_name.find('/') == std::string::npos ? missing : kErrorBadExeFormat;
    if (detail) *detail = text ? text : "the library could not be loaded";
    return nullptr;
  }
  if (error) *error = kErrorSuccess;
  return std::make_unique<HostLibrary>(handle);
}

}  // namespace host

std::unique_ptr<Library> HostMachine::LoadLibrary(std::string_view path, WinError* error,
                                                  std::string* detail) {
  auto fail = [&](WinError code, std::string text) -> std::unique_ptr<Library> {
    if (error) *error = code;
    if (detail) *detail = std::move(text);
    return nullptr;
  };
  // The libraries the product links against are the host's (Debian's), found along the dynamic
  // loader's path as Windows finds a bare name among the system's DLLs.
  if (IsBareName(path))
    return host::OpenLibrary(std::string(path), kErrorModNotFound, error, detail);
  Resolved r;
  if (WinError e = Resolve(path, false, &r)) return fail(e, "path has no host form");
  struct stat st;
  if (::stat(r.host.c_str(), &st) != 0) return fail(kErrorFileNotFound, "no such file");
  if (S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied, "is a directory");
  return host::OpenLibrary(r.host, kErrorBadExeFormat, error, detail);
}

}  // namespace platform
