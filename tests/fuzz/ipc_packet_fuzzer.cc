// A message taken off a channel: any local process that can open the segment can put bytes there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ipc/ipc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<ipc::IpcPacket> packet = ipc::FromWire(bytes);
  if (!packet) return 0;

  // A packet that was accepted is forwarded or answered in its wire form: that form must read
  // back as the same packet.
  std::optional<ipc::IpcPacket> again = ipc::FromWire(ipc::ToWire(*packet));
  if (!again || ipc::ToJson(*again) != ipc::ToJson(*packet)) std::abort();
  return 0;
}
