// The instruction-set code of the analytics parameters, read through the machine.
#include "env/report_params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "env/host_facts.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace param {
namespace {

// Each flag is one decimal digit: the first is worth 1, the second 10, the third 100 and the
// fourth 1000. So true, false, true, false gives 101.
TEST(ReportParamsTest, InstructionSetCodeSumsTheFlags) {
  EXPECT_EQ(InstructionSetCode(false, false, false, false), 0);
  EXPECT_EQ(InstructionSetCode(true, true, true, true), 1111);
  EXPECT_EQ(InstructionSetCode(false, false, false, true), 1000);
  EXPECT_EQ(InstructionSetCode(true, false, true, false), 101);
}

TEST(ReportParamsTest, MachineJsonPinsDriveTheInstructionSetCode) {
  {
    // The pins map to the same digits: avx 1, avx2 10, aes 100 and movbe 1000. So avx, aes and
    // movbe together give 1101.
    pelorin_test::TestMachine machine(
        {{"cpu", {{"avx", true}, {"avx2", false}, {"aes", true}, {"movbe", true}}}});
    EXPECT_EQ(MachineInstructionSetCode(platform::Current()), 1101);
  }
  {
    pelorin_test::TestMachine machine(
        {{"cpu", {{"avx", false}, {"avx2", true}, {"aes", false}, {"movbe", false}}}});
    EXPECT_EQ(MachineInstructionSetCode(platform::Current()), 10);
  }
  // One pin alone decides its own flag; the others stay the host's.
  int host = 0;
  {
    pelorin_test::TestMachine machine;
    host = MachineInstructionSetCode(platform::Current());
  }
  {
    pelorin_test::TestMachine machine({{"cpu", {{"movbe", true}}}});
    // movbe is the thousands digit, so host % 1000 removes the host's own movbe digit and adding
    // 1000 puts the pinned one back.
    EXPECT_EQ(MachineInstructionSetCode(platform::Current()), host % 1000 + 1000);
  }
  {
    pelorin_test::TestMachine machine({{"cpu", {{"movbe", false}}}});
    EXPECT_EQ(MachineInstructionSetCode(platform::Current()), host % 1000);
  }
}

// Passes every call through to the wrapped machine except the processor query, which fails as not
// supported.
class FailingCpuMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  platform::WinError QueryCpu(platform::CpuFacts*) const override {
    return platform::kErrorNotSupported;
  }
};

TEST(ReportParamsTest, FailingProcessorQueryGivesNoFlags) {
  pelorin_test::TestMachine machine({{"cpu", {{"avx", true}, {"movbe", true}}}});
  // The scoped machine makes the failing wrapper the current machine for this scope, with the
  // pinned test machine underneath it.
  platform::ScopedMachine scoped(std::make_unique<FailingCpuMachine>(&machine.machine()));
  // The failing query yields 0 even though the pins set two flags.
  EXPECT_EQ(MachineInstructionSetCode(platform::Current()), 0);
}

// Without pins the machine answers from CPUID; the kernel's flags say the same (it drops "avx"
// and "avx2" too where it does not keep their register state).
TEST(ReportParamsTest, HostFlagsAgreeWithTheKernel) {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    // Only lines starting with "flags" count. The words after the colon are the flag names, and
    // only the first such line is read.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
    break;
  }
  // The test is skipped when no flags line was found, as where /proc/cpuinfo is missing.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  pelorin_test::TestMachine machine;
  const env::CpuFacts cpu = env::ReadCpuFacts(platform::Current());
  EXPECT_EQ(cpu.avx, flags.count("avx") == 1);
  EXPECT_EQ(cpu.avx2, flags.count("avx2") == 1);
  EXPECT_EQ(cpu.aes, flags.count("aes") == 1);
  EXPECT_EQ(cpu.movbe, flags.count("movbe") == 1);
#else
  GTEST_SKIP() << "not an x86 processor";
#endif
}

}  // namespace
}  // namespace param
