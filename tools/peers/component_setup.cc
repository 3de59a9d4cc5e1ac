/*
 * Reads a component's setup.json through the machine, registers its version and places its files,
 * reporting each step in a journal record. The required "type" and "version" are checked first,
 * then MistypedMember checks every optional member, so the later value() and get() calls cannot
 * throw. Each file's "{name}" prefix becomes a product directory and the rest must pass
 * SafeRelative before Join builds the target. Every failure returns at once through the fail
 * lambda with a Windows-style code. Registry values and files written before the failure stay in
 * place.
 */
#include "component_setup.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "platform/win_error.h"

namespace peers {
namespace {

using nlohmann::json;

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorInvalidData = 13;
constexpr int kErrorWriteFault = 29;

// A relative path of plain names: no "..", no drive, no stream names.
bool SafeRelative(const std::string& relative) {
  size_t start = 0;
  bool any = false;
  // The test is <= so that the text after the last separator, or the whole string when there is
  // none, is examined too. For example, "a\\..\\b" fails at "..". "./" and "" have no plain name
  // and fail. "\\x" passes, because Join still puts it under the directory.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string::npos) end = relative.size();
    const std::string segment = relative.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find(':') != std::string::npos) return false;
    any = true;
  }
  return any;
}

std::string Join(const std::string& dir, const std::string& relative) {
  std::string out = dir;
  if (!out.empty() && out.back() != '\\') out += '\\';
  for (char c : relative) out += c == '/' ? '\\' : c;
  return out;
}

// Returns "" when there is no backslash, so CreateDirectories then gets an empty path.
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The first optional member (or file entry member) whose type is wrong, "" when all are right.
std::string MistypedMember(const json& config) {
  // Must be a non-negative integer that fits in int32, so the later value("sleep_ms", 0) read into
  // an int keeps its value.
  auto is_count = [](const json& v) {
    return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= INT32_MAX;
  };
  if (config.contains("register") && !config["register"].is_boolean()) return "\"register\"";
  if (config.contains("exit_code") &&
      !(config["exit_code"].is_number_integer() && config["exit_code"].get<int64_t>() >= INT32_MIN &&
        config["exit_code"].get<int64_t>() <= INT32_MAX)) {
    return "\"exit_code\"";
  }
  if (config.contains("sleep_ms") && !is_count(config["sleep_ms"])) return "\"sleep_ms\"";
  if (!config.contains("files")) return "";
  if (!config["files"].is_array()) return "\"files\"";
  for (const json& file : config["files"]) {
    if (!file.is_object() || !file.contains("to") || !file["to"].is_string() ||
        (file.contains("from") && !file["from"].is_string()) ||
        (file.contains("text") && !file["text"].is_string())) {
      // The replace handler keeps dump() from throwing on invalid UTF-8 while this message is
      // built.
      return "\"files\" entry " + file.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return "";
}

}  // namespace

SetupOutcome RunComponentSetup(platform::Machine& machine, const ProductPaths& paths,
                               const std::string& setup_dir) {
  SetupOutcome out;
  // Returns a copy of `out`, so the record still shows what was done before the failure.
  auto fail = [&](int code, std::string error) {
    out.exit_code = code;
    out.error = std::move(error);
    return out;
  };
  std::string text;
  const std::string config_path = Join(setup_dir, "setup.json");
  if (machine.ReadFile(config_path, &text) != 0) {
    return fail(kErrorFileNotFound, "cannot read " + config_path);
  }
  // With exceptions off, text that is not JSON parses to a discarded value, which the is_object
  // test below rejects.
  const json config = json::parse(text, nullptr, false);
  if (!config.is_object() || !config.contains("type") || !config["type"].is_number_integer() ||
      config["type"].get<int>() < 0 || config["type"].get<int>() > 7 ||
      !config.contains("version") || !config["version"].is_string()) {
    return fail(kErrorInvalidData, "setup.json needs \"type\" (0..7) and \"version\" (text)");
  }
  // Every optional member is checked before any is used: a mistyped one is a bad configuration
  // (exit 13 and a journal line), never an exception out of the JSON library.
  if (std::string bad = MistypedMember(config); !bad.empty()) {
    return fail(kErrorInvalidData, "setup.json member " + bad + " has the wrong type");
  }
  const int type = config["type"].get<int>();
  const std::string version = config["version"].get<std::string>();
  out.record["type"] = type;
  out.record["version"] = version;

  if (config.value("sleep_ms", 0) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.value("sleep_ms", 0)));
  }
  const int exit_code = config.value("exit_code", 0);
  // Checked after the sleep, so a slow failing setup can be staged. Nothing is registered or
  // placed in that case.
  if (exit_code != 0) return fail(exit_code, "setup.json asks to fail");

  // Registration is on unless "register" is false.
  if (config.value("register", true)) {
    const std::string key = paths.KeyOf(type);
    if (!registry::WriteText(platform::Hive::kLocalMachine, key, "Version", version)) {
      return fail(1, "cannot write Version under HKLM\\" + key);
    }
    out.record["registered"] = "HKLM\\" + key;
  }

  // Directories are looked up only when a file needs them: each lookup creates its directory.
  auto base_of = [&](const std::string& name) -> std::string {
    if (name == "install_dir") return paths.InstallPath();
    if (name == "data_dir") return paths.DataPath();
    if (name == "app_dir") return paths.AppDir();
    if (name == "component_dir") return paths.ComponentDir(type);
    if (name == "version_dir") return paths.ComponentVersionDir(type);
    if (name == "setup_dir") return setup_dir;
    return {};
  };
  json placed = json::array();
  for (const json& file : config.value("files", json::array())) {
    const std::string to = file.value("to", "");
    // For "{data_dir}\\a.txt", the name is "data_dir" and the relative part is "\\a.txt". An
    // unknown name gets an empty base and is refused below.
    const size_t close = to.find('}');
    if (to.empty() || to[0] != '{' || close == std::string::npos) {
      return fail(kErrorInvalidData, "\"to\" must start with a {directory}: " + to);
    }
    const std::string base = base_of(to.substr(1, close - 1));
    const std::string relative = to.substr(close + 1);
    if (base.empty() || !SafeRelative(relative)) {
      return fail(kErrorInvalidData, "\"to\" leaves the product directories: " + to);
    }
    const std::string target = Join(base, relative);
    // The parent must exist before either the host-side copy or WriteFile can create the file.
    if (machine.CreateDirectories(Parent(target)) != 0) {
      return fail(kErrorWriteFault, "cannot create the directory of " + target);
    }
    if (file.contains("from")) {
      const std::string from = file["from"].is_string() ? file["from"].get<std::string>() : "";
      if (!SafeRelative(from)) return fail(kErrorInvalidData, "bad \"from\": " + from);
      const std::string source = Join(setup_dir, from);
      // Copied on the host side so that a program keeps its execute bit.
      auto host_from = machine.ToHostPath(source);
      auto host_to = machine.ToHostPath(target);
      std::error_code ec;
      if (!host_from || !host_to ||
          !std::filesystem::copy_file(*host_from, *host_to,
                                      std::filesystem::copy_options::overwrite_existing, ec)) {
        return fail(kErrorWriteFault, "cannot copy " + source + " to " + target);
      }
    } else if (machine.WriteFile(target, file.value("text", "")) != 0) {
      return fail(kErrorWriteFault, "cannot write " + target);
    }
    placed.push_back(target);
  }
  out.record["files"] = placed;
  return out;
}

}  // namespace peers
