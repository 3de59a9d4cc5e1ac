#pragma once

#include "net/curl.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/index_file.h"
#include "download/options.h"
#include "download/result.h"
#include "download/slice.h"
#include "download/target_file.h"
#include "net/tls_trust.h"

namespace download {

// The slices of one download, its temporary file and its index file. Made and driven by the run
// thread; the reporting workers only call ReceivedTotal() and file_size(), which are safe from
// any thread once the slices exist.
class SliceManager {
 public:
  // `options` (with url and target_file_path set) and `trust` are shared with the run.
  SliceManager(std::shared_ptr<const Options> options, std::string redirect_url,
               std::shared_ptr<const net::TlsTrust> trust);
  ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  const Options* options() const { return options_.get(); }
  const std::string& redirect_url() const { return redirect_url_; }
  const net::TlsTrust* trust() const { return trust_.get(); }
  // The open temporary file; null before one is made or adopted.
  TargetFile* target_file() const { return target_file_.get(); }
  int64_t file_size() const { return file_size_; }
  const std::string& content_md5() const { return content_md5_; }
  const std::vector<std::unique_ptr<Slice>>& slices() const { return slices_; }

  std::string target_path() const { return options_->target_file_path; }
  std::string tmp_path() const { return options_->target_file_path + ".temp"; }
  std::string index_path() const { return options_->target_file_path + ".dlindex"; }

  void SetFileInfo(int64_t file_size, std::string content_md5);

  // Resumes from the index file when it fits the file just described (size, Content-MD5, URLs)
  // and its temporary file is intact. Anything but SUCCESSED leaves no slices and no file.
  Result LoadIndex(int64_t file_size, const std::string& content_md5);
  // Makes the temporary file at full size, then the slices by the slice policy.
  Result MakeNewSlices(bool accept_ranges);

  // Replaces every slice by one open-ended slice from byte 0 (after a ranged request was
  // answered with the whole file) and records that in the index, so that neither this run nor a
  // resumed one asks for ranges again. The old slices are stopped on `multi` first.
  void FallBackToWholeFile(CURLM* multi);

  // The latest failure met on the wire; run thread only.
  void NoteCause(FailureCause cause) { cause_ = std::move(cause); }
  const FailureCause& cause() const { return cause_; }

  // Sum over the slices of written plus cached bytes. Safe from any thread.
  int64_t ReceivedTotal() const;
  // Memory held by the caches of running slices.
  int64_t CacheInUse() const;
  // Writes every slice's cache to the temporary file (the periodic flush).
  void FlushAll();
  // Replaces the index file with one describing what is on disk now. The temporary file's data is
  // synced first and the index is written under a temporary name, synced and renamed, so a crash
  // at any moment leaves either the previous index or the new one, never one that claims bytes
  // that did not reach the disk. False when any step fails (the previous index stays).
  bool WriteIndex();
  // NOT_CLEARLY_RESULT when the size is unknown, SLICE_DOWNLOAD_FAILED when the slices do not
  // add up to the size, else SUCCESSED; with `verify_hash`, then the digest check by the options.
  Result CheckCompleteness(bool verify_hash);
  // Stops every slice (on `multi`, which may be null when nothing is transferring), checks the
  // file and renames it to the target. On failure the index and the temporary file stay for a
  // later run.
  Result Finish(CURLM* multi, bool verify);

  // The index record for the current state; capacities only (cached bytes are not on disk).
  IndexRecord MakeIndexRecord(int64_t update_time) const;
  // The slice table message: one line per slice, each ending in CR LF.
  std::string SliceTable() const;

  // The ranges of new slices for a file of `file_size` bytes (-1 unknown).
  static std::vector<IndexSlice> PlanSlices(int64_t file_size, bool accept_ranges, int32_t policy,
                                            int64_t policy_value);

 private:
  Result LoadIndexSteps(int64_t file_size, const std::string& content_md5);
  // Digests the temporary file and compares; *result gets SUCCESSED, HASH_VERIFY_NOT_PASS or
  // CALCULATE_HASH_FAILED. `content_md5` picks the messages of the Content-MD5 check.
  bool HashMatches(int32_t hash_type, const std::string& expected, bool content_md5,
                   Result* result);

  const std::shared_ptr<const Options> options_;
  const std::string redirect_url_;
  const std::shared_ptr<const net::TlsTrust> trust_;
  std::shared_ptr<TargetFile> target_file_;
  int64_t file_size_ = -1;
  std::string content_md5_;
  // Guards the set of slices against ReceivedTotal() on the reporting threads while the run
  // thread replaces it; the run thread itself reads slices_ without it.
  mutable std::mutex slices_mutex_;
  std::vector<std::unique_ptr<Slice>> slices_;
  FailureCause cause_;
};

}  // namespace download
