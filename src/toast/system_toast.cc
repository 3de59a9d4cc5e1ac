#include "toast/system_toast.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/logger.h"

namespace system_toast {
namespace {

// One thread that runs kit calls in order. A call that hangs holds the later ones behind it;
// their callers give up after the bound, and once a few are waiting new ones are refused at
// once. The thread is detached and shares what it runs, so a kit call that never returns holds
// neither a caller nor the process's exit.
class KitThread {
 public:
  KitThread() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { Loop(*state); }).detach();
  }
  ~KitThread() {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
  }
  KitThread(const KitThread&) = delete;
  KitThread& operator=(const KitThread&) = delete;

  // `call`'s result, or nullopt when it did not end by `deadline` (or could not be queued).
  template <typename T>
  std::optional<T> Run(std::function<T()> call, std::chrono::steady_clock::time_point deadline) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->calls.size() >= kMaxWaiting) return std::nullopt;
      state_->calls.emplace_back([promise, call = std::move(call)] {
        try {
          promise->set_value(call());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
      state_->wake.notify_one();
    }
    if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (...) {  // the kit threw, or the thread was stopped before the call ran
      return std::nullopt;
    }
  }

 private:
  static constexpr size_t kMaxWaiting = 4;

  struct State {
    std::mutex mutex;  // guards calls and stop
    std::condition_variable wake;
    std::deque<std::function<void()>> calls;
    bool stop = false;
  };

  static void Loop(State& state) {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock lock(state.mutex);
        state.wake.wait(lock, [&] { return state.stop || !state.calls.empty(); });
        if (state.stop) return;
        call = std::move(state.calls.front());
        state.calls.pop_front();
      }
      call();
    }
  }

  std::shared_ptr<State> state_;
};

struct ToastState {
  // Guards the members and serialises the first initialisation, so concurrent first requests
  // initialise once.
  std::mutex mutex;
  std::shared_ptr<ToastKit> kit;  // made on the first request unless a test set one
  std::shared_ptr<KitThread> thread;
  std::chrono::milliseconds bound = kToastBound;
  std::optional<bool> available;  // decided by the first request, never again
};

// Never destroyed: a kit call that hangs may still run when the process exits.
ToastState& State() {
  static ToastState* state = new ToastState;
  return *state;
}

}  // namespace

void ShowToast(const std::string& first_line, const std::string& second_line) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<ToastKit> kit;
  std::shared_ptr<KitThread> thread;
  std::chrono::steady_clock::time_point deadline;
  bool available = false;
  {
    ToastState& state = State();
    // Another request's first initialisation holds this lock until its own deadline at most,
    // which comes before this request's, so the show still ends within this request's bound.
    std::lock_guard lock(state.mutex);
    // One deadline for the whole toast: the service is asked several times (server information,
    // capabilities, the show) and each ask may wait on the bus.
    deadline = start + state.bound;
    if (!state.kit) state.kit = MakeDesktopNotificationKit();
    if (!state.thread) state.thread = std::make_shared<KitThread>();
    if (!state.available) {
      // The application's name doubles as its user model id, which the notification system
      // needs to attribute the toast.
      const std::string name = fmt::format("{}安装器", "Quorva");
      state.available =
          state.thread
              ->Run<bool>([kit = state.kit, name] { return kit->Initialize(name, name); }, deadline)
              .value_or(false);
    }
    kit = state.kit;
    thread = state.thread;
    available = *state.available;
  }
  if (!available) {
    LOG("WinToast::initialize fail");
    return;
  }
  Toast toast{first_line, second_line};
  const int64_t id =
      thread->Run<int64_t>([kit, toast] { return kit->Show(toast); }, deadline).value_or(0);
  if (id == 0) LOG("showToast fail");
}

void SetKitForTesting(std::shared_ptr<ToastKit> kit, std::chrono::milliseconds bound) {
  ToastState& state = State();
  std::lock_guard lock(state.mutex);
  state.kit = std::move(kit);
  state.thread = std::make_shared<KitThread>();
  state.bound = bound;
  state.available.reset();
}

}  // namespace system_toast
