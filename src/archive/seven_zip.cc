/*
 * Drives the loaded 7-Zip engine to extract a 7z archive into a directory and to pack files into a
 * new 7z archive. Extract opens the archive through an InFileStream and has Plan read and vet
 * every member into a Member list. It then lets the engine call ExtractCallback, which creates
 * directories and writes one member at a time. Create vets names into Sources, asks for LZMA2 and
 * writes through UpdateCallback into a temporary file, which it renames over the target only after
 * a synced, error-free write. One Failure shared by the callbacks keeps the first error from any
 * engine thread, and that error takes precedence over the engine's own result.
 */
#include "archive/seven_zip.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "archive/engine_abi.h"
#include "archive/engine_com.h"
#include "archive/engine_streams.h"
#include "archive/member_name.h"
#include "platform/current_machine.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace archive {
namespace {

using namespace engine;  // NOLINT: the ABI names are this file's vocabulary
using platform::WinError;

// The code Load gives when the library lacks one of the functions it needs.
constexpr WinError kErrorProcNotFound = 127;
// Small writes of the engine are gathered into runs of this size before they reach the file.
constexpr size_t kWriteBuffer = 4u << 20;

// Where OLE strings come from on a system that has them.
constexpr char kOleAutomationLibrary[] = "oleaut32.dll";

// The first failure of an operation, from whichever engine thread meets it.
class Failure {
 public:
  // Only the first call stores anything and later calls are ignored. The message therefore reports
  // the earliest problem, for example a write error rather than the abort the engine returns after
  // it.
  void Set(int64_t code, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return;
    set_ = true;
    error_.code = code;
    error_.message = std::move(message);
  }
  // Copies the stored error only when one was set and `error` is non-null. The return says whether
  // any failure was recorded, which lets callers prefer it over the engine's HRESULT.
  bool Get(Error* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_ && error != nullptr) *error = error_;
    return set_;
  }

 private:
  mutable std::mutex mutex_;  // guards set_ and error_
  bool set_ = false;
  Error error_;
};

// Forwards the engine's progress to the caller's ProgressFn, one call at a time; a false answer
// records the cancel as the operation's failure.
class Progress {
 public:
  Progress(const ProgressFn& fn, Failure* failure) : fn_(fn), failure_(failure) {}

  void SetTotal(uint64_t total) { total_ = total; }
  HRESULT Report(uint64_t done) {
    // After a cancel, every further report aborts without calling fn_ again.
    if (cancelled_) return kEAbort;
    // Without a caller's function, progress is accepted but nothing can cancel.
    if (!fn_) return kSOk;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports from several engine threads can arrive out of order, so the count passed on never
    // goes down. For example, 500 followed by 300 is passed on as 500 and 500.
    done = std::max(done, last_);
    last_ = done;
    // fn_ runs under the lock, so it is never called concurrently. A false answer is recorded as
    // the failure before the engine sees the abort.
    if (!fn_(done, total_.load())) {
      cancelled_ = true;
      failure_->Set(CodeOf(kEAbort), "cancelled");
      return kEAbort;
    }
    return kSOk;
  }
  bool cancelled() const { return cancelled_; }

 private:
  // Held by reference: the caller's ProgressFn must outlive this Progress, which Extract and
  // Create satisfy by keeping both for the length of the call.
  const ProgressFn& fn_;
  Failure* const failure_;
  std::mutex mutex_;  // one call of fn_ at a time; guards last_
  uint64_t last_ = 0;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> cancelled_{false};
};

// Answers the engine's calls while an archive is opened. Totals are ignored, and SetCompleted only
// passes on a cancel already recorded in the shared Progress.
class OpenCallback : public ComObject<IArchiveOpenCallback> {
 public:
  OpenCallback(const Engine& engine, const Progress& progress)
      : ComObject(engine), progress_(progress) {}
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.open_callback});
  }
  HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return kSOk; }
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) override {
    return progress_.cancelled() ? kEAbort : kSOk;
  }

 private:
  const Progress& progress_;
};

// One member as the extraction will write it.
struct Member {
  std::string name;    // as stored, UTF-8, for messages
  std::string path;    // Windows-form target
  std::string parent;  // its directory
  bool is_directory = false;
  // Set by Plan from the Unix mode's execute bits and applied by FinishCurrent once the file is
  // closed.
  bool executable = false;
  bool skip = false;  // a deletion marker of an update archive: nothing to write
};

