/*
 * Runs a worker thread that reports the slice manager's received total against the file size every
 * half second until a stop is requested.
 */
#include "download/progress_handler.h"

#include <chrono>

namespace download {

ProgressHandler::ProgressHandler(std::shared_ptr<const Options> options,
                                 std::shared_ptr<SliceManager> manager)
    : options_(std::move(options)), manager_(std::move(manager)) {
  worker_ = std::thread([this] { Work(); });
}

ProgressHandler::~ProgressHandler() {
  if (worker_.joinable()) worker_.join();
}

void ProgressHandler::Work() {
  for (;;) {
    // A set stop event ends the wait early, so the check below ends the thread without waiting out
    // the half second.
    options_->stop_event->WaitFor(std::chrono::milliseconds(500));
    if (options_->StopRequested()) return;
    options_->progress_callback(manager_->file_size(), manager_->ReceivedTotal());
  }
}

}  // namespace download
