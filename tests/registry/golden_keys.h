#pragma once

// The registry behind golden/pelorin.reg. The fixture was written by hand from regedit's rules
// (quoted strings, dword:, hex(n): lists wrapped at 77 columns); reg_text_test formats these keys
// and reg_tool_test exports them from a machine, and both must give the fixture byte for byte.

#include <string>
#include <vector>

#include "platform/text.h"
#include "reg_text.h"

namespace regtool::fixture {

inline std::vector<ExportedKey> GoldenKeys() {
  using platform::RegType;
  auto sz = [](std::string_view text) { return platform::ToRegSz(text); };
  std::vector<uint8_t> blob(100), wide(30);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin";
  return {
      {root,
       {
           {"", {RegType::kSz, sz("Pelorin")}},
           {"InstallPath", {RegType::kSz, sz("C:\\Program Files\\Veltrix\\Pelorin")}},
           {"Quote", {RegType::kSz, sz("say \"hi\"")}},
           {"ChannelId", {RegType::kQword, {0xD0, 0x07, 0, 0, 0, 0, 0, 0}}},
           {"Count", {RegType::kDword, {10, 0, 0, 0}}},
           {"Path", {RegType::kExpandSz, sz("%ProgramFiles%\\Veltrix")}},
           {"List", {RegType::kMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
           {"Blob", {RegType::kBinary, blob}},
           {"None", {RegType::kNone, {}}},
           {"NoTerm", {RegType::kSz, {'A', 0, 'B', 0}}},  // no terminating NUL
           {"数据", {RegType::kBinary, wide}},
           {"名称", {RegType::kSz, sz("值")}},
       }},
      {root + "\\Env", {{"svid", {RegType::kSz, sz("0123456789abcdef0123456789abcdef")}}}},
      {root + "\\Settings", {}},
      {root + "\\Settings\\PelorinStore", {{"PreDownloadSwitch", {RegType::kDword, {1, 0, 0, 0}}}}},
  };
}

inline std::string GoldenPath() { return PELORIN_SOURCE_DIR "/tests/registry/golden/pelorin.reg"; }

}  // namespace regtool::fixture