// The engine's IProgress part of a callback, forwarded to a Progress.
template <class Interface>
class ProgressCallback : public ComObject<Interface> {
 public:
  ProgressCallback(const Engine& engine, Progress* progress, Failure* failure)
      : ComObject<Interface>(engine), progress_(progress), failure_(failure) {}

  // Reports a count at once so the caller sees the new total. Report keeps the count from
  // dropping, so the total shows with the highest count reached so far.
  HRESULT SetTotal(uint64_t total) override {
    progress_->SetTotal(total);
    return progress_->Report(0);
  }
  HRESULT SetCompleted(const uint64_t* completed) override {
    // A null pointer carries no count and is accepted as success.
    return completed ? progress_->Report(*completed) : kSOk;
  }

 protected:
  Progress* const progress_;
  Failure* const failure_;
};

// Writes each extracted member to the path Plan chose, mapping engine index i to members_[i]. At
// most one OutFileStream is open at a time. FinishCurrent closes it before the next member, in
// SetOperationResult, after Extract returns and in the destructor.
class ExtractCallback : public ProgressCallback<IArchiveExtractCallback> {
 public:
  ExtractCallback(const Engine& engine, platform::Machine& machine,
                  const std::vector<Member>& members, Progress* progress, Failure* failure)
      : ProgressCallback(engine, progress, failure),
        machine_(machine),
        members_(members),
        buffer_(kWriteBuffer) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.progress, &engine_.iid.extract_callback});
  }

  HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) override {
    if (stream == nullptr) return kEInvalidArg;
    *stream = nullptr;
    // A stream still open for the previous member is closed first, so that member's write error
    // still surfaces here.
    if (HRESULT hr = FinishCurrent(); hr != kSOk) return hr;
    // Only kAskExtract writes anything; other modes return success with a null stream.
    if (mode != kAskExtract) return kSOk;
    if (progress_->cancelled()) return kEAbort;
    // An index beyond the members Plan counted has no target path.
    if (index >= members_.size()) return kEFail;
    // Recorded before any early return, so SetOperationResult and FinishCurrent refer to this
    // member.
    current_index_ = index;
    const Member& member = members_[index];
    if (member.skip) return kSOk;
    // A directory member only needs its own path created, and no stream is handed out.
    if (member.is_directory) return MakeDirectory(member.path, member);
    // MakeDirectory skips the work when this parent is the one created last, so consecutive
    // members of one folder create it once.
    if (HRESULT hr = MakeDirectory(member.parent, member); hr != kSOk) return hr;
    WinError e = 0;
    std::unique_ptr<platform::File> file =
        machine_.OpenFile(member.path, platform::OpenMode::kCreateAlways, &e);
    if (!file) return WriteFailed(member, e);
    // Every member's stream shares buffer_; this works only because one stream is open at a time.
    current_ = new OutFileStream(engine_, std::move(file), member.path, &buffer_);
    current_->AddRef();  // ours, dropped by FinishCurrent
    current_->AddRef();  // the engine's
    *stream = current_;
    return kSOk;
  }

  HRESULT PrepareOperation(int32_t) override { return kSOk; }

  HRESULT SetOperationResult(int32_t result) override {
    // The member's stream is closed before the result is judged, so its file is closed even for a
    // bad member.
    const HRESULT finished = FinishCurrent();
    if (result != kOpOk) {
      const std::string name =
          current_index_ < members_.size() ? members_[current_index_].name : std::string("?");
      // The failure's code is the kOp value itself, not an HRESULT.
      failure_->Set(result,
                    fmt::format("{} in member \"{}\"", DescribeOperationResult(result), name));
      return kEAbort;  // the archive is bad: stop instead of writing the rest
    }
    // With a good result, a failure to close the file or set its execute mark becomes the answer.
    return finished;
  }

  // Closes the member being written, if any, and gives it its execute mark.
  HRESULT FinishCurrent() {
    // A second call finds current_ null and returns kSOk, so the calls after Extract and in the
    // destructor do nothing once the member is closed.
    if (current_ == nullptr) return kSOk;
    // current_ is cleared before the work below, so no path closes the same stream twice.
    OutFileStream* stream = std::exchange(current_, nullptr);
    // Members are not synced; only the archive Create writes is.
    WinError e = stream->Finish(false);
    const Member& member = members_[current_index_];
    // The execute mark is set only once the file is complete and closed; a close error skips it.
    if (e == 0 && member.executable) e = machine_.SetExecutable(member.path, true);
    // Drops the reference taken in GetStream. The object lives on while the engine holds its own
    // reference.
    stream->Release();
    return e == 0 ? kSOk : WriteFailed(member, e);
  }

  ~ExtractCallback() override { FinishCurrent(); }

 private:
  HRESULT MakeDirectory(const std::string& path, const Member& member) {
    // Only the most recent directory is remembered, so members that alternate between folders call
    // CreateDirectories again.
    if (path == last_directory_) return kSOk;
    if (WinError e = machine_.CreateDirectories(path)) return WriteFailed(member, e);
    last_directory_ = path;
    return kSOk;
  }

  HRESULT WriteFailed(const Member& member, WinError e) {
    // The Windows error becomes the Failure's code unchanged, and the engine receives it converted
    // to an HRESULT.
    failure_->Set(e, fmt::format("cannot write \"{}\" of member \"{}\" (Windows error {})",
                                 member.path, member.name, e));
    return FromWin32(e);
  }

  platform::Machine& machine_;
  const std::vector<Member>& members_;
  // The engine calls one member after the other, so one buffer serves every member.
  std::vector<char> buffer_;
  OutFileStream* current_ = nullptr;
  size_t current_index_ = 0;
  std::string last_directory_;  // created already
};

