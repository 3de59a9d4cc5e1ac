/*
 * Keeps the slices of one download and the temporary file they write into, and carries the
 * download from planning or reloading slices to the final rename. MakeNewSlices cuts fresh slices
 * for a new temporary file; LoadIndex rebuilds them from an index left by an earlier run, once it
 * proves to fit this download. ReceivedTotal sums progress for the reporting thread under
 * slices_mutex_. WriteIndex syncs the temporary file before replacing the index, and Finish stops
 * every slice, then verifies and renames or writes the index for a later run.
 */
#include "download/slice_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "download/verbose.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace download {
namespace {

// Under the auto policy, files up to 15 MiB go in one slice, larger ones in 10 MiB slices.
constexpr int64_t kAutoSingleSliceLimit = 15 * 1024 * 1024;
constexpr int64_t kAutoSliceSize = 10 * 1024 * 1024;
// Slices of a very large file grow instead of multiplying: every slice costs memory, a line of
// the index (rewritten every ten seconds) and a pass of the transfer loop. 1024 slices of 10 MiB
// cover 10 GiB; a larger file (or a server claiming one) gets larger slices.
constexpr int64_t kMaxSliceCount = 1024;

// Wall-clock seconds since the epoch, the unit of the index's update time and of
// tmp_file_expired_time.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SliceManager::SliceManager(std::shared_ptr<const Options> options, std::string redirect_url,
                           std::shared_ptr<const net::TlsTrust> trust)
    : options_(std::move(options)),
      redirect_url_(std::move(redirect_url)),
      trust_(std::move(trust)) {}

SliceManager::~SliceManager() {
  // Slices reach back into the manager while they are destroyed.
  slices_.clear();
}

// MakeNewSlices creates the temporary file with file_size_ and cuts slices from it, so this must
// come first.
void SliceManager::SetFileInfo(int64_t file_size, std::string content_md5) {
  file_size_ = file_size;
  content_md5_ = std::move(content_md5);
}

std::vector<IndexSlice> SliceManager::PlanSlices(int64_t file_size, bool accept_ranges,
                                                 int32_t policy, int64_t policy_value) {
  // An unknown size or a server without ranges gets one open-ended slice from byte 0, with index
  // 0.
  if (file_size < 0 || !accept_ranges) return {IndexSlice{0, 0, -1, 0}};
  int64_t slice_size = 0;
  switch (policy) {
    case kSlicePolicyAuto:
      slice_size = file_size <= kAutoSingleSliceLimit ? file_size : kAutoSliceSize;
      break;
    case kSlicePolicyFixedSize:
      slice_size = policy_value;
      break;
    case kSlicePolicyFixedCount:
      // A count larger than the file size gives size 0, which is rejected below; e.g. 10 bytes in
      // 20 slices.
      slice_size = policy_value >= 1 ? file_size / policy_value : 0;
      break;
    // An unknown policy yields no slices at all, as does a size below one byte.
    default:
      return {};
  }
  // A size below one byte would cut empty slices without end.
  if (slice_size < 1) return {};
  int64_t count = policy == kSlicePolicyFixedCount ? policy_value : 0;
  // Example: 20 GiB in 10 MiB slices would make 2048, so the size becomes 20 GiB / 1024 rounded
  // up, 20 MiB, and 1024 slices result.
  if (file_size / slice_size >= kMaxSliceCount) {
    slice_size = file_size / kMaxSliceCount + (file_size % kMaxSliceCount != 0 ? 1 : 0);
    // A fixed count is capped as well, so the stretched last slice is number 1024 when more were
    // asked for.
    count = std::min<int64_t>(count, kMaxSliceCount);
  }
  std::vector<IndexSlice> slices;
  // Planned ranges are numbered from 1, while the single open-ended slice uses 0.
  int32_t number = 1;
  for (int64_t begin = 0; begin < file_size; ++number) {
    int64_t end = std::min(begin + slice_size, file_size) - 1;
    // Example: 1000 bytes in 3 slices give size 333 and ranges 0..332, 333..665, then 666..999,
    // because the last slice takes the remainder.
    if (policy == kSlicePolicyFixedCount && number == count) end = file_size - 1;
    slices.push_back(IndexSlice{number, begin, end, 0});
    begin = end + 1;
  }
  return slices;
}

