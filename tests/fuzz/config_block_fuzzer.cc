// The install-configuration block at the end of an installer copy, and the JSON inside it. The file
// comes from wherever the user downloaded the installer, so every byte of it is outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "common/config_block.h"
#include "common/global_config.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as a whole installer file.
  config_block::MemorySource source(bytes);
  config_block::Block block;
  if (config_block::Read(source, &block) == config_block::Status::kOk) {
    if (block.offset + block.length + config_block::kTrailerSize != size) std::abort();
  }

  // The input as the block's JSON text, the way start-up reads it (through UTF-16 and back, as
  // the "from-source" option does).
  const std::string text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
  try {
    InstallConfig config = InstallConfig::FromJson(text);
    (void)config;
  } catch (const std::exception&) {
  }

  // What pelorin-pack writes must read back as the same text.
  const std::string_view json = bytes.substr(0, bytes.find('\0'));
  const std::string image = "MZ" + config_block::Encode(json);
  config_block::MemorySource packed(image);
  if (config_block::Read(packed, &block) != config_block::Status::kOk || block.json != json ||
      block.offset != 2) {
    std::abort();
  }
  return 0;
}
