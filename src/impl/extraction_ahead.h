#pragma once

// Extraction of the component archives ahead of the install stage. The download stage hands over
// each archive once it is downloaded and its MD5 verified; a worker thread unpacks it into the
// directory the install stage would use while the next archives download, so the disk and the
// second core work while the network does. The install stage then takes each outcome at the
// place where it would have extracted and records it there (log lines, result members), so what
// peers and users see keeps its order: only the work moves earlier.
//
// The worker extracts with a copy of the archive tool of its own: the install stage still
// releases its copy as before, and a library that a thread of this process holds loaded must not
// be rewritten under it (on Windows the write would fail outright).
//
// Threads: Add, Take and Discard are called on the pipeline's thread (Discard also from the
// destructor); the worker extracts one archive at a time, in the order they were added.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "impl/install_impl.h"

class ExtractionAhead {
 public:
  // `engine_path`: where the worker writes its copy of the archive tool (Windows-form).
  explicit ExtractionAhead(std::string engine_path);
  // Discard().
  ~ExtractionAhead();
  ExtractionAhead(const ExtractionAhead&) = delete;
  ExtractionAhead& operator=(const ExtractionAhead&) = delete;

  // Queues the extraction of `archive_path` into `directory` for the component `name`; starts the
  // worker on first use. Ignored after Discard.
  void Add(const std::string& name, const std::string& archive_path, const std::string& directory);

  // Waits for the extraction queued for `name` and hands its outcome over. nullopt, and the
  // caller extracts on its own, when none was queued, when it was queued for another directory
  // (what it wrote is removed), or when the worker could not release or load its engine.
  std::optional<ExtractionOutcome> Take(const std::string& name, const std::string& directory);

  // Cancels the running extraction, drops the queued ones, waits for the worker and removes the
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
  bool PrepareEngine();

  const std::string engine_path_;
  std::mutex mutex_;  // guards jobs_, discarded_ and the jobs' states and outcomes
  std::condition_variable changed_;
  std::deque<Job> jobs_;  // a deque: a job's address stays valid while the worker uses it
  bool discarded_ = false;
  std::atomic<bool> cancel_{false};  // read by the running extraction's progress calls
  std::thread worker_;
};
