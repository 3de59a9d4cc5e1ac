#pragma once

// The analytics frame: one event as "event.EventRecord" inside "common.RequestPackage", gzip,
// PKCS#7, AES-128-CBC under the session key, wrapped in "common.SocketRequestPackage" with the
// RSA-wrapped key in its header, then framed as a 16-bit big-endian length (counting itself and
// the trailer), the payload and CR LF. Replies come back the same way. Both sides live here: the
// client encodes requests and judges replies; pelorin-backend decodes requests and encodes
// replies. Every function is thread-safe and never throws.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "report/crypto.h"
#include "report/tag_codec.h"

namespace lumora {

inline constexpr char kSdkVersion[] = "1.1.2.1";
inline constexpr size_t kMaxFrame = 65535;

// Line breaks become spaces; '&', '+', '=' and '|' become "%26", "%2B", "%3D", "%7C".
std::string EscapeValue(std::string_view value);

// "event.EventRecord" with its begin and end heads. Tag 7 is the "event_time" parameter when it
// parses as a signed decimal integer, else `now_ms`.
std::string EncodeEventRecord(const std::string& event_code, const StringMap& params,
                              int64_t now_ms);
// The fields of "common.RequestPackage" (no begin/end heads) holding one encoded record.
std::string EncodeRequestPackage(const std::string& app_key, const std::string& event_record);
// The whole frame; false when compression or encryption failed or the frame would not fit the
// 16-bit length.
bool EncodeRequestFrame(const std::string& event_code, const StringMap& params,
                        const std::string& app_key, const SessionKey& key, int64_t now_ms,
                        std::string* frame);

enum class ReplyVerdict { kAccepted, kRefused, kUndecodable };
// Judges a non-empty reply frame under the session key.
ReplyVerdict DecideReply(std::string_view reply, const SessionKey& key);

// --- the receiving side --------------------------------------------------------------------

struct DecodedRequest {
  StringMap header;         // the socket package's header map
  std::string session_key;  // unwrapped
  int32_t package_version = 0;
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  std::string event_code;
  int64_t event_time = 0;
  StringMap params;  // as on the wire (values escaped)
};

// Decodes one whole frame (length, payload, CR LF). False with *error saying which step failed.
bool DecodeRequestFrame(std::string_view frame, const RsaPrivateKey& key, DecodedRequest* request,
                        std::string* error);
// The same with the session key opened by `unwrap` (given the wrapped bytes, after Base64; true
// with the key), so a receiver can keep the keys it has opened: a client process wraps one key
// for all its frames, and the RSA step is most of the cost of decoding a frame.
using SessionKeyUnwrapper = std::function<bool(std::string_view wrapped, std::string* key)>;
bool DecodeRequestFrame(std::string_view frame, const SessionKeyUnwrapper& unwrap,
                        DecodedRequest* request, std::string* error);
// A reply frame with "common.ResponsePackage" result `result` (−1 refuses) under `session_key`.
std::string EncodeReplyFrame(int32_t result, const std::string& session_key);

// Adds the 16-bit length and the CR LF trailer; empty when the payload is too long.
std::string Frame(std::string_view payload);

}  // namespace lumora