// One file to pack, prepared.
struct Source {
  std::wstring name;  // "/"-separated, as the engine expects on this host
  std::string path;
  uint64_t size = 0;
};

// Serves the engine while packing. Every source is a new item whose path and size come from its
// Source, and whose content comes from a SourceStream opened when asked for.
class UpdateCallback : public ProgressCallback<IArchiveUpdateCallback> {
 public:
  UpdateCallback(const Engine& engine, platform::Machine& machine,
                 const std::vector<Source>& sources, Progress* progress, Failure* failure)
      : ProgressCallback(engine, progress, failure), machine_(machine), sources_(sources) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return Answer(iid, object, {&engine_.iid.progress, &engine_.iid.update_callback});
  }

  HRESULT GetUpdateItemInfo(uint32_t, int32_t* new_data, int32_t* new_props,
                            uint32_t* index_in_archive) override {
    // Every item is reported as new data with new properties, since Create always writes a fresh
    // archive.
    if (new_data) *new_data = 1;
    if (new_props) *new_props = 1;
    if (index_in_archive) *index_in_archive = 0xFFFFFFFFu;
    return kSOk;
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) override {
    if (value == nullptr || index >= sources_.size()) return kEInvalidArg;
    // The value is emptied first, so any property not handled below is returned as empty.
    value->vt = kVtEmpty;
    value->ui8 = 0;
    const Source& source = sources_[index];
    switch (id) {
      case kPidPath:
        // The string comes from the engine's own allocator so that the engine's side can free it;
        // on allocation failure the value stays empty.
        value->bstr = engine_.sys_alloc_string(source.name.c_str());
        if (value->bstr == nullptr) return kEOutOfMemory;
        value->vt = kVtBstr;
        break;
      // Only plain files are packed, so both flags are always false.
      case kPidIsDir:
      case kPidIsAnti:
        value->vt = kVtBool;
        value->bool_value = 0;
        break;
      case kPidSize:
        value->vt = kVtUi8;
        value->ui8 = source.size;
        break;
      default:
        break;  // not stored
    }
    return kSOk;
  }

  HRESULT GetStream(uint32_t index, ISequentialInStream** stream) override {
    if (stream == nullptr || index >= sources_.size()) return kEInvalidArg;
    *stream = nullptr;
    if (progress_->cancelled()) return kEAbort;
    // Remembered so that SetOperationResult can name the file.
    current_index_ = index;
    WinError e = 0;
    std::unique_ptr<platform::File> file =
        machine_.OpenFile(sources_[index].path, platform::OpenMode::kRead, &e);
    if (!file) {
      failure_->Set(e,
                    fmt::format("cannot read \"{}\" (Windows error {})", sources_[index].path, e));
      return FromWin32(e);
    }
    auto* source = new SourceStream(engine_, std::move(file));
    // Only the engine's reference is taken, so the stream ends when the engine releases it.
    source->AddRef();
    *stream = source;
    return kSOk;
  }

  HRESULT SetOperationResult(int32_t result) override {
    // Any non-zero result stops the update, and the result is kept as the failure's code.
    if (result != 0) {
      failure_->Set(result, fmt::format("packing \"{}\" failed (result {})",
                                        sources_[current_index_].path, result));
      return kEAbort;
    }
    return kSOk;
  }

 private:
  platform::Machine& machine_;
  const std::vector<Source>& sources_;
  size_t current_index_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The layer
