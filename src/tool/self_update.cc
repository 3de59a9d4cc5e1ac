/*
 * Asks the back-end whether a newer installer exists, downloads it with a detached signature,
 * checks both and restarts from the checked copy. IsNeedSelfUpdate stores the policy's download
 * URL in last_download_url; Update must follow it, fetching the file and its ".sig" into the temp
 * folder and leaving downloaded_path and the still-open downloaded_file only when VerifyUpdate
 * accepts them. Relaunch then starts that open image with self-update disabled. VerifyUpdate
 * checks an RSA SHA-256 signature over the whole file, then requires its embedded install
 * configuration to name a strictly later version than the running one.
 */
#include "tool/self_update.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/config_block.h"
#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "env/env_info.h"
#include "net/api_host.h"
#include "net/file_fetch.h"
#include "net/http_request.h"
#include "net/win_http_client.h"
#include "platform/current_machine.h"
#include "sys/utils.h"

#if !defined(PELORIN_DEFAULT_UPDATE_KEY) || !defined(PELORIN_UPDATE_KEY_FROM_ENVIRONMENT)
#error \
    "PELORIN_DEFAULT_UPDATE_KEY and PELORIN_UPDATE_KEY_FROM_ENVIRONMENT must be defined by the build"
#endif

namespace self_update {

namespace {

constexpr char kPolicyPath[] = "/pc_qrv/pcqrv_get_downloader_policy";

// Process-wide, written and read by start-up's thread only.
std::string last_download_url;
// Empty unless the last Update passed every check; Relaunch refuses to start anything while it is
// empty.
std::string downloaded_path;
std::unique_ptr<platform::File> downloaded_file;  // the checked copy, held open until it starts

// data.at throws when the key is missing; the callers of ParsePolicyAnswer catch that as
// std::exception.
int32_t Int32Member(const nlohmann::json& data, const char* key) {
  const nlohmann::json& value = data.at(key);
  if (!value.is_number_integer()) {
    throw std::runtime_error(fmt::format("\"{}\" is not an integer", key));
  }
  // get<int32_t> would wrap a larger number silently.
  const bool fits = value.is_number_unsigned()
                        ? value.get<uint64_t>() <= std::numeric_limits<int32_t>::max()
                        : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                              value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!fits) throw std::runtime_error(fmt::format("\"{}\" is outside 32 bits", key));
  return value.get<int32_t>();
}

// One file from `url` into `path` over both transports in turn, each ending the transfer once more
// than `max_bytes` arrive. The answer is that of the last attempt.
net::HttpResult DownloadFile(const std::string& url, const std::string& path,
                             uint64_t max_bytes = std::numeric_limits<uint64_t>::max()) {
  // last() is the outcome of the final attempt, so a first failure followed by a success reads as
  // success.
  net::FileFetchSteps steps;
  steps.max_bytes = max_bytes;
  return net::FetchFile(url, path, steps).last();
}

void RemoveIfPresent(const std::string& path) {
  platform::Machine& machine = platform::Current();
  // Only a file that exists is removed, so a missing one is not an error; the removal's own result
  // is not checked.
  if (machine.GetAttributes(path) != platform::kInvalidFileAttributes) machine.RemoveFile(path);
}

// At most kMaxSignatureBytes of the file; false when it is larger or unreadable.
bool ReadSignature(const std::string& path, std::string* signature) {
  // The size is checked before reading, so a file over kMaxSignatureBytes is never read into
  // memory; a short read fails, since only a whole signature can verify.
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      platform::Current().OpenFile(path, platform::OpenMode::kRead, &error);
  uint64_t size = 0;
  if (!file || file->Size(&size) != platform::kErrorSuccess || size > kMaxSignatureBytes) {
    return false;
  }
  signature->resize(size);
  size_t read = 0;
  if (file->ReadAt(0, signature->data(), signature->size(), &read) != platform::kErrorSuccess ||
      read != size) {
    return false;
  }
  return true;
}

// "3.1.0.9" as its numbers; nullopt for anything else (empty parts, signs, letters, overflow).
std::optional<std::vector<uint64_t>> VersionParts(std::string_view text) {
  // Each part is limited to nine digits, so a value stays below 10^9 and cannot overflow; "3..1",
  // ".3", "3." and "+3" all give nullopt because some part is empty or holds a non-digit.
  std::vector<uint64_t> parts;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Deleters that free the OpenSSL objects on every early return from VerifySignatureOf.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

nlohmann::json BuildPolicyRequest() {
  const GlobalConfig& config = GlobalConfig::Instance();
  return nlohmann::json{
      {"env_info", env::ToJson(env::BuildEnvInfo())},
      {"report_data", config.install_config_report},
      {"version", config.version},
  };
}

// parse and at() throw on malformed text or missing members, and IsNeedSelfUpdate turns those into
// no update; a msg other than "SUCCESS" is not an error and answers nullopt.
std::optional<DownloaderPolicy> ParsePolicyAnswer(const std::string& body) {
  nlohmann::json answer = nlohmann::json::parse(body);
  const nlohmann::json& msg = answer.at("msg");
  if (!msg.is_string() || msg.get<std::string>() != "SUCCESS") return std::nullopt;
  const nlohmann::json& data = answer.at("data");
  DownloaderPolicy policy;
  policy.need_update = Int32Member(data, "need_update");
  policy.policy_id = Int32Member(data, "policy_id");
  policy.supply_id = Int32Member(data, "supply_id");
  // get<std::string> throws when download_url is not text.
  policy.download_url = data.at("download_url").get<std::string>();
  return policy;
}

// Transport and parse failures both read as no update. last_download_url is set from any parsed
// policy, even one whose need_update is not 1.
bool IsNeedSelfUpdate() {
  const std::string url = net::ApiUrl(kPolicyPath, ProductPaths::Instance().IsApiDebugMode());
  const std::string body = BuildPolicyRequest().dump();
  net::HttpResult result = net::HttpPostJson(url, body);
  if (!result.OkWithBody()) {
    // The second transport is tried with the same body only after the first fails.
    result = net::WinHttpPost(url, body, "");
    if (!result.OkWithBody()) {
      LOG("http request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
      return false;
    }
  }
  try {
    std::optional<DownloaderPolicy> policy = ParsePolicyAnswer(result.body);
    if (!policy) return false;
    last_download_url = policy->download_url;
    return policy->need_update == 1;
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return false;
  }
}

// Only the last four decimal digits of the tick count name the file: ticks 133500000001234 give
// "pelorin_installer_1234.exe". An unknown temp folder gives JoinPath an empty directory.
std::string UpdateTargetPath(uint64_t ticks_100ns) {
  std::string temp = platform::Current().KnownFolderPath(platform::KnownFolder::kTemp).value_or("");
  return JoinPath(temp, fmt::format("pelorin_installer_{}.exe", ticks_100ns % 10000));
}

bool Update() {
  using Ticks = std::chrono::duration<uint64_t, std::ratio<1, 10000000>>;
  // Ticks are 100-nanosecond units since the system clock's epoch.
  const uint64_t ticks =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string target = UpdateTargetPath(ticks);
  const std::string signature_path = target + ".sig";
  // Leftovers under the same names are removed and the previous result is cleared before any
  // check, so every refusal below leaves nothing for Relaunch.
  RemoveIfPresent(target);
  RemoveIfPresent(signature_path);
  downloaded_path.clear();
  downloaded_file.reset();
  // The URL comes from the last IsNeedSelfUpdate; an empty one fails here too, being no longer
  // than the scheme.
  if (!IsUpdateUrlAllowed(last_download_url)) {
    LOG("self update refused, the download URL is not HTTPS: {}", last_download_url);
    return false;
  }

  // The copy is created private to the user (and startable by them) before a byte arrives; the
  // transports then write into that file.
  {
    // The handle is dropped at the end of the block; only the file it created remains for the
    // download.
    platform::WinError error = platform::kErrorSuccess;
    if (!platform::Current().OpenFile(target, platform::OpenMode::kCreatePrivate, &error)) {
      LOG("http download fail, the download file cannot be created (error {}): {}", error, target);
      return false;
    }
  }
  // No size cap here: max_bytes keeps its default, the largest uint64_t.
  net::HttpResult result = DownloadFile(last_download_url, target);
  if (!result.Ok()) {
    LOG("http download fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
    RemoveIfPresent(target);
    return false;
  }
  // Nothing downloaded runs unchecked: the copy must carry the publisher's signature.
  std::string signature;
  std::string why;
  // Capped while it arrives: an oversized answer is never downloaded whole or held in memory.
  result = DownloadFile(last_download_url + ".sig", signature_path, kMaxSignatureBytes);
  // Each failure sets `why` and skips the later steps, so exactly one reason is logged.
  if (!result.Ok()) {
    why = fmt::format("no signature could be downloaded (error_code: {}, http_code: {})",
                      result.error_code, result.http_code);
  } else if (!ReadSignature(signature_path, &signature)) {
    why = "the signature file is unreadable or too large";
  } else {
    // On success VerifyUpdate moves its open handle into downloaded_file, so the bytes that were
    // checked are the ones later started.
    VerifyUpdate(target, signature, UpdatePublicKeyPem(), GlobalConfig::Instance().version, &why,
                 &downloaded_file);
  }
  // The signature file is removed whatever the outcome.
  RemoveIfPresent(signature_path);
  if (!why.empty()) {
    LOG("self update refused, {}: {}", why, last_download_url);
    RemoveIfPresent(target);
    return false;
  }
  // Set only here, after every check passed.
  downloaded_path = target;
  return true;
}

bool Relaunch() {
  // Both the path and the checked handle are required; options.image hands that open file to
  // StartProcess.
  if (downloaded_path.empty() || !downloaded_file) return false;
  platform::StartOptions options;
  options.file = downloaded_path;
  options.parameters = utils::BuildCommandLine({{"disable-self-update", "1"}});
  options.image = downloaded_file.get();
  LOG("self update, starting {} {}", downloaded_path, options.parameters);
  return platform::Current().StartProcess(options, nullptr) == platform::kErrorSuccess;
}

std::string UpdatePublicKeyPem() {
  // A release build trusts only the key it was built with: whoever can set the environment of a
  // user's process must not thereby choose what it starts.
  if (PELORIN_UPDATE_KEY_FROM_ENVIRONMENT) {
    std::optional<std::string> value =
        platform::Current().EnvironmentVariable("PELORIN_UPDATE_KEY");
    // An empty variable falls through to the built-in key just as an unset one does.
    if (value && !value->empty()) return *value;
  }
  return PELORIN_DEFAULT_UPDATE_KEY;
}

namespace {

// Reads the file from offset 0 in 64 KiB pieces until a read returns 0 bytes, so the whole file is
// hashed without being held in memory; each OpenSSL call must return 1 to count as success.
bool VerifySignatureOf(platform::File& file, std::string_view signature,
                       std::string_view public_pem, std::string* why) {
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Only RSA keys are accepted; a PEM holding another key type, or none, is refused before any
  // hashing.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    *why = "the publisher key is not an RSA public key";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    *why = "the verifier could not be set up";
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (uint64_t offset = 0;;) {
    size_t read = 0;
    if (file.ReadAt(offset, buffer.data(), buffer.size(), &read) != platform::kErrorSuccess) {
      *why = "the downloaded file cannot be read";
      return false;
    }
    if (read == 0) break;
    if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), read) != 1) {
      *why = "the verifier failed";
      return false;
    }
    offset += read;
  }
  // The signature is checked against the SHA-256 digest of every byte read above.
  if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size()) != 1) {
    *why = "the signature does not match the publisher key";
    return false;
  }
  return true;
}

