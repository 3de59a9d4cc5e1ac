// Windows only: the kernel objects under a channel are this user's alone, and a segment someone
// else made, or made open to others, is refused before a byte of it is used.

#include <windows.h>

#include "platform/undo_windows_macros.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract_machine.h"

namespace contract {
namespace {

// Widens one byte to one wchar_t, so it only suits the ASCII segment names built here.
std::wstring Ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The process user's SID as text ("S-1-5-21-…").
std::wstring UserSid() {
  HANDLE token = nullptr;
  // An empty result makes the test's ASSERT on the user SID fail, instead of comparing against
  // nothing.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  // 1024 bytes is taken as room for TOKEN_USER and its SID. If the call fails for lack of room,
  // read is false and the result is empty.
  std::vector<uint8_t> buffer(1024);
  DWORD size = 0;
  const bool read =
      GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  // The token can be closed here because the SID lives inside buffer, which stays alive until the
  // function returns.
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!read ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return L"";
  }
  std::wstring sid = text;
  // ConvertSidToStringSidW allocates the text with LocalAlloc, so LocalFree releases it.
  LocalFree(text);
  return sid;
}

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  // "?" never equals a real SID text, so a failed conversion fails the comparison it feeds.
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

TEST(WindowsSharedMemoryTest, SegmentsAreTheUsersAloneAndOthersAreRefused) {
  ContractMachine contract;
  platform::Machine& m = contract.machine();
  const std::wstring user = UserSid();
  ASSERT_FALSE(user.empty());
  // The process id plus the tick count keeps names from this run apart from objects another run
  // may still hold.
  const std::string stem = "owner-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64());

  // Ours: owned by the user, whatever the token's default owner, and open to the user alone.
  platform::WinError error = 0;
  std::string detail;
  auto ours = m.OpenSharedMemory(platform::Namespace::kLocal, stem, 4096, nullptr, &error, &detail);
  ASSERT_NE(ours, nullptr) << detail;
  // READ_CONTROL is the only access needed to read the owner and the DACL.
  HANDLE mapping = OpenFileMappingW(READ_CONTROL, FALSE,
                                    Ascii(m.SharedMemoryName(platform::Namespace::kLocal, stem)).c_str());
  ASSERT_NE(mapping, nullptr) << GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SidText(owner), user);
  ASSERT_NE(dacl, nullptr);
  // Exactly one ACE, an access-allowed one for the user, means no other account is granted
  // anything.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), user);
  // owner and dacl point into descriptor, so it is freed only after their last use.
  LocalFree(descriptor);
  CloseHandle(mapping);

  // Squatted: the name taken first with someone else's descriptor.
  struct Case {
    const char* what;
    std::wstring sddl;
  };
  const Case cases[] = {
      {"another user's", L"O:S-1-5-21-1111-2222-3333-1001D:P(A;;GA;;;WD)"},
      {"open to everyone", L"O:" + user + L"D:P(A;;GA;;;" + user + L")(A;;GA;;;WD)"},
      {"without a DACL", L"O:" + user + L"D:NO_ACCESS_CONTROL"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case takes a fresh name so the earlier squatting objects cannot affect it.
    const std::string name = stem + "-squat" + std::to_string(index++);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
    // The converted descriptor is only needed while the mapping is created, and it is freed right
    // after.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
    HANDLE squat = CreateFileMappingW(
        INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096,
        Ascii(m.SharedMemoryName(platform::Namespace::kLocal, name)).c_str());
    LocalFree(attributes.lpSecurityDescriptor);
    ASSERT_NE(squat, nullptr) << GetLastError();
    // Resetting error lets the check see only the value this OpenSharedMemory call reports.
    error = 0;
    EXPECT_EQ(m.OpenSharedMemory(platform::Namespace::kLocal, name, 4096, nullptr, &error, &detail),
              nullptr);
    EXPECT_EQ(error, platform::kErrorAccessDenied) << detail;
    // The squatting handle stays open until after the refusal, so the named object exists when
    // OpenSharedMemory finds it.
    CloseHandle(squat);
  }
}

}  // namespace
}  // namespace contract
