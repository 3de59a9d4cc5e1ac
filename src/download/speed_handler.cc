/*
 * Samples the manager's received total once a second on a worker thread and hands its growth to
 * the speed callback.
 */
#include "download/speed_handler.h"

#include <chrono>

namespace download {

SpeedHandler::SpeedHandler(std::shared_ptr<const Options> options,
                           std::shared_ptr<SliceManager> manager)
    : options_(std::move(options)),
      manager_(std::move(manager)),
      initial_total_(manager_->ReceivedTotal()),
      last_total_(initial_total_) {
  // Started in the body, after every member that Work reads has been set.
  worker_ = std::thread([this] { Work(); });
}

SpeedHandler::~SpeedHandler() {
  if (worker_.joinable()) worker_.join();
}

void SpeedHandler::Work() {
  for (;;) {
    options_->stop_event->WaitFor(std::chrono::milliseconds(1000));
    if (options_->StopRequested()) return;
    int64_t total = manager_->ReceivedTotal();
    // A fallen total keeps the old mark, so reporting resumes only once the total climbs past it.
    if (total >= last_total_) {
      options_->speed_callback(total - last_total_);
      last_total_ = total;
    }
  }
}

}  // namespace download