// On failure sets `why` with the platform error and returns null; on success `why` is left
// untouched.
std::unique_ptr<platform::File> OpenDownloaded(std::string_view path, std::string* why) {
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      platform::Current().OpenFile(path, platform::OpenMode::kRead, &error);
  if (!file) *why = fmt::format("the downloaded file cannot be read (error {})", error);
  return file;
}

}  // namespace

// The same signature check as VerifyUpdate, without the version rule and without keeping the
// handle.
bool VerifyFileSignature(std::string_view path, std::string_view signature,
                         std::string_view public_pem, std::string* why) {
  std::unique_ptr<platform::File> file = OpenDownloaded(path, why);
  return file && VerifySignatureOf(*file, signature, public_pem, why);
}

bool IsUpdateUrlAllowed(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != kScheme[i]) return false;
  }
  return true;
}

bool IsLaterVersion(std::string_view candidate, std::string_view running) {
  const std::optional<std::vector<uint64_t>> a = VersionParts(candidate);
  if (!a) return false;
  const std::optional<std::vector<uint64_t>> b = VersionParts(running);
  if (!b) return true;
  for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    const uint64_t x = i < a->size() ? (*a)[i] : 0;
    const uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// The signature is checked before the configuration block is read, so no unsigned content is
// parsed. One handle serves both steps and is moved into *checked only when the version is also
// later.
bool VerifyUpdate(std::string_view path, std::string_view signature, std::string_view public_pem,
                  std::string_view running_version, std::string* why,
                  std::unique_ptr<platform::File>* checked) {
  std::unique_ptr<platform::File> file = OpenDownloaded(path, why);
  if (!file || !VerifySignatureOf(*file, signature, public_pem, why)) return false;
  config_block::FileSource source(*file);
  config_block::Block block;
  if (config_block::Read(source, &block) != config_block::Status::kOk) {
    *why = "the update carries no install configuration";
    return false;
  }
  std::string version;
  try {
    // Any exception from FromJson counts as an unreadable configuration.
    version = InstallConfig::FromJson(block.json).version;
  } catch (const std::exception&) {
    *why = "the update's install configuration is not JSON";
    return false;
  }
  if (!IsLaterVersion(version, running_version)) {
    *why = fmt::format("the update's version {} is not later than this one's, {}", version,
                       running_version);
    return false;
  }
  if (checked != nullptr) *checked = std::move(file);
  return true;
}

}  // namespace self_update
