#pragma once

// What the 7z layer needs around the engine's binary interface: the loaded engine with its
// string functions, reference counting for the COM objects of ours that the engine calls, a
// holder of one reference, and readable texts for the engine's result codes.
//
// Internal to src/archive: nothing outside this folder includes it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "archive/engine_abi.h"
#include "platform/machine.h"

namespace archive::engine {

struct Engine {
  std::unique_ptr<platform::Library> library;
  std::unique_ptr<platform::Library> ole_library;  // when the engine has no string allocator
  CreateObjectFn create_object = nullptr;
  SysAllocStringFn sys_alloc_string = nullptr;
  SysFreeStringFn sys_free_string = nullptr;
  SysStringLenFn sys_string_len = nullptr;
  Iids iid{};

  // Empties a value the engine filled, freeing its string with the engine's own allocator.
  void Clear(PropVariant* value) const {
    if (value->vt == kVtBstr && value->bstr != nullptr) sys_free_string(value->bstr);
    value->vt = kVtEmpty;
    value->ui8 = 0;
  }
};

inline bool SameGuid(const Guid& a, const Guid& b) {
  return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}

// "0x80004005" for a result code.
std::string HexCode(HRESULT hr);

// The code an Error carries for an engine result: the HRESULT's 32 bits, unsigned, so that
// 0x80004005 reads as 2147500037 and never as a negative number.
inline int64_t CodeOf(HRESULT hr) { return static_cast<int64_t>(static_cast<uint32_t>(hr)); }

std::string DescribeHresult(HRESULT hr);
// The text of an extraction's operation result (kOp…).
std::string DescribeOperationResult(int32_t result);

// Reference counting for an object that implements one engine interface (with its bases). The
// engine may hold a reference past the call that handed it out; the object ends with the last
// Release.
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const Engine& engine) : engine_(engine) {}
  virtual ~ComObject() = default;

  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Answers for IUnknown and the ids given (the interface and its bases).
  HRESULT Answer(const Guid& iid, void** object, std::initializer_list<const Guid*> ids) {
    if (object == nullptr) return kEInvalidArg;
    *object = nullptr;
    bool match = SameGuid(iid, engine_.iid.unknown);
    for (const Guid* id : ids) match = match || SameGuid(iid, *id);
    if (!match) return kENoInterface;
    AddRef();
    *object = static_cast<Interface*>(this);
    return kSOk;
  }

  const Engine& engine_;

 private:
  std::atomic<uint32_t> refs_{0};
};

// Holds one reference to an engine interface (or one of ours) and releases it.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For out-parameters that hand over a reference.
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace archive::engine
