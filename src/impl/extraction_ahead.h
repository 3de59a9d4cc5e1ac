#pragma once

// Extraction of the component archives ahead of the install stage. The download stage hands over
// each archive once it is downloaded and its MD5 verified; a worker thread unpacks it into the
// directory the install stage would use while the next archives download, so the disk and the
// other cores work while the network does. The engine decodes an archive on one thread, so the
// archives are extracted side by side, one per worker, with as many workers as the machine has
// hardware threads. The install stage then takes each outcome at the
// place where it would have extracted and records it there (log lines, result members), so what
// peers and users see keeps its order: only the work moves earlier.
//
// The worker extracts with a copy of the archive tool of its own: the install stage still
// releases its copy as before, and a library that a thread of this process holds loaded must not
// be rewritten under it (on Windows the write would fail outright).
//
// Threads: Add, Take and Discard are called on the pipeline's thread (Discard also from the
// destructor); each worker extracts one archive at a time, and the workers take the archives in
// the order they were added.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "impl/install_impl.h"

class ExtractionAhead {
 public:
  // `engine_path`: where the workers' copy of the archive tool is written (Windows-form).
  // `workers`: how many archives may be extracted at once (at least one).
  ExtractionAhead(std::string engine_path, int workers);
  // Discard().
  ~ExtractionAhead();
  ExtractionAhead(const ExtractionAhead&) = delete;
  ExtractionAhead& operator=(const ExtractionAhead&) = delete;

  // Queues the extraction of `archive_path` into `directory` for the component `name`; starts a
  // further worker while there are fewer than `workers`. Ignored after Discard.
  void Add(const std::string& name, const std::string& archive_path, const std::string& directory);

  // Waits for the extraction queued for `name` and hands its outcome over. nullopt, and the
  // caller extracts on its own, when none was queued, when it was queued for another directory
  // (what it wrote is removed), or when the engine copy could not be written or loaded.
  std::optional<ExtractionOutcome> Take(const std::string& name, const std::string& directory);

  // Cancels the running extractions, drops the queued ones, waits for the workers and removes the
  // directory of every extraction that started and was not taken: the install stage never got
  // to them, and a failed install should leave no more on the disk than before. Idempotent.
  void Discard();

 private:
  enum class State { kQueued, kRunning, kDone, kSkipped, kTaken };
  struct Job {
    std::string name;
    std::string archive_path;
    std::string directory;
    State state = State::kQueued;
    ExtractionOutcome outcome;
  };

  void Run();
  // Writes and loads the engine copy once, for every worker; whether it can be used.
  bool EngineReady();

  const std::string engine_path_;
  const size_t max_workers_;
  std::once_flag engine_once_;
  bool engine_ready_ = false;  // written once under engine_once_
  std::mutex mutex_;  // guards jobs_, discarded_, workers_ and the jobs' states and outcomes
  std::condition_variable changed_;
  std::deque<Job> jobs_;  // a deque: a job's address stays valid while a worker uses it
  bool discarded_ = false;
  std::atomic<bool> cancel_{false};  // read by the running extractions' progress calls
  std::vector<std::thread> workers_;
};
