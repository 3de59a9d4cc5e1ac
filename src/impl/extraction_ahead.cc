/*
 * Runs the extraction queue behind one mutex and condition variable: Add appends a job and starts
 * workers lazily, each worker takes the oldest queued job, extracts it with the lock released and
 * marks it done, and Take waits for a named job's final state. Discard stops everything through
 * discarded_ and cancel_, which the progress callback polls.
 */
#include "impl/extraction_ahead.h"

#include <algorithm>

#include "archive/seven_zip.h"
#include "common/file_tree.h"
#include "platform/current_machine.h"

ExtractionAhead::ExtractionAhead(std::string engine_path, int workers)
    : engine_path_(std::move(engine_path)),
      max_workers_(static_cast<size_t>(std::max(workers, 1))) {}

// Needed: a std::thread still joinable when destroyed ends the program.
ExtractionAhead::~ExtractionAhead() { Discard(); }

void ExtractionAhead::Add(const std::string& name, const std::string& archive_path,
                          const std::string& directory) {
  std::lock_guard lock(mutex_);
  if (discarded_) return;
  Job& job = jobs_.emplace_back();
  job.name = name;
  job.archive_path = archive_path;
  job.directory = directory;
  // With a limit of 2, three Adds start two threads and the third job waits in the queue.
  if (workers_.size() < max_workers_) workers_.emplace_back([this] { Run(); });
  changed_.notify_all();
}

std::optional<ExtractionOutcome> ExtractionAhead::Take(const std::string& name,
                                                       const std::string& directory) {
  std::unique_lock lock(mutex_);
  Job* job = nullptr;
  for (Job& candidate : jobs_) {
    if (candidate.name == name && candidate.state != State::kTaken) {
      job = &candidate;
      break;
    }
  }
  if (job == nullptr) return std::nullopt;
  // Ends when the job is done or skipped, or when Discard has marked it taken.
  changed_.wait(lock,
                [job] { return job->state != State::kQueued && job->state != State::kRunning; });
  const State state = job->state;
  job->state = State::kTaken;
  if (state != State::kDone) return std::nullopt;
  if (job->directory != directory) {
    // Not where the install stage unpacks: nobody would ever use or remove it.
    RemoveTree(platform::Current(), job->directory);
    return std::nullopt;
  }
  return std::move(job->outcome);
}

void ExtractionAhead::Discard() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    cancel_ = true;
    changed_.notify_all();
    // Joined without the lock, since each worker needs it to see discarded_ and return.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  std::lock_guard lock(mutex_);
  for (Job& job : jobs_) {
    if (job.state == State::kDone) RemoveTree(platform::Current(), job.directory);
    // Marking every job taken makes a second Discard remove nothing and a waiting Take return
    // nullopt.
    job.state = State::kTaken;
  }
}

bool ExtractionAhead::EngineReady() {
  std::call_once(engine_once_, [this] {
    archive::Error error;
    engine_ready_ = InstallImpl::WriteArchiveTool(engine_path_) == 0 &&
                    archive::SevenZip::Load(engine_path_, &error) != nullptr;
  });
  return engine_ready_;
}

void ExtractionAhead::Run() {
  // Without an engine of their own the workers leave every archive to the install stage.
  const bool engine = EngineReady();
  // Returning false once cancel_ is set stops the running extraction.
  const archive::ProgressFn progress = [this](uint64_t, uint64_t) { return !cancel_.load(); };
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      if (discarded_) return true;
      for (const Job& job : jobs_) {
        if (job.state == State::kQueued) return true;
      }
      return false;
    });
    if (discarded_) return;
    Job* job = nullptr;
    for (Job& candidate : jobs_) {
      if (candidate.state == State::kQueued) {
        job = &candidate;
        break;
      }
    }
    // A skipped job lets Take return nullopt at once, so the install stage extracts with its own
    // tool.
    if (!engine) {
      job->state = State::kSkipped;
      changed_.notify_all();
      continue;
    }
    job->state = State::kRunning;
    lock.unlock();
    ExtractionOutcome outcome =
        InstallImpl::ExtractArchive(engine_path_, job->archive_path, job->directory, progress);
    lock.lock();
    // A cancelled extraction is no outcome: Discard removes what it wrote.
    job->outcome = std::move(outcome);
    job->state = State::kDone;
    changed_.notify_all();
  }
}