// ---------------------------------------------------------------------------------------------

bool Fail(Error* error, int64_t code, std::string message) {
  // Always returns false, so callers can write `return Fail(...)` or `ok = Fail(...)`. A null
  // `error` just drops the message.
  if (error != nullptr) {
    error->code = code;
    error->message = std::move(message);
  }
  return false;
}

class EngineSevenZip : public SevenZip {
 public:
  explicit EngineSevenZip(Engine engine) : engine_(std::move(engine)) {}

  bool Extract(std::string_view archive_path, std::string_view directory,
               const ProgressFn& progress, Error* error) override;
  bool Create(std::string_view archive_path, const std::vector<SourceFile>& files,
              const ProgressFn& progress, Error* error) override;

 private:
  // Reads every member's name and kind and maps it into `directory`; refuses the archive when a
  // member would land outside it or is a link.
  bool Plan(IInArchive* archive, std::string_view directory, std::vector<Member>* members,
            Error* error);
  std::string StringProperty(IInArchive* archive, uint32_t index, PROPID id, bool* valid);

  Engine engine_;
};

std::string EngineSevenZip::StringProperty(IInArchive* archive, uint32_t index, PROPID id,
                                           bool* valid) {
  PropVariant value;
  value.ui8 = 0;
  *valid = true;
  std::string text;
  // A missing or non-string property yields an empty string and leaves *valid true; only a failed
  // conversion turns it false.
  if (archive->GetProperty(index, id, &value) == kSOk && value.vt == kVtBstr &&
      value.bstr != nullptr) {
    // The length comes from the engine's string-length function rather than from a search for a
    // terminator.
    text = platform::WideToUtf8(std::wstring_view(value.bstr, engine_.sys_string_len(value.bstr)),
                                valid);
  }
  // Cleared on every path, so a string the engine returned is freed with its own allocator.
  engine_.Clear(&value);
  return text;
}