// One line per slice, ending in CR LF, for verbose output; an open-ended slice shows -1 as its end
// and * as its length.
std::string SliceManager::SliceTable() const {
  std::string table;
  char line[160];
  for (const auto& slice : slices_) {
    if (slice->end() >= 0) {
      std::snprintf(line, sizeof(line), "<%d> [%lld~%lld] (%lld), Disk: %lld, Buffer: %lld\r\n",
                    slice->index(), static_cast<long long>(slice->begin()),
                    static_cast<long long>(slice->end()),
                    static_cast<long long>(slice->end() - slice->begin() + 1),
                    static_cast<long long>(slice->capacity()),
                    static_cast<long long>(slice->cached()));
    } else {
      std::snprintf(line, sizeof(line), "<%d> [%lld~-1] (*), Disk: %lld, Buffer: %lld\r\n",
                    slice->index(), static_cast<long long>(slice->begin()),
                    static_cast<long long>(slice->capacity()),
                    static_cast<long long>(slice->cached()));
    }
    table += line;
  }
  return table;
}

// A failed step leaves no slices and no open temporary file, as if nothing had been loaded.
Result SliceManager::LoadIndex(int64_t file_size, const std::string& content_md5) {
  Result result = LoadIndexSteps(file_size, content_md5);
  if (result != Result::SUCCESSED) {
    slices_.clear();
    target_file_.reset();
  }
  return result;
}

Result SliceManager::LoadIndexSteps(int64_t file_size, const std::string& content_md5) {
  const Options& options = *options_;
  platform::Machine& machine = platform::Current();
  std::string bytes;
  if (machine.ReadFile(index_path(), &bytes) != platform::kErrorSuccess) {
    return Result::OPEN_INDEX_FILE_FAILED;
  }
  IndexRecord record;
  std::string error;
  Result decoded = DecodeIndex(bytes, &record, &error);
  if (decoded != Result::SUCCESSED) {
    if (!error.empty()) Verbose(options, "Load exist slice exception: %s.\n", error.c_str());
    return decoded;
  }
  // A negative expiry time turns the age check off; e.g. an expiry of 3600 and an index written
  // 4000 seconds ago expire it.
  if (options.tmp_file_expired_time >= 0 &&
      NowSeconds() - record.update_time > options.tmp_file_expired_time) {
    return Result::TMP_FILE_EXPIRED;
  }
  if (record.file_size != file_size) {
    Verbose(options, "File size has changed, tmp file expired: %lld -> %lld.\n",
            static_cast<long long>(record.file_size), static_cast<long long>(file_size));
    return Result::TMP_FILE_EXPIRED;
  }
  // The content MD5 is compared case-insensitively, and only when use_content_md5 is set.
  if (!platform::EqualsIgnoreCase(record.content_md5, content_md5) && options.use_content_md5) {
    Verbose(options, "Content md5 has changed, tmp file expired: %s -> %s.\n",
            record.content_md5.c_str(), content_md5.c_str());
    return Result::TMP_FILE_EXPIRED;
  }
  // The index lives beside the target and may have been altered; it may only ever send writes to
  // this download's own temporary file.
  if (record.target_tmp_file_path.empty() ||
      !platform::EqualsIgnoreCase(record.target_tmp_file_path, tmp_path())) {
    return Result::TMP_FILE_CANNOT_RW;
  }
  // The temporary file must exist and be neither a directory nor read-only.
  uint32_t attributes = machine.GetAttributes(record.target_tmp_file_path);
  if (attributes == platform::kInvalidFileAttributes ||
      (attributes & (platform::kFileAttributeDirectory | platform::kFileAttributeReadOnly)) != 0) {
    return Result::TMP_FILE_CANNOT_RW;
  }
  auto file = std::make_shared<TargetFile>(record.target_tmp_file_path);
  if (file->Open() != platform::kErrorSuccess) return Result::OPEN_TMP_FILE_FAILED;
  if (file->Size() != file_size) return Result::TMP_FILE_SIZE_ERROR;
  // The URL must match exactly; a different redirect URL is accepted only when check_redirect_url
  // is off.
  if (record.url != options.url) return Result::URL_DIFFERENT;
  if (record.redirect_url != redirect_url_ && options.check_redirect_url) {
    return Result::REDIRECT_URL_DIFFERENT;
  }
  // Slices are replaced only after every check passed, with the capacities the index recorded.
  slices_.clear();
  for (const IndexSlice& slice : record.slices) {
    slices_.push_back(
        std::make_unique<Slice>(this, slice.index, slice.begin, slice.end, slice.capacity));
  }
  target_file_ = std::move(file);
  content_md5_ = content_md5;
  file_size_ = file_size;
  Verbose(options, "Load exist slice success.\n");
  Verbose(options, "%s", SliceTable().c_str());
  return Result::SUCCESSED;
}

