// RemoveTree's retries: a directory whose removal answers "directory not empty" (145) or "access
// denied" (5) for a while, as Windows does while other handles finish deleting its entries, is
// retried a bounded number of times.
#include "common/file_tree.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "platform/win_error.h"
#include "support/test_machine.h"

namespace {

// Fails the removal of one directory with the errors in `failures`, in order, then forwards.
class FlakyRemoval : public platform::MachineWrapper {
 public:
  FlakyRemoval(platform::Machine* target, std::string path,
               std::vector<platform::WinError> failures)
      : MachineWrapper(target), path_(std::move(path)), failures_(std::move(failures)) {}
  platform::WinError RemoveDirectory(std::string_view path) override {
    if (path == path_) {
      ++calls;
      if (next_ < failures_.size()) return failures_[next_++];
    }
    return MachineWrapper::RemoveDirectory(path);
  }
  int calls = 0;

 private:
  std::string path_;
  std::vector<platform::WinError> failures_;
  size_t next_ = 0;
};

TEST(RemoveTreeTest, RetriesNotEmptyAndAccessDeniedUpToTenTimes) {
  using platform::kErrorAccessDenied;
  using platform::kErrorDirNotEmpty;
  const platform::WinError kSharing = 32;  // any other error ends the attempts at once
  struct Case {
    const char* what;
    std::vector<platform::WinError> failures;
    platform::WinError result;
    int calls;
    bool gone;
  };
  const std::vector<platform::WinError> ten_more(10, kErrorAccessDenied);
  std::vector<platform::WinError> forever = {kErrorDirNotEmpty};
  forever.insert(forever.end(), ten_more.begin(), ten_more.end());
  const Case cases[] = {
      {"access denied at first, then both errors",
       {5, 145, 5, 145, 5, 145, 5, 145, 5, 145},
       0,
       11,
       true},
      {"never gives way", forever, kErrorAccessDenied, 11, false},
      {"another error", {kErrorDirNotEmpty, kSharing}, kSharing, 2, false},
  };
  for (const Case& c : cases) {
    pelorin_test::TestMachine machine;
    const std::string dir = "C:\\Temp\\carousel";
    ASSERT_EQ(machine.machine().CreateDirectories(dir + "\\sub"), 0u);
    ASSERT_EQ(machine.machine().WriteFile(dir + "\\sub\\a.png", "x"), 0u);
    auto flaky = std::make_unique<FlakyRemoval>(&machine.machine(), dir, c.failures);
    FlakyRemoval* wrapper = flaky.get();
    platform::ScopedMachine scoped(std::move(flaky));
    EXPECT_EQ(RemoveTree(platform::Current(), dir), c.result) << c.what;
    EXPECT_EQ(wrapper->calls, c.calls) << c.what;
    EXPECT_EQ(platform::Current().GetAttributes(dir) == platform::kInvalidFileAttributes, c.gone)
        << c.what;
    // The entries go in every case; only the directory itself waits.
    EXPECT_EQ(platform::Current().GetAttributes(dir + "\\sub"), platform::kInvalidFileAttributes)
        << c.what;
  }
}

}  // namespace
