#pragma once

#include <memory>
#include <thread>

#include "download/options.h"
#include "download/slice_manager.h"

namespace download {

// Calls the progress callback every half second with (file size, received total) on a thread of
// its own, until the run's stop event (or the external one) is set. Destruction waits for that
// thread, so set the stop event first.
class ProgressHandler {
 public:
  ProgressHandler(std::shared_ptr<const Options> options, std::shared_ptr<SliceManager> manager);
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  void Work();

  const std::shared_ptr<const Options> options_;
  const std::shared_ptr<SliceManager> manager_;
  std::thread worker_;
};

}  // namespace download
