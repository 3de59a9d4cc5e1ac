// pelorin-pack: writes an installer copy that carries an install configuration.
//
//   pelorin-pack --config CONFIG.json --out COPY [--in INSTALLER] [--replace]
//
// The copy is INSTALLER (default: PelorinInstaller.exe beside this program) followed by the
// configuration block and its trailer; in a Windows installer signed with Authenticode the block
// goes inside the certificate table, so the signature stays valid (config_block_image.h). An
// installer whose certificate table is malformed is refused. An input that already carries a block is refused, so that
// a copy is never packed twice by accident; --replace strips the old block first. An input whose
// trailer looks like a block but does not verify is always refused: its length cannot be trusted
// to strip it.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_block.h"
#include "common/config_block_image.h"
#include "common/global_config.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: pelorin-pack --config CONFIG.json --out COPY [--in INSTALLER] [--replace]\n";

int Fail(const std::string& message) {
  std::cerr << "pelorin-pack: " << message << "\n";
  return 1;
}

std::optional<std::string> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return data.str();
}

fs::path DefaultInstaller() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path(".") : self.parent_path()) / "PelorinInstaller.exe";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> config_path, out_path, in_path;
  bool replace = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<fs::path> {
      if (i + 1 >= args.size()) return std::nullopt;
      return fs::path(args[++i]);
    };
    if ((arg == "--config" || arg == "--out" || arg == "--in") && i + 1 >= args.size()) {
      std::cerr << "pelorin-pack: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    if (arg == "--config") {
      config_path = value();
    } else if (arg == "--out") {
      out_path = value();
    } else if (arg == "--in") {
      in_path = value();
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "pelorin-pack: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!config_path || !out_path) {
    std::cerr << "pelorin-pack: missing " << (!config_path ? "--config CONFIG.json" : "--out COPY")
              << "\n"
              << kUsage;
    return 2;
  }
  if (!in_path) in_path = DefaultInstaller();

  std::optional<std::string> config = ReadAll(*config_path);
  if (!config) return Fail("cannot read the configuration " + config_path->string());
  // Trailing white space is dropped: the text is stored and reported as it stands.
  while (!config->empty() && std::isspace(static_cast<unsigned char>(config->back()))) {
    config->pop_back();
  }
  if (config->empty()) return Fail("the configuration " + config_path->string() + " is empty");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*config);
  } catch (const nlohmann::json::exception& e) {  // parse errors, and numbers out of range
    return Fail("the configuration " + config_path->string() + " is not JSON: " + e.what());
  }
  if (!json.is_object()) {
    return Fail("the configuration " + config_path->string() +
                " must be a JSON object; the installer takes its values from one");
  }
  if (json.empty()) {
    return Fail("the configuration " + config_path->string() +
                " is an empty object; a copy without values would only repeat the installer's "
                "defaults");
  }
  // The installer ignores a block it cannot read as a whole and keeps its defaults for good on the
  // first run, so a copy is only written when the installer's own reader accepts every member.
  try {
    InstallConfig::FromJson(*config);
  } catch (const std::exception& e) {
    return Fail("the configuration " + config_path->string() +
                " would be refused by the installer: " + e.what());
  }

  std::optional<std::string> image = ReadAll(*in_path);
  if (!image) return Fail("cannot read the installer " + in_path->string());
  std::string problem;
  if (config_block::InspectImage(*image, &problem) == config_block::ImageForm::kMalformed) {
    return Fail("the installer " + in_path->string() + " is malformed: " + problem +
                "; sign or build it again");
  }
  config_block::MemorySource source(*image);
  config_block::Block block;
  size_t keep = image->size();
  switch (config_block::Read(source, &block)) {
    case config_block::Status::kOk:
      if (!replace) {
        return Fail("the installer " + in_path->string() +
                    " already carries a configuration block; pass --replace to replace it");
      }
      keep = block.offset;
      break;
    case config_block::Status::kDigestMismatch:
    case config_block::Status::kNotTerminated:
    case config_block::Status::kBlockUnreadable:
      return Fail("the installer " + in_path->string() +
                  " ends in a damaged configuration block; pack a clean installer");
    default:
      break;  // no block
  }

  if (!config_block::ReplaceTail(&*image, keep, config_block::Encode(*config), &problem)) {
    return Fail("cannot pack the installer " + in_path->string() + ": " + problem);
  }

  // Written beside the target and renamed over it, so that a failed run leaves no half copy.
  fs::path temp = *out_path;
  temp += ".pack-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *image;
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Fail("cannot write " + out_path->string());
    }
  }
  // The copy starts like the installer it came from.
  std::error_code error;
  const fs::perms mode = fs::status(*in_path, error).permissions();
  if (!error) fs::permissions(temp, mode, error);
  fs::rename(temp, *out_path, error);
  if (error) {
    fs::remove(temp, error);
    return Fail("cannot write " + out_path->string());
  }
  return 0;
}