bool EngineSevenZip::Plan(IInArchive* archive, std::string_view directory,
                          std::vector<Member>* members, Error* error) {
  uint32_t count = 0;
  if (HRESULT hr = archive->GetNumberOfItems(&count); hr != kSOk) {
    return Fail(error, CodeOf(hr), "cannot count the members: " + DescribeHresult(hr));
  }
  // One Member per engine index, so ExtractCallback can find a member by the index the engine
  // passes.
  members->assign(count, Member());
  std::vector<std::string> parts;
  for (uint32_t i = 0; i < count; ++i) {
    Member& member = (*members)[i];
    bool valid = true;
    member.name = StringProperty(archive, i, kPidPath, &valid);
    // A flag counts only when the property is a boolean that is set; an error or another type
    // reads as false.
    auto flag = [&](PROPID id) {
      PropVariant value;
      value.ui8 = 0;
      const bool set = archive->GetProperty(i, id, &value) == kSOk && value.vt == kVtBool &&
                       value.bool_value != 0;
      engine_.Clear(&value);
      return set;
    };
    member.is_directory = flag(kPidIsDir);
    member.skip = flag(kPidIsAnti);

    PropVariant attrib;
    attrib.ui8 = 0;
    // The result is ignored: a failed or absent attribute reads as 0.
    archive->GetProperty(i, kPidAttrib, &attrib);
    const uint32_t attributes = attrib.vt == kVtUi4 ? attrib.ui4 : 0;
    engine_.Clear(&attrib);
    // The high 16 bits hold a Unix mode only when the Unix-extension bit is set. For example, a
    // high half of 0x81ED gives mode octal 100755, whose type 0100000 is neither link nor
    // directory and whose 0111 bits make it executable.
    const uint32_t mode = (attributes & kAttribUnixExtension) ? attributes >> 16 : 0;
    const uint32_t type = mode & 0170000;

    std::string why;
    // Checked after the name was read, so the message can show what was decoded.
    if (!valid) {
      return Fail(error, platform::kErrorInvalidName,
                  fmt::format("refused member \"{}\": its name is not valid Unicode", member.name));
    }
    // parts is reused for every member; SplitMemberName clears it first.
    if (!SplitMemberName(member.name, &parts, &why)) {
      return Fail(error, platform::kErrorInvalidName,
                  fmt::format("refused member \"{}\": {} leads outside \"{}\"", member.name, why,
                              directory));
    }
    // Links are refused whatever they point at: a link inside the directory can still be the
    // path a later member is written through, and the product's archives carry none.
    bool ignored = true;
    // Any one of these marks a link: the Unix link type, the reparse-point attribute or a
    // non-empty link-target property. Whether those targets convert validly is ignored.
    const bool link = type == 0120000 || (attributes & kAttribReparsePoint) != 0 ||
                      !StringProperty(archive, i, kPidSymLink, &ignored).empty() ||
                      !StringProperty(archive, i, kPidHardLink, &ignored).empty() ||
                      !StringProperty(archive, i, kPidCopyLink, &ignored).empty();
    if (link) {
      return Fail(error, platform::kErrorNotSupported,
                  fmt::format("refused member \"{}\": links are not extracted", member.name));
    }
    // The Unix type or the directory attribute can make a member a directory even when the IsDir
    // flag was unset.
    if (type == 0040000 || (attributes & kAttribDirectory) != 0) member.is_directory = true;
    // Directories never get the execute mark.
    member.executable = !member.is_directory && (mode & 0111) != 0;
    member.path = JoinWindows(directory, parts, parts.size());
    // A successful split leaves at least one part, so size() - 1 never wraps; a top-level member's
    // parent is the directory itself.
    member.parent = JoinWindows(directory, parts, parts.size() - 1);
  }
  return true;
}

bool EngineSevenZip::Extract(std::string_view archive_path, std::string_view directory,
                             const ProgressFn& progress, Error* error) {
  platform::Machine& machine = platform::Current();
  WinError e = 0;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(archive_path, platform::OpenMode::kRead, &e);
  if (!file) {
    return Fail(error, e, fmt::format("cannot open \"{}\" (Windows error {})", archive_path, e));
  }
  uint64_t size = 0;
  // The size lets InFileStream seek relative to the end.
  if ((e = file->Size(&size)) != 0) {
    return Fail(error, e, fmt::format("cannot read \"{}\" (Windows error {})", archive_path, e));
  }

  Ref<IInArchive> archive;
  // Out() hands the Ref's slot to the engine, which stores the new object's reference there.
  if (HRESULT hr = engine_.create_object(&kClsid7z, &engine_.iid.in_archive, archive.Out());
      hr != kSOk || !archive) {
    return Fail(error, CodeOf(hr), "the engine has no 7z format: " + DescribeHresult(hr));
  }
  Failure failure;
  Progress reporter(progress, &failure);
  {
    // The stream and callback references are dropped when this block ends, right after Open.
    Ref<InFileStream> stream(new InFileStream(engine_, std::move(file), size));
    Ref<OpenCallback> callback(new OpenCallback(engine_, reporter));
    // The signature must stand at the start: a damaged archive is not searched for another one.
    const uint64_t max_check_start = 0;
    const HRESULT hr = archive->Open(stream.get(), &max_check_start, callback.get());
    // S_FALSE from Open means the data was not recognised; it is reported with the kOp code for
    // "not an archive".
    if (hr == kSFalse) {
      return Fail(
          error, kOpIsNotArc,
          fmt::format("\"{}\" is not a 7z archive or its headers are damaged", archive_path));
    }
    if (hr != kSOk) {
      // A failure recorded during the open is reported instead of the engine's own code.
      if (failure.Get(error)) return false;
      return Fail(error, CodeOf(hr),
                  fmt::format("cannot open \"{}\": {}", archive_path, DescribeHresult(hr)));
    }
  }

  std::vector<Member> members;
  // Plan runs before anything touches the disk, so a refused member leaves no trace.
  bool ok = Plan(archive.get(), directory, &members, error);
  // The target directory is created only after every member was accepted.
  if (ok && (e = machine.CreateDirectories(directory)) != 0) {
    ok = Fail(error, e, fmt::format("cannot create \"{}\" (Windows error {})", directory, e));
  }
  if (ok) {
    Ref<ExtractCallback> callback(
        new ExtractCallback(engine_, machine, members, &reporter, &failure));
    const HRESULT hr = archive->Extract(nullptr, 0xFFFFFFFFu, 0, callback.get());
    // Closes a stream the engine left open when it stopped, so that member's write error is not
    // lost.
    const HRESULT finished = callback->FinishCurrent();
    // The first recorded failure comes first; otherwise the engine's code; otherwise the result of
    // the final close.
    if (failure.Get(error)) {
      ok = false;
    } else if (hr != kSOk || finished != kSOk) {
      const HRESULT code = hr != kSOk ? hr : finished;
      ok = Fail(error, CodeOf(code),
                fmt::format("extracting \"{}\" failed: {}", archive_path, DescribeHresult(code)));
    }
  }
  // Reached after every successful open, including when Plan refused the archive.
  archive->Close();
  return ok;
}