// Always starts from a new temporary file at tmp_path, dropping earlier slices and file;
// file_size_ must already be set.
Result SliceManager::MakeNewSlices(bool accept_ranges) {
  slices_.clear();
  target_file_ = std::make_shared<TargetFile>(tmp_path());
  platform::WinError error = target_file_->Create(file_size_);
  if (error != platform::kErrorSuccess) {
    Verbose(*options_, "Create target file failed, GLE: %d.\n", static_cast<int>(error));
    target_file_.reset();
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  for (const IndexSlice& slice : PlanSlices(file_size_, accept_ranges, options_->slice_policy,
                                            options_->slice_policy_value)) {
    slices_.push_back(
        std::make_unique<Slice>(this, slice.index, slice.begin, slice.end, slice.capacity));
  }
  Verbose(*options_, "%s", SliceTable().c_str());
  return Result::SUCCESSED;
}

// Every slice is stopped first, and its bytes go by the save policy; the list is then replaced by
// one open-ended slice from byte 0 under slices_mutex_, so ReceivedTotal never sees a half-changed
// list.
void SliceManager::FallBackToWholeFile(CURLM* multi) {
  for (const auto& slice : slices_) slice->Stop(multi);
  {
    std::lock_guard<std::mutex> lock(slices_mutex_);
    slices_.clear();
    slices_.push_back(std::make_unique<Slice>(this, 0, 0, -1, 0));
  }
  Verbose(*options_, "Server ignores ranges, one transfer of the whole file follows.\n");
  Verbose(*options_, "%s", SliceTable().c_str());
  if (!WriteIndex()) Verbose(*options_, "Flush index file failed.\n");
}

// Locks slices_mutex_ because the progress worker calls this on its own thread while the list may
// be swapped.
int64_t SliceManager::ReceivedTotal() const {
  std::lock_guard<std::mutex> lock(slices_mutex_);
  int64_t total = 0;
  for (const auto& slice : slices_) total += slice->received();
  return total;
}

// Sums the cache sizes allocated, not the bytes cached in them.
int64_t SliceManager::CacheInUse() const {
  int64_t total = 0;
  for (const auto& slice : slices_) total += slice->cache_size();
  return total;
}

void SliceManager::FlushAll() {
  // Flush failures are ignored here; the bytes stay cached for the next flush or for Stop.
  for (const auto& slice : slices_) slice->Flush();
}

// Only capacities are stored: cached bytes are not on disk, so the index never claims them. The
// path falls back to tmp_path when no file is open.
IndexRecord SliceManager::MakeIndexRecord(int64_t update_time) const {
  IndexRecord record;
  record.content_md5 = content_md5_;
  record.file_size = file_size_;
  record.redirect_url = redirect_url_;
  for (const auto& slice : slices_) {
    record.slices.push_back(
        IndexSlice{slice->index(), slice->begin(), slice->end(), slice->capacity()});
  }
  record.target_tmp_file_path = target_file_ != nullptr ? target_file_->path() : tmp_path();
  record.update_time = update_time;
  record.url = options_->url;
  return record;
}

bool SliceManager::WriteIndex() {
  if (target_file_ == nullptr) return false;
  // Capacities first, then the sync: whatever the index claims was written before the sync.
  std::string bytes = EncodeIndex(MakeIndexRecord(NowSeconds()));
  if (target_file_->Sync() != platform::kErrorSuccess) return false;
  platform::Machine& machine = platform::Current();
  // The index goes to a sibling .tmp first and is renamed over the old one, so it is replaced only
  // by a fully written and synced copy.
  std::string temporary = index_path() + ".tmp";
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(temporary, platform::OpenMode::kCreateAlways, &error);
  if (file == nullptr) return false;
  bool written = file->WriteAt(0, bytes.data(), bytes.size()) == platform::kErrorSuccess &&
                 file->Sync() == platform::kErrorSuccess;
  file.reset();
  if (!written ||
      machine.Rename(temporary, index_path(), /*replace=*/true) != platform::kErrorSuccess) {
    // A failed write or rename removes the .tmp and reports failure; the old index stays as it
    // was.
    machine.RemoveFile(temporary);
    return false;
  }
  return true;
}

// Always sets *result to CALCULATE_HASH_FAILED, SUCCESSED or HASH_VERIFY_NOT_PASS, and returns
// true only with SUCCESSED. ComputeDigest gets the stop check as well.
bool SliceManager::HashMatches(int32_t hash_type, const std::string& expected, bool content_md5,
                               Result* result) {
  const Options& options = *options_;
  Verbose(options,
          content_md5 ? "Start calculate temp file md5.\n" : "Start calculate temp file hash.\n");
  std::string hex;
  bool computed =
      target_file_ != nullptr && target_file_->ComputeDigest(
                                     hash_type, [this] { return options_->StopRequested(); }, &hex);
  if (!computed) {
    Verbose(options, content_md5 ? "Calculate temp file md5 failed.\n"
                                 : "Calculate temp file hash failed.\n");
    *result = Result::CALCULATE_HASH_FAILED;
    return false;
  }
  if (content_md5) {
    Verbose(options, "Temp file md5: %s.\n", hex.c_str());
  } else {
    Verbose(options, "Temp file hash: %s.\n", hex.c_str());
  }
  // Hex strings are compared case-insensitively, so an expected value in upper case matches.
  if (platform::EqualsIgnoreCase(hex, expected)) {
    Verbose(options, "Hash check passed.\n");
    *result = Result::SUCCESSED;
    return true;
  }
  Verbose(options, "Hash check not pass.\n");
  *result = Result::HASH_VERIFY_NOT_PASS;
  return false;
}

// Starts at NOT_CLEARLY_RESULT: with an unknown size and no hash check, completion cannot be
// proven. Example: size 1000 with 990 received gives SLICE_DOWNLOAD_FAILED.
Result SliceManager::CheckCompleteness(bool verify_hash) {
  const Options& options = *options_;
  Result result = Result::NOT_CLEARLY_RESULT;
  if (file_size_ >= 0) {
    int64_t total = ReceivedTotal();
    if (total != file_size_) {
      Verbose(options, "Slices total size(%lld) not qualified(%lld).\n",
              static_cast<long long>(total), static_cast<long long>(file_size_));
      return Result::SLICE_DOWNLOAD_FAILED;
    }
    result = Result::SUCCESSED;
  }
  if (!verify_hash) return result;
  // Hash policy 1 checks only downloads of unknown size; any other value besides 0 skips the
  // check.
  bool policy_asks = options.hash_policy == kHashPolicyAlways ||
                     (options.hash_policy == kHashPolicyUnknownSizeOnly && file_size_ < 0);
  if (!policy_asks) return result;
  // An explicit hash_value takes precedence over the server's Content-MD5; with neither, the
  // size-based result stands.
  if (!options.hash_value.empty()) {
    HashMatches(options.hash_type, options.hash_value, /*content_md5=*/false, &result);
  } else if (options.use_content_md5 && !content_md5_.empty()) {
    HashMatches(kHashTypeMd5, content_md5_, /*content_md5=*/true, &result);
  }
  return result;
}

// Every slice is stopped first, so cached bytes reach the file or are dropped by the save policy
// before anything is checked; the last failing Stop's result is returned.
Result SliceManager::Finish(CURLM* multi, bool verify) {
  const Options& options = *options_;
  Verbose(options, "Start flushing cache to disk.\n");
  Result result = Result::SUCCESSED;
  for (const auto& slice : slices_) {
    Result stopped = slice->Stop(multi);
    if (stopped != Result::SUCCESSED) result = stopped;
  }
  // A successful run renames the file and drops the index right away, so the index (and the
  // sync it costs) is written only when the files stay for a later run.
  auto keep_for_resume = [&] {
    if (!WriteIndex()) Verbose(options, "Flush index file failed.\n");
  };
  if (result != Result::SUCCESSED) {
    keep_for_resume();
    return result;
  }
  // With verify off, the completeness and hash checks are skipped and the rename follows.
  if (verify) {
    result = CheckCompleteness(true);
    if (result == Result::HASH_VERIFY_NOT_PASS) {
      // The bytes on disk are proven wrong: the index must not offer them to the next run, which
      // would otherwise find every slice complete and rename the bad file without a second look.
      for (const auto& slice : slices_) slice->Discard();
    }
    if (result != Result::SUCCESSED) {
      keep_for_resume();
      return result;
    }
  }
  platform::Machine& machine = platform::Current();
  // Without an open file the rename counts as an invalid handle.
  platform::WinError error = target_file_ != nullptr ? target_file_->RenameTo(target_path())
                                                     : platform::kErrorInvalidHandle;
  if (error != platform::kErrorSuccess) {
    Verbose(options, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(error),
            tmp_path().c_str(), target_path().c_str());
    // The index is written only if the temporary file can be reopened, because WriteIndex syncs
    // that file before writing.
    if (target_file_ != nullptr && target_file_->Open() == platform::kErrorSuccess) {
      keep_for_resume();
    }
    return Result::RENAME_TMP_FILE_FAILED;
  }
  // A missing index or folder is not an error: no index may have been written during this run.
  platform::WinError removed = machine.RemoveFile(index_path());
  if (removed != platform::kErrorSuccess && removed != platform::kErrorFileNotFound &&
      removed != platform::kErrorPathNotFound) {
    Verbose(options, "Remove index file failed.\n");
  }
  machine.RemoveFile(index_path() + ".tmp");  // left by a crash in the middle of an index write
  Verbose(options, "Flush cache to disk successful.\n");
  return Result::SUCCESSED;
}

}  // namespace download
