// The antivirus products the Windows security centre knows, through WMI
// (ROOT\SecurityCenter2, class AntiVirusProduct).

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/windows/win_machine.h"

namespace platform {
namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
class Com {
 public:
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

WinError FromHresult(HRESULT hr) {
  if (SUCCEEDED(hr)) return kErrorSuccess;
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return HRESULT_CODE(hr);
  return kErrorGenFailure;
}

// Bounds on what the security centre may hand back: its products are a handful.
constexpr size_t kMaxProducts = 64;
constexpr long kNextTimeoutMs = 10000;

// On the calling thread, which has entered the multithreaded apartment.
WinError AskSecurityCenter(std::vector<std::string>* names) {
  // The process's default security, as a WMI client needs it; a process that already set its own
  // (RPC_E_TOO_LATE) keeps it.
  const HRESULT security =
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(security) && security != RPC_E_TOO_LATE) return FromHresult(security);
  Com<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return FromHresult(hr);
  Com<IWbemServices> services;
  hr = locator->ConnectServer(Bstr(L"ROOT\\SecurityCenter2").get(), nullptr, nullptr, nullptr, 0,
                              nullptr, nullptr, services.out());
  if (FAILED(hr)) return FromHresult(hr);
  hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return FromHresult(hr);
  Com<IEnumWbemClassObject> results;
  hr = services->ExecQuery(Bstr(L"WQL").get(), Bstr(L"SELECT * FROM AntiVirusProduct").get(),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           results.out());
  if (FAILED(hr)) return FromHresult(hr);
  while (names->size() < kMaxProducts) {
    Com<IWbemClassObject> product;
    ULONG returned = 0;
    hr = results->Next(kNextTimeoutMs, 1, product.out(), &returned);
    if (FAILED(hr)) return FromHresult(hr);
    if (returned == 0) break;  // the end, or no answer within the bound
    VARIANT name;
    VariantInit(&name);
    if (SUCCEEDED(product->Get(L"displayName", 0, &name, nullptr, nullptr)) &&
        name.vt == VT_BSTR && name.bstrVal != nullptr) {
      names->push_back(win::Narrow(name.bstrVal));
    }
    VariantClear(&name);
  }
  return kErrorSuccess;
}

}  // namespace

WinError WinMachine::QuerySecurityProducts(std::vector<std::string>* names) const {
  names->clear();
  if (facts_.raw->is_object()) {
    auto pinned = facts_.raw->find("security_products");
    if (pinned != facts_.raw->end() && pinned->is_array()) {
      for (const nlohmann::json& name : *pinned) {
        if (name.is_string()) names->push_back(name.get<std::string>());
      }
      return kErrorSuccess;
    }
  }
  // A thread of its own, so that the caller's apartment (a window's, or none) is left as it is.
  WinError error = kErrorSuccess;
  std::thread([&] {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) {
      error = FromHresult(com);
      return;
    }
    error = AskSecurityCenter(names);
    CoUninitialize();
  }).join();
  if (error != kErrorSuccess) names->clear();
  return error;
}

}  // namespace platform
