#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>

#include "common/file_tree.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "platform/current_machine.h"
#include "platform/host_module.h"
#include "platform/win_error.h"
#include "sys/utils.h"
#include "wrapper/window_kit.h"

namespace {

// The loaded module and its kit, for the rest of the process: the toolkit inside cannot be
// unloaded once it has run, and the front-ends it created live in its code. Main thread only.
platform::Library* kit_library = nullptr;
WindowKit* kit = nullptr;

std::string ErrorText(platform::WinError error) { return fmt::format("error {}", error); }

}  // namespace

WindowKit* LoadWindowKit(std::string* error) {
  if (kit != nullptr) return kit;
  auto fail = [&](std::string text) -> WindowKit* {
    LOG("window kit not loaded: {}", text);
    if (error) *error = std::move(text);
    return nullptr;
  };
  platform::Machine& machine = platform::Current();
  std::optional<std::string_view> image =
      machine.FindResource(kWindowKitResourceType, kWindowKitResourceId);
  if (!image || image->empty()) return fail("the installer carries no window kit");

  // Written under a name of this process and renamed into place: another installer of this
  // machine may have the module loaded, and its mapping must never see the file change.
  const std::string dir = ProductPaths::Instance().TempDir(TempKind::kInstallResources);
  const std::string target = JoinPath(dir, kWindowKitName);
  const std::string temporary = fmt::format("{}.{}.tmp", target, machine.CurrentProcessId());
  if (uint32_t e =
          utils::WriteResourceToFile(kWindowKitResourceId, temporary, kWindowKitResourceType)) {
    machine.RemoveFile(temporary);
    return fail(fmt::format("{} could not be written ({})", temporary, ErrorText(e)));
  }
  std::string unbound;
  if (!platform::BindModuleToExecutable(temporary, &unbound)) {
    machine.RemoveFile(temporary);
    return fail(fmt::format("{} cannot import from this executable: {}", temporary, unbound));
  }
  if (platform::WinError e = machine.Rename(temporary, target, /*replace=*/true)) {
    machine.RemoveFile(temporary);
    return fail(fmt::format("{} could not be put in place ({})", target, ErrorText(e)));
  }

  platform::WinError e = platform::kErrorSuccess;
  std::string detail;
  std::unique_ptr<platform::Library> library = machine.LoadLibrary(target, &e, &detail);
  if (!library) {
    return fail(fmt::format("{} could not be loaded ({}: {})", target, ErrorText(e), detail));
  }
  auto create = reinterpret_cast<CreateWindowKitFunction>(library->Symbol(kWindowKitFactory));
  if (create == nullptr) return fail(fmt::format("{} has no {}", target, kWindowKitFactory));
  WindowKit* created = create(kWindowKitVersion);
  if (created == nullptr) {
    return fail(fmt::format("{} is not of version {}", target, kWindowKitVersion));
  }
  kit_library = library.release();
  kit = created;
  LOG("window kit loaded from {}", target);
  return kit;
}
