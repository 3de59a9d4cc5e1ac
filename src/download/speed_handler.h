#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "download/options.h"
#include "download/slice_manager.h"

namespace download {

// Calls the speed callback every second with the growth of the received total on a thread of its
// own, until the run's stop event (or the external one) is set. When the total falls (a failed
// slice was reset) nothing is reported until it has regained its previous mark. Destruction waits
// for the thread, so set the stop event first.
class SpeedHandler {
 public:
  SpeedHandler(std::shared_ptr<const Options> options, std::shared_ptr<SliceManager> manager);
  ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  void Work();

  const std::shared_ptr<const Options> options_;
  const std::shared_ptr<SliceManager> manager_;
  const int64_t initial_total_;
  int64_t last_total_;  // worker thread only
  std::thread worker_;
};

}  // namespace download
