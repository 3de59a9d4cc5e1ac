/*
 * Converts between UTF-8 and the UTF-16 strings of the W functions, and builds and checks the
 * security of named kernel objects around the user SID of the process token. The SID is read once
 * and cached; UserOnlyAttributes turns it into an owner-and-DACL descriptor kept for the whole
 * process, and OwnedByUserAlone compares an existing object's owner and allowing ACEs against that
 * same SID. When the SID cannot be read, the attributes are null and every ownership check answers
 * false.
 */
#include "platform/windows/win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <vector>

#include "platform/text.h"

namespace platform::win {

// wchar_t is 16 bits on Windows, so each char16_t unit carries over unchanged.
std::wstring Wide(std::string_view utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// The reinterpretation relies on wchar_t and char16_t both being 16-bit units on Windows.
std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()),
                                         wide.size()));
}

namespace {

// The user SID of the process token; empty when it cannot be read.
std::vector<uint8_t> ReadUserSid() {
  HANDLE token_raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_raw)) return {};
  Handle token(token_raw);
  DWORD size = 0;
  // With no buffer this call only reports the needed size and fails by design; its result is not
  // checked.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // Zero means the size query itself failed; the 4096 cap bounds the allocation.
  if (size == 0 || size > 4096) return {};
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  // The SID points into `buffer`, so its bytes are copied out before `buffer` goes out of scope.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

const std::vector<uint8_t>& UserSid() {
  // Read on first use only; an empty result from a failed read is cached too and never retried.
  static const std::vector<uint8_t> sid = ReadUserSid();
  return sid;
}

}  // namespace

SECURITY_ATTRIBUTES* UserOnlyAttributes() {
  // Built once and kept for the process: every named object of the product gets the same one.
  static SECURITY_ATTRIBUTES* attributes = []() -> SECURITY_ATTRIBUTES* {
    const std::vector<uint8_t>& sid = UserSid();
    if (sid.empty()) return nullptr;
    wchar_t* text = nullptr;
    // The string form of the SID is needed to splice it into the SDDL text below.
    if (!ConvertSidToStringSidW(const_cast<uint8_t*>(sid.data()), &text)) return nullptr;
    // Owner the user; a protected DACL (nothing inherited) granting the user everything.
    const std::wstring sddl = L"O:" + std::wstring(text) + L"D:P(A;;GA;;;" + text + L")";
    LocalFree(text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return nullptr;
    }
    // Neither the descriptor nor the struct is ever freed; a failure above caches null for the
    // process instead.
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  }();
  return attributes;
}

bool OwnedByUserAlone(HANDLE object) {
  const std::vector<uint8_t>& sid = UserSid();
  // With no SID of our own, nothing can be proved ours.
  if (sid.empty()) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // `descriptor` holds the memory that `owner` and `dacl` point into, so it is freed only after
  // the loop.
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const PSID user = const_cast<uint8_t*>(sid.data());
  // A null DACL admits everyone.
  bool ours = owner != nullptr && EqualSid(owner, user) && dacl != nullptr;
  // An empty DACL passes the loop untouched and counts as ours; deny ACEs are skipped because they
  // only narrow access.
  for (DWORD i = 0; ours && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ours = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ours = false;  // callback and object ACEs: whom they admit is not ours to judge
      break;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first DWORD of the SID stored inline in the ACE, so its address is the SID.
    ours = EqualSid(const_cast<DWORD*>(&allowed->SidStart), user);
  }
  LocalFree(descriptor);
  return ours;
}

}  // namespace platform::win
