// ShowToast over kits that answer, fail or hang: what reaches the kit, the once-only
// initialisation (also under concurrent first calls), the failure lines, and the bound that keeps
// a hung kit from holding the caller. The real notification service is exercised end to end in
// tests/e2e/toast_e2e_test.cc.
#include "toast/system_toast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace {

using ::testing::ElementsAre;

// A kit that records its calls. `init_result` and `show_id` are its answers; with `hang` set its
// calls block until Release().
class FakeKit : public system_toast::ToastKit {
 public:
  bool Initialize(const std::string& app_name, const std::string& app_user_model_id) override {
    ++initializations;
    {
      std::lock_guard lock(mutex_);
      names = {app_name, app_user_model_id};
    }
    Block(hang_init);
    return init_result;
  }
  int64_t Show(const system_toast::Toast& toast) override {
    {
      std::lock_guard lock(mutex_);
      shown.push_back(toast.first_line + "|" + toast.second_line);
    }
    Block(hang_show);
    return show_id;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mutex_);
    return shown;
  }

  bool init_result = true;
  int64_t show_id = 7;
  bool hang_init = false, hang_show = false;
  std::chrono::milliseconds init_delay{0};
  std::atomic<int> initializations{0};
  std::vector<std::string> names;  // guarded by mutex_

 private:
  void Block(bool hang) {
    std::unique_lock lock(mutex_);
    if (hang) wake_.wait(lock, [&] { return released_; });
    if (init_delay.count() > 0) wake_.wait_for(lock, init_delay);
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::vector<std::string> shown;  // guarded by mutex_
};

class SystemToastTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Instance().Start("pelorin_install"); }
  void TearDown() override {
    if (kit_) kit_->Release();
    system_toast::SetKitForTesting(nullptr);
    Logger::Instance().Stop();
  }
  std::shared_ptr<FakeKit> Use(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    kit_ = std::make_shared<FakeKit>();
    system_toast::SetKitForTesting(kit_, bound);
    return kit_;
  }
  // Log lines (after the function name) that mention a toast failure, once the log is flushed.
  std::vector<std::string> FailureLines() {
    Logger::Instance().Stop();
    std::string log;
    platform::Current().ReadFile(Logger::Instance().path(), &log);
    Logger::Instance().Start("pelorin_install");
    std::vector<std::string> lines;
    for (const char* text : {"WinToast::initialize fail", "showToast fail"}) {
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        lines.push_back(text);
      }
    }
    return lines;
  }

  pelorin_test::TestMachine machine_;
  std::shared_ptr<FakeKit> kit_;
};

TEST_F(SystemToastTest, BothLinesReachTheKitInitialisedOnceWithTheInstallersName) {
  auto kit = Use();
  system_toast::ShowToast("Quorva开始下载", "Quorva将为您在电脑上启动手机软件，请稍候");
  system_toast::ShowToast("second", "toast");
  EXPECT_EQ(kit->initializations, 1);
  EXPECT_THAT(kit->names, ElementsAre("Quorva安装器", "Quorva安装器"));
  EXPECT_THAT(kit->Shown(), ElementsAre("Quorva开始下载|Quorva将为您在电脑上启动手机软件，请稍候",
                                        "second|toast"));
  EXPECT_TRUE(FailureLines().empty());
}

// Each failure produces only its line, once per toast request; after a failed initialisation the
// kit is neither initialised again nor asked to show anything.
TEST_F(SystemToastTest, FailuresAreLoggedPerRequest) {
  struct Case {
    const char* name;
    bool init_result;
    int64_t show_id;
    int shows;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"initialisation fails",
       false,
       7,
       0,
       {"WinToast::initialize fail", "WinToast::initialize fail"}},
      {"show fails", true, 0, 2, {"showToast fail", "showToast fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin_test::TestMachine machine;  // a log of its own
    Logger::Instance().Stop();
    Logger::Instance().Start("pelorin_install");
    auto kit = Use();
    kit->init_result = c.init_result;
    kit->show_id = c.show_id;
    system_toast::ShowToast("a", "b");
    system_toast::ShowToast("a", "b");
    EXPECT_EQ(kit->initializations, 1);
    EXPECT_EQ(kit->Shown().size(), static_cast<size_t>(c.shows));
    EXPECT_EQ(FailureLines(), c.lines);
  }
}

// A kit that never answers costs each request at most the bound; the toast counts as failed and
// the hung initialisation is not tried again.
TEST_F(SystemToastTest, HungKitDoesNotHoldTheCaller) {
  struct Case {
    const char* name;
    bool hang_init, hang_show;
    const char* line;
  };
  const Case cases[] = {
      {"initialisation hangs", true, false, "WinToast::initialize fail"},
      {"show hangs", false, true, "showToast fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin_test::TestMachine machine;
    Logger::Instance().Stop();
    Logger::Instance().Start("pelorin_install");
    auto kit = Use(std::chrono::milliseconds(200));
    kit->hang_init = c.hang_init;
    kit->hang_show = c.hang_show;
    system_toast::ShowToast("a", "b");  // returns: the test would hang otherwise
    system_toast::ShowToast("a", "b");
    EXPECT_EQ(kit->initializations, 1);
    EXPECT_THAT(FailureLines(), ElementsAre(c.line, c.line));
    kit->Release();
  }
}

// The bound is the whole toast's: a slow initialisation leaves the show only what is left of it.
TEST_F(SystemToastTest, SlowInitialisationAndHungShowShareOneBound) {
  const auto bound = std::chrono::milliseconds(2000);
  auto kit = Use(bound);
  kit->init_delay = bound * 7 / 10;
  kit->hang_show = true;
  const auto start = std::chrono::steady_clock::now();
  system_toast::ShowToast("a", "b");
  const auto took = std::chrono::steady_clock::now() - start;
  // Per call it took 1.7 bounds; the margin is for a loaded machine.
  EXPECT_LT(took, bound * 14 / 10);
  EXPECT_THAT(FailureLines(), ElementsAre("showToast fail"));
  kit->Release();
}

TEST_F(SystemToastTest, ConcurrentFirstRequestsInitialiseOnce) {
  auto kit = Use();
  kit->init_delay = std::chrono::milliseconds(100);  // keeps the first initialisation open
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] { system_toast::ShowToast("toast", std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kit->initializations, 1);
  EXPECT_EQ(kit->Shown().size(), 4u);
}

}  // namespace
