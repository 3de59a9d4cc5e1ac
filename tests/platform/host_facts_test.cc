// Host facts that no machine.json pins come from the host itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"
#include "support/test_machine.h"

namespace platform {
namespace {

// The installed memory is counted from the kernel's memory blocks that are online: at least the
// memory the kernel manages (it keeps some for itself), and whole blocks.
TEST(HostFactsTest, InstalledMemoryIsWholeOnlineBlocksCoveringTheManagedMemory) {
  const std::string sysfs = "/sys/devices/system/memory";
  std::ifstream size_file(sysfs + "/block_size_bytes");
  std::string hex;
  if (!std::filesystem::is_directory(sysfs) || !(size_file >> hex)) {
    GTEST_SKIP() << "this host has no memory blocks in sysfs";
  }
  const uint64_t block_kib = std::stoull(hex, nullptr, 16) / 1024;
  pelorin_test::TestMachine tm;
  MemoryFacts memory;
  ASSERT_EQ(tm.machine().QueryMemory(&memory), kErrorSuccess);
  ASSERT_TRUE(memory.installed_kib);
  EXPECT_GE(*memory.installed_kib, memory.total_bytes / 1024);
  EXPECT_EQ(*memory.installed_kib % block_kib, 0u);
}

}  // namespace
}  // namespace platform
