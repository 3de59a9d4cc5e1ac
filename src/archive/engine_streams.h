#pragma once

// The file streams the engine reads and writes through: the archive being read, a file being
// written (an extracted member or a new archive) and a file being packed. All file access goes
// through the machine's File, so paths keep the machine's rules.
//
// Internal to src/archive: nothing outside this folder includes it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/engine_com.h"
#include "platform/machine.h"

namespace archive::engine {

using platform::WinError;

// The archive being read.
class InFileStream : public ComObject<IInStream> {
 public:
  InFileStream(const Engine& engine, std::unique_ptr<platform::File> file, uint64_t size)
      : ComObject(engine), file_(std::move(file)), size_(size) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.sequential_in, &engine_.iid.in_stream});
  }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    size_t read = 0;
    const WinError e = file_->ReadAt(position_, data, size, &read);
    position_ += read;
    if (processed) *processed = static_cast<uint32_t>(read);
    return FromWin32(e);
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    int64_t base = 0;
    switch (origin) {
      case kSeekSet:
        break;
      case kSeekCur:
        base = static_cast<int64_t>(position_);
        break;
      case kSeekEnd:
        base = static_cast<int64_t>(size_);
        break;
      default:
        return kEInvalidArg;
    }
    if (offset < 0 && -offset > base) return kNegativeSeek;
    position_ = static_cast<uint64_t>(base + offset);
    if (position) *position = position_;
    return kSOk;
  }

 private:
  const std::unique_ptr<platform::File> file_;
  const uint64_t size_;
  uint64_t position_ = 0;
};

// A file being filled from its start, sequentially (an extracted member) or with seeks (a new
// archive). Writes are gathered in `buffer` and reach the file in large runs; a write at least as
// large as the buffer goes straight through.
class OutFileStream : public ComObject<IOutStream> {
 public:
  OutFileStream(const Engine& engine, std::unique_ptr<platform::File> file, std::string path,
                std::vector<char>* buffer)
      : ComObject(engine), file_(std::move(file)), path_(std::move(path)), buffer_(buffer) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.sequential_out, &engine_.iid.out_stream});
  }

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (error_ != 0) return FromWin32(error_);
    if (!file_) return kEFail;
    if (used_ == 0 && size >= buffer_->size()) {
      if (!Check(file_->WriteAt(position_, data, size))) return FromWin32(error_);
      position_ += size;
    } else {
      const char* from = static_cast<const char*>(data);
      size_t left = size;
      while (left > 0) {
        const size_t n = std::min(left, buffer_->size() - used_);
        std::memcpy(buffer_->data() + used_, from, n);
        used_ += n;
        from += n;
        left -= n;
        if (used_ == buffer_->size() && !Flush()) return FromWin32(error_);
      }
    }
    if (processed) *processed = size;
    return kSOk;
  }

  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    if (!file_) return kEFail;
    if (!Flush()) return FromWin32(error_);
    int64_t base = 0;
    if (origin == kSeekCur) {
      base = static_cast<int64_t>(position_);
    } else if (origin == kSeekEnd) {
      uint64_t size = 0;
      if (!Check(file_->Size(&size))) return FromWin32(error_);
      base = static_cast<int64_t>(size);
    } else if (origin != kSeekSet) {
      return kEInvalidArg;
    }
    if (offset < 0 && -offset > base) return kNegativeSeek;
    position_ = static_cast<uint64_t>(base + offset);
    if (position) *position = position_;
    return kSOk;
  }

  HRESULT SetSize(uint64_t size) override {
    if (!file_) return kEFail;
    if (!Flush() || !Check(file_->Truncate(size))) return FromWin32(error_);
    return kSOk;
  }

  // Writes what is buffered and closes the file (with `sync`, after the data reached the disk).
  // The first failure of the stream's life, or 0.
  WinError Finish(bool sync) {
    if (file_) {
      if (Flush() && sync) Check(file_->Sync());
      file_.reset();
    }
    return error_;
  }

  const std::string& path() const { return path_; }
  WinError error() const { return error_; }

 private:
  bool Check(WinError e) {
    if (e != 0 && error_ == 0) error_ = e;
    return e == 0;
  }

  bool Flush() {
    if (used_ == 0) return error_ == 0;
    const bool ok = Check(file_->WriteAt(position_, buffer_->data(), used_));
    position_ += used_;
    used_ = 0;
    return ok;
  }

  std::unique_ptr<platform::File> file_;
  const std::string path_;
  std::vector<char>* const buffer_;
  uint64_t position_ = 0;  // file offset of buffer_[0]
  size_t used_ = 0;
  WinError error_ = 0;
};

// A file handed to the engine to pack.
class SourceStream : public ComObject<ISequentialInStream> {
 public:
  SourceStream(const Engine& engine, std::unique_ptr<platform::File> file)
      : ComObject(engine), file_(std::move(file)) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.sequential_in});
  }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    size_t read = 0;
    const WinError e = file_->ReadAt(position_, data, size, &read);
    position_ += read;
    if (processed) *processed = static_cast<uint32_t>(read);
    return FromWin32(e);
  }

 private:
  const std::unique_ptr<platform::File> file_;
  uint64_t position_ = 0;
};

}  // namespace archive::engine
