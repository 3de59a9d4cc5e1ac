// Setup.exe stand-in: the setup program every component archive carries. The installer starts it
// with the option line
//   --install "1" --no-create-desktop-link "1" [--no-create-service ""] --no-create-start-menu-link
//   "1"
// and waits for it; exit code 0 means the component is installed. It reads setup.json beside
// itself (component_setup.h), registers the component and places its files through the machine,
// and journals its command line and what it did.

#include <string>

#include "common/product_paths.h"
#include "component_setup.h"
#include "peer_common.h"
#include "platform/current_machine.h"

namespace {

constexpr int kErrorInvalidParameter = 87;

}  // namespace

int main(int argc, char** argv) {
  peers::OptionLine line = peers::ReadOptionLine(
      argc, argv,
      {"install", "no-create-desktop-link", "no-create-service", "no-create-start-menu-link"});
  peers::Journal(peers::StartEntry("Setup.exe", line));
  nlohmann::json result = {{"event", "setup"}, {"program", "Setup.exe"}};
  auto finish = [&](int code, const std::string& error) {
    result["exit_code"] = code;
    if (!error.empty()) result["error"] = error;
    peers::Journal(result);
    return code;
  };

  // A real component setup refuses an option line it does not understand; so does this one, so
  // that a wrong line shows as a failed install rather than passing unnoticed.
  if (!line.errors.empty() || !line.positional.empty()) {
    return finish(kErrorInvalidParameter, "bad option line");
  }
  if (line.options.count("install") == 0 || line.options["install"] != "1") {
    return finish(kErrorInvalidParameter, "--install \"1\" missing");
  }
  result["desktop_link"] = line.options.count("no-create-desktop-link") == 0;
  result["start_menu_link"] = line.options.count("no-create-start-menu-link") == 0;
  result["service"] = line.options.count("no-create-service") == 0;

  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) return finish(1, error);
  platform::Machine& machine = platform::Current();
  ProductPaths paths;
  paths.Init("Pelorin");
  std::string module = machine.ModulePath();
  const std::string setup_dir = module.substr(0, module.find_last_of('\\'));
  result["setup_dir"] = setup_dir;

  peers::SetupOutcome outcome = peers::RunComponentSetup(machine, paths, setup_dir);
  result.update(outcome.record);
  return finish(outcome.exit_code, outcome.error);
}