bool EngineSevenZip::Create(std::string_view archive_path, const std::vector<SourceFile>& files,
                            const ProgressFn& progress, Error* error) {
  platform::Machine& machine = platform::Current();
  std::vector<Source> sources;
  std::vector<std::string> parts;
  for (const SourceFile& file : files) {
    std::string why;
    // The same rules as for extraction, so the archive written here passes its own checks when
    // extracted.
    if (!SplitMemberName(file.archive_name, &parts, &why)) {
      return Fail(
          error, platform::kErrorInvalidName,
          fmt::format("cannot store \"{}\" as \"{}\": {}", file.path, file.archive_name, why));
    }
    Source source;
    std::string joined;
    // The kept components are rejoined with "/"; for example, "a\.\b//c" becomes "a/b/c".
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
    source.name = platform::Utf8ToWide(joined);
    source.path = file.path;
    WinError e = 0;
    // Each source is opened now only to read its size and fail early if it is unreadable. The
    // handle closes at the end of this iteration, and GetStream opens the file again.
    std::unique_ptr<platform::File> handle =
        machine.OpenFile(file.path, platform::OpenMode::kRead, &e);
    if (handle) e = handle->Size(&source.size);
    if (e != 0) {
      return Fail(error, e, fmt::format("cannot read \"{}\" (Windows error {})", file.path, e));
    }
    sources.push_back(std::move(source));
  }

  Ref<IOutArchive> archive;
  if (HRESULT hr = engine_.create_object(&kClsid7z, &engine_.iid.out_archive, archive.Out());
      hr != kSOk || !archive) {
    return Fail(error, CodeOf(hr), "the engine cannot write 7z: " + DescribeHresult(hr));
  }
  {
    Ref<ISetProperties> settings;
    // When the archive object offers no ISetProperties, packing goes on without choosing a method.
    if (archive->QueryInterface(engine_.iid.set_properties, settings.Out()) == kSOk && settings) {
      const wchar_t* names[] = {L"0"};
      PropVariant values[1];
      values[0].vt = kVtBstr;
      values[0].bstr = engine_.sys_alloc_string(L"LZMA2");
      const HRESULT hr = settings->SetProperties(names, values, 1);
      // Freed right after the call with the engine's allocator.
      engine_.Clear(&values[0]);
      if (hr != kSOk) {
        return Fail(error, CodeOf(hr), "the engine refused LZMA2: " + DescribeHresult(hr));
      }
    }
  }

  const std::string target(archive_path);
  // The archive is written under target + ".tmp", so a failed or cancelled run never leaves a
  // partial file under the target's name.
  const std::string temporary = target + ".tmp";
  WinError e = 0;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(temporary, platform::OpenMode::kCreateAlways, &e);
  if (!file) {
    return Fail(error, e, fmt::format("cannot create \"{}\" (Windows error {})", temporary, e));
  }
  Failure failure;
  Progress reporter(progress, &failure);
  // Like ExtractCallback's, the 4 MiB buffer is allocated once; here a single stream uses it for
  // the whole archive.
  std::vector<char> buffer(kWriteBuffer);
  HRESULT hr = kSOk;
  WinError written = 0;
  {
    Ref<OutFileStream> stream(new OutFileStream(engine_, std::move(file), temporary, &buffer));
    Ref<UpdateCallback> callback(
        new UpdateCallback(engine_, machine, sources, &reporter, &failure));
    hr = archive->UpdateItems(stream.get(), static_cast<uint32_t>(sources.size()), callback.get());
    // The archive must be whole on disk before it takes the target's name.
    written = stream->Finish(true);
  }
  archive.Reset();
  bool ok = true;
  // Same order of precedence as in Extract: the recorded failure, then the engine's code, then the
  // write or sync error, then the rename.
  if (failure.Get(error)) {
    ok = false;
  } else if (hr != kSOk) {
    ok = Fail(error, CodeOf(hr),
              fmt::format("creating \"{}\" failed: {}", target, DescribeHresult(hr)));
  } else if (written != 0) {
    ok = Fail(error, written,
              fmt::format("cannot write \"{}\" (Windows error {})", temporary, written));
  } else if ((e = machine.Rename(temporary, target, true)) != 0) {
    ok = Fail(
        error, e,
        fmt::format("cannot rename \"{}\" to \"{}\" (Windows error {})", temporary, target, e));
  }
  // Any failure after the temporary file was created removes it, including a failed rename.
  if (!ok) machine.RemoveFile(temporary);
  return ok;
}

}  // namespace

