#pragma once

// Replacing the running installer with a newer copy before anything is shown: the back-end's
// downloader policy says whether one should run instead, the copy is downloaded into the user's
// temporary directory together with its detached signature, and it is started only when that
// signature verifies with the publisher's key. The new copy gets "--disable-self-update" so that
// it never updates itself again.
//
// Start-up runs these once, on the main thread, in order; they keep the last download URL and the
// downloaded path as process-wide state between the calls. Needs the machine, ProductPaths and
// GlobalConfig initialised.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class File;
}

namespace self_update {

// The answer's "data". Only need_update and download_url are used; the others must be present.
struct DownloaderPolicy {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
};

// The policy request body: "env_info", "report_data" (the install configuration text as reported)
// and "version" (the installer's).
nlohmann::json BuildPolicyRequest();

// Reads the answer text. nullopt when "msg" is not exactly "SUCCESS" (no update, nothing logged).
// Throws (nlohmann::json::exception or std::runtime_error, both std::exception) for text that is
// not JSON, a missing member of "data" or one of the wrong type, or a number outside 32 bits.
std::optional<DownloaderPolicy> ParsePolicyAnswer(const std::string& body);

// The policy request (libcurl, then the second transport). True when an update is to be done;
// remembers download_url. Failures log one line and answer false.
bool IsNeedSelfUpdate();

// "<temp>\pelorin_installer_<n>.exe", n the system clock in 100-ns units since 1970 modulo 10000.
std::string UpdateTargetPath(uint64_t ticks_100ns);

// Downloads the remembered URL into a new file private to the user and "<URL>.sig" (each on
// libcurl, then the second transport) and checks the copy (VerifyUpdate) against the running
// version. A URL that is not HTTPS is refused before anything is downloaded. True only when the new
// installer is on disk and verified; otherwise logs one line, removes what it downloaded and
// answers false.
bool Update();

// Starts the verified installer with `--disable-self-update "1" ` only, without waiting: the bytes
// that were checked, from the file held open since the check. True when it started.
bool Relaunch();

// The publisher's public key (PEM): PELORIN_UPDATE_KEY when set and not empty, else the build's
// key; a Release or MinSizeRel build always answers its own key.
std::string UpdatePublicKeyPem();

// Largest detached signature read (an RSA-16384 signature is 2 KiB).
inline constexpr size_t kMaxSignatureBytes = 4096;

// Whether an update may be downloaded from `url`: HTTPS only, so that nothing on the way can
// choose what is offered.
bool IsUpdateUrlAllowed(std::string_view url);

// Whether `candidate` is a later version than `running`: both dotted decimal numbers ("3.1.0.9"),
// compared part by part, a missing part counting as 0. Text that is no such version is never
// later, and a `running` that is none is later than everything.
bool IsLaterVersion(std::string_view candidate, std::string_view running);

// The check between a downloaded copy at `path` and its start, on one open of the file: the
// signature verifies with `public_pem` (VerifyFileSignature), and the install configuration at the
// end of those signed bytes names a version later than `running_version`. The version is part of
// what the publisher signed, so an older copy that was legitimately signed in its day cannot be
// passed off as an update. On false, *why says what failed.
// With `checked`, a true answer leaves there the open file the check read, for the start.
bool VerifyUpdate(std::string_view path, std::string_view signature, std::string_view public_pem,
                  std::string_view running_version, std::string* why,
                  std::unique_ptr<platform::File>* checked = nullptr);

// Whether `signature` is an RSA-SHA256 (PKCS#1 v1.5) signature of the file at `path`
// (Windows-form) by the key `public_pem`. The file is read in pieces. On false, *why says what
// failed (unreadable key or file, or a signature that does not match).
bool VerifyFileSignature(std::string_view path, std::string_view signature,
                         std::string_view public_pem, std::string* why);

}  // namespace self_update
