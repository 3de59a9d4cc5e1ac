#pragma once

// The binary interface of the 7-Zip engine library, as far as this layer uses it: plain COM
// objects (vtable slot 0 QueryInterface, 1 AddRef, 2 Release, then each interface's methods in
// the order below, base interface first), results as 32-bit HRESULTs, strings as wchar_t, which
// is 4 bytes on Linux and 2 on Windows. Written from the engine's published interface
// description, interface ids included (a Windows build of the engine exports none; the Linux one
// exports them as data, and a test holds the two equal).
//
// Internal to src/archive: nothing outside this folder includes it.

#include <cstdint>

namespace archive::engine {

using HRESULT = int32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;

inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kSFalse = 1;
inline constexpr HRESULT kENotImpl = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT kENoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kEAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kNegativeSeek = static_cast<HRESULT>(0x80070083u);

// HRESULT_FROM_WIN32.
inline HRESULT FromWin32(uint32_t error) {
  return error == 0 ? kSOk : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// The engine's interface ids: 23170F69-40C1-278A-0000-00gg00ii0000 for group gg and interface
// ii, except IUnknown's, which is COM's.
constexpr Guid EngineIid(uint8_t group, uint8_t id) {
  return {0x23170F69, 0x40C1, 0x278A, {0x00, 0x00, 0x00, group, 0x00, id, 0x00, 0x00}};
}

struct Iids {
  Guid unknown, sequential_in, sequential_out, in_stream, out_stream, progress, open_callback,
      extract_callback, in_archive, update_callback, out_archive, set_properties;
};

inline constexpr Iids kPublishedIids = {
    .unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    .sequential_in = EngineIid(3, 0x01),
    .sequential_out = EngineIid(3, 0x02),
    .in_stream = EngineIid(3, 0x03),
    .out_stream = EngineIid(3, 0x04),
    .progress = EngineIid(0, 0x05),
    .open_callback = EngineIid(6, 0x10),
    .extract_callback = EngineIid(6, 0x20),
    .in_archive = EngineIid(6, 0x60),
    .update_callback = EngineIid(6, 0x80),
    .out_archive = EngineIid(6, 0xA0),
    .set_properties = EngineIid(6, 0x03),
};

// The class id of the 7z format handler.
inline constexpr Guid kClsid7z = {
    0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

struct FileTime {
  uint32_t low;
  uint32_t high;
};

enum : VARTYPE {
  kVtEmpty = 0,
  kVtBstr = 8,
  kVtBool = 11,
  kVtUi4 = 19,
  kVtUi8 = 21,
  kVtFileTime = 64,
};
inline constexpr int16_t kVariantTrue = -1;

struct PropVariant {
  VARTYPE vt = kVtEmpty;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint16_t reserved3 = 0;
  union {
    int16_t bool_value;
    uint32_t ui4;
    uint64_t ui8;
    FileTime file_time;
    BSTR bstr;
  };
};
static_assert(sizeof(PropVariant) == 16);

// Item properties (kpid…).
enum : PROPID {
  kPidPath = 3,
  kPidIsDir = 6,
  kPidSize = 7,
  kPidAttrib = 9,
  kPidMTime = 12,
  kPidIsAnti = 21,
  kPidSymLink = 54,
  kPidNtReparse = 89,
  kPidHardLink = 90,
  kPidCopyLink = 95,
};

// Windows attribute bits as the engine reports them. With kAttribUnixExtension set, the high 16
// bits hold the member's Unix st_mode.
inline constexpr uint32_t kAttribDirectory = 0x10;
inline constexpr uint32_t kAttribReparsePoint = 0x400;
inline constexpr uint32_t kAttribUnixExtension = 0x8000;

// Extraction modes and per-item results.
inline constexpr int32_t kAskExtract = 0;
enum : int32_t {
  kOpOk = 0,
  kOpUnsupportedMethod = 1,
  kOpDataError = 2,
  kOpCrcError = 3,
  kOpUnavailable = 4,
  kOpUnexpectedEnd = 5,
  kOpDataAfterEnd = 6,
  kOpIsNotArc = 7,
  kOpHeadersError = 8,
  kOpWrongPassword = 9,
};

inline constexpr uint32_t kSeekSet = 0;
inline constexpr uint32_t kSeekCur = 1;
inline constexpr uint32_t kSeekEnd = 2;

// The engine's base interface has no destructor slot, so ours has none either; objects end through
// Release.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class ISequentialInStream : public IUnknown {
 public:
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;

 protected:
  ~ISequentialInStream() = default;
};

class ISequentialOutStream : public IUnknown {
 public:
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;

 protected:
  ~ISequentialOutStream() = default;
};

class IInStream : public ISequentialInStream {
 public:
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;

 protected:
  ~IInStream() = default;
};

class IOutStream : public ISequentialOutStream {
 public:
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;

 protected:
  ~IOutStream() = default;
};

class IProgress : public IUnknown {
 public:
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;

 protected:
  ~IProgress() = default;
};

class IArchiveOpenCallback : public IUnknown {
 public:
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;

 protected:
  ~IArchiveOpenCallback() = default;
};

class IArchiveExtractCallback : public IProgress {
 public:
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) = 0;
  virtual HRESULT PrepareOperation(int32_t mode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;

 protected:
  ~IArchiveExtractCallback() = default;
};

class IInArchive : public IUnknown {
 public:
  virtual HRESULT Open(IInStream* stream, const uint64_t* max_check_start,
                       IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) = 0;
  // `indices` null with `count` 0xFFFFFFFF extracts every item.
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID id, PropVariant* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;

 protected:
  ~IInArchive() = default;
};

class IArchiveUpdateCallback : public IProgress {
 public:
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* new_data, int32_t* new_props,
                                    uint32_t* index_in_archive) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;

 protected:
  ~IArchiveUpdateCallback() = default;
};

class IOutArchive : public IUnknown {
 public:
  virtual HRESULT UpdateItems(ISequentialOutStream* stream, uint32_t count,
                              IArchiveUpdateCallback* callback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;

 protected:
  ~IOutArchive() = default;
};

class ISetProperties : public IUnknown {
 public:
  virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values,
                                uint32_t count) = 0;

 protected:
  ~ISetProperties() = default;
};

// Exported functions.
using CreateObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** object);
using SysAllocStringFn = BSTR (*)(const wchar_t* text);
using SysFreeStringFn = void (*)(BSTR text);
using SysStringLenFn = uint32_t (*)(BSTR text);  // characters, embedded NULs included

}  // namespace archive::engine