std::unique_ptr<SevenZip> SevenZip::Load(std::string_view library_path, Error* error) {
  WinError e = 0;
  std::string detail;
  Engine engine;
  engine.library = platform::Current().LoadLibrary(library_path, &e, &detail);
  if (!engine.library) {
    Fail(error, e,
         fmt::format("cannot load the 7-Zip engine \"{}\": {} (Windows error {})", library_path,
                     detail, e));
    return nullptr;
  }
  std::string missing;
  auto symbol = [&](const char* name) {
    void* address = engine.library->Symbol(name);
    // Only the first missing name is kept for the message, but every lookup still runs.
    if (address == nullptr && missing.empty()) missing = name;
    return address;
  };
  engine.create_object = reinterpret_cast<CreateObjectFn>(symbol("CreateObject"));
  // The engine's strings are OLE strings: the library carries its own allocator where the system
  // has none (p7zip), else it uses the system's OLE automation library, and so must we.
  platform::Library* strings = engine.library.get();
  // This probe is not recorded as missing; its absence only makes the system's OLE automation
  // library the source of the string functions.
  if (strings->Symbol("SysAllocString") == nullptr) {
    engine.ole_library = platform::Current().LoadLibrary(kOleAutomationLibrary, &e, &detail);
    // If that library cannot be loaded either, the strings stay with the engine library, and the
    // lookups below record SysAllocString as missing.
    if (engine.ole_library) strings = engine.ole_library.get();
  }
  auto string_function = [&](const char* name) {
    void* address = strings->Symbol(name);
    if (address == nullptr && missing.empty()) missing = name;
    return address;
  };
  engine.sys_alloc_string = reinterpret_cast<SysAllocStringFn>(string_function("SysAllocString"));
  engine.sys_free_string = reinterpret_cast<SysFreeStringFn>(string_function("SysFreeString"));
  engine.sys_string_len = reinterpret_cast<SysStringLenFn>(string_function("SysStringLen"));
  engine.iid = kPublishedIids;
  // Checked once after every lookup, so a single message names the first absent function.
  if (!missing.empty()) {
    Fail(error, kErrorProcNotFound,
         fmt::format("\"{}\" is not a 7-Zip engine library: it lacks {}", library_path, missing));
    return nullptr;
  }
  return std::make_unique<EngineSevenZip>(std::move(engine));
}

}  // namespace archive
