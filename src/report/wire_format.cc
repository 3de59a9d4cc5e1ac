/*
 * Builds and reads the framed, gzip-compressed, AES-encrypted messages of the analytics exchange,
 * for both the sending and the receiving side. A request goes EncodeEventRecord, then
 * EncodeRequestPackage, then compress, pad and encrypt, then a socket package with the header
 * pairs at tag 0 and the cipher at tag 1, then Frame. DecodeRequestFrame walks those steps
 * backwards. A reply goes from EncodeReplyFrame to DecideReply, with a 4-byte length in front of
 * the encrypted fields that the reader skips. Tag numbers on each side must stay paired with the
 * other side's reads, since each read names its tag and whether it is required.
 */
#include "report/wire_format.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "platform/text.h"

namespace lumora {
namespace {

// Passed as the output cap to GzipDecompress in DecideReply and DecodeRequestFrame, so a small
// compressed body cannot inflate without bound.
constexpr size_t kMaxPlain = 16 << 20;  // a decoded body far beyond any real frame is refused

// Succeeds only when the whole text is one in-range decimal integer: "+42" gives 42, "12a" fails
// because from_chars stops before the end, and a value beyond int64 fails with
// result_out_of_range.
bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') ++begin;  // "signed decimal" admits an explicit plus as strtoll does
  auto [ptr, ec] = std::from_chars(begin, end, *value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

// Rewrites separators and line breaks so they cannot split a value apart, e.g. "a=b&c" becomes
// "a%3Db%26c" and "x\ny" becomes "x y"; every other byte is copied as is.
std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\r':
      case '\n':
        out.push_back(' ');
        break;
      case '&':
      case '+':
      case '=':
      case '|':
        platform::AppendPercentEscape(static_cast<unsigned char>(c), &out);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EncodeEventRecord(const std::string& event_code, const StringMap& params,
                              int64_t now_ms) {
  // Every parameter value is escaped, "event_time" included, while the time for tag 7 is parsed
  // from the raw value below.
  StringMap escaped;
  for (const auto& [key, value] : params)
    escaped.emplace_hint(escaped.end(), key, EscapeValue(value));
  int64_t event_time = now_ms;
  // An "event_time" that does not parse, such as "soon", leaves now_ms in tag 7 instead of failing
  // the record.
  if (auto it = params.find("event_time"); it != params.end()) {
    int64_t parsed = 0;
    if (ParseInt64(it->second, &parsed)) event_time = parsed;
  }
  // These tags are the ones DecodeRequestFrame reads back from each list element, with tag 3
  // required and the others optional.
  TagWriter w;
  w.BeginStruct(0);
  w.WriteString("", 0);
  w.WriteString("", 1);
  w.WriteString("", 2);
  w.WriteString(event_code, 3);
  w.WriteInt32(0, 4);
  w.WriteStringMap(escaped, 5);
  w.WriteBytes("", 6);
  w.WriteInt64(event_time, 7);
  w.WriteInt8(1, 8);
  w.WriteInt32(1, 9);
  w.WriteString("", 10);
  w.EndStruct();
  return w.Take();
}

// Written without begin/end heads, because DecodeRequestFrame reads these tags straight from the
// inflated text; tag 4 carries a one-element list, and the receiver rejects any other count.
std::string EncodeRequestPackage(const std::string& app_key, const std::string& event_record) {
  TagWriter w;
  w.WriteInt32(2, 0);
  w.WriteString(app_key, 1);
  w.WriteString("", 2);
  w.WriteString(kSdkVersion, 3);
  w.WriteStructList({event_record}, 4);
  w.WriteString("", 5);
  w.WriteStringMap({}, 6);
  w.WriteString("", 7);
  w.WriteString("", 8);
  w.WriteString("", 9);
  w.WriteString("win", 10);
  return w.Take();
}

// The 16-bit length counts its own two bytes and the CR LF: a 10-byte payload gives 14, written
// 0x00 0x0E. The largest payload that fits is 65531 bytes, and anything longer gives an empty
// string, which callers treat as failure.
std::string Frame(std::string_view payload) {
  if (payload.size() + 4 > kMaxFrame) return {};
  const size_t length = payload.size() + 4;
  std::string out;
  out.reserve(length);
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(payload);
  out.append("\r\n");
  return out;
}

bool EncodeRequestFrame(const std::string& event_code, const StringMap& params,
                        const std::string& app_key, const SessionKey& key, int64_t now_ms,
                        std::string* frame) {
  // The order matters: compress, then PKCS#7-pad to the 16-byte block, then encrypt. The receiver
  // undoes these as decrypt, unpad, inflate.
  const std::string plain =
      EncodeRequestPackage(app_key, EncodeEventRecord(event_code, params, now_ms));
  std::string compressed, cipher;
  if (!GzipCompress(plain, &compressed)) return false;
  if (!Aes128CbcEncrypt(key.key, key.key, Pkcs7Pad(compressed), &cipher)) return false;
  TagWriter w;
  // The receiver reads only "lum_key" from these pairs and Base64-decodes it before unwrapping, so
  // key.wrapped must already be Base64 text.
  w.WriteStringPairs({{"sdk_platform", "2"},
                      {"encr_type", "rsapost"},
                      {"version", "v2"},
                      {"cmd", "request_v2"},
                      {"lum_key", key.wrapped},
                      {"wire_version", "3.0"},
                      {"TYPE_COMPRESS", "2"}},
                     0);
  w.WriteBytes(cipher, 1);
  *frame = Frame(w.data());
  return !frame->empty();
}

ReplyVerdict DecideReply(std::string_view reply, const SessionKey& key) {
  if (reply.size() < 4) return ReplyVerdict::kUndecodable;
  // Only the first two and last two bytes are dropped; the length value and the trailer are not
  // compared with the reply.
  TagReader socket(reply.substr(2, reply.size() - 4));
  int32_t code = 0;
  StringMap header;
  std::string body;
  if (socket.ReadInt32(&code, 0, true) < 0 || socket.ReadStringMap(&header, 1, true) < 0 ||
      socket.ReadBytes(&body, 2, true) < 0)
    return ReplyVerdict::kUndecodable;
  std::string compressed, plain;
  if (!Aes128CbcDecrypt(key.key, key.key, body, &compressed)) return ReplyVerdict::kUndecodable;
  // Padding after the gzip stream is ignored by the inflater.
  if (!GzipDecompress(compressed, &plain, kMaxPlain)) return ReplyVerdict::kUndecodable;
  // The first 4 bytes of the inflated text are the big-endian total that EncodeReplyFrame puts
  // before the fields; they are skipped, not checked.
  if (plain.size() < 4) return ReplyVerdict::kUndecodable;
  TagReader envelope(std::string_view(plain).substr(4));
  int16_t f1 = 0;
  int8_t f2 = 0;
  int32_t f3 = 0, f4 = 0;
  std::string f5, f6, attributes;
  // Tags 2 and 3 are optional here although EncodeReplyFrame always writes them; tags 8 to 10 are
  // never read.
  if (envelope.ReadInt16(&f1, 1, true) < 0 || envelope.ReadInt8(&f2, 2, false) < 0 ||
      envelope.ReadInt32(&f3, 3, false) < 0 || envelope.ReadInt32(&f4, 4, true) < 0 ||
      envelope.ReadString(&f5, 5, true) < 0 || envelope.ReadString(&f6, 6, true) < 0 ||
      envelope.ReadBytes(&attributes, 7, true) < 0)
    return ReplyVerdict::kUndecodable;
  TagReader attribute_reader(attributes);
  StringMap attribute_map;
  // Tag 7 holds a nested encoding: a bytes map whose "detail" entry is itself a tag-encoded struct
  // with the result at tag 0.
  if (attribute_reader.ReadBytesMap(&attribute_map, 0, true) < 0) return ReplyVerdict::kUndecodable;
  auto detail = attribute_map.find("detail");
  if (detail == attribute_map.end()) return ReplyVerdict::kUndecodable;
  TagReader detail_reader(detail->second);
  int32_t result = 0;
  int rc = detail_reader.ReadStruct(0, true, [&](TagReader& r) {
    std::string s1, s3;
    int64_t v2 = 0;
    int c = r.ReadInt32(&result, 0, true);
    if (c >= 0) c = r.ReadString(&s1, 1, true);
    if (c >= 0) c = r.ReadInt64(&v2, 2, true);
    if (c >= 0) c = r.ReadString(&s3, 3, true);
    return c;
  });
  if (rc < 0) return ReplyVerdict::kUndecodable;
  // Only exactly −1 counts as a refusal; 0 or any other value, such as 3, reads as accepted.
  return result == -1 ? ReplyVerdict::kRefused : ReplyVerdict::kAccepted;
}

bool DecodeRequestFrame(std::string_view frame, const RsaPrivateKey& key, DecodedRequest* request,
                        std::string* error) {
  // Adapts the RSA key to an unwrapper; the lambda holds a reference to key, which stays valid
  // because the nested call finishes before this one returns.
  return DecodeRequestFrame(
      frame,
      [&key](std::string_view wrapped, std::string* out) { return key.Decrypt(wrapped, out); },
      request, error);
}

bool DecodeRequestFrame(std::string_view frame, const SessionKeyUnwrapper& unwrap,
                        DecodedRequest* request, std::string* error) {
  if (frame.size() < 4 || frame.size() > kMaxFrame) {
    *error = "frame size";
    return false;
  }
  // The length is big-endian and must equal the whole frame size, so bytes 0x00 0x0E accept only a
  // 14-byte frame.
  const size_t length =
      (static_cast<size_t>(static_cast<uint8_t>(frame[0])) << 8) | static_cast<uint8_t>(frame[1]);
  if (length != frame.size() || frame.substr(frame.size() - 2) != "\r\n") {
    *error = "frame length or trailer";
    return false;
  }
  TagReader socket(frame.substr(2, frame.size() - 4));
  std::string cipher;
  if (socket.ReadStringMap(&request->header, 0, true) < 0 ||
      socket.ReadBytes(&cipher, 1, true) < 0) {
    *error = "socket package: " + socket.message();
    return false;
  }
  std::string wrapped;
  auto lum_key = request->header.find("lum_key");
  // A key that unwraps to anything but 16 bytes is rejected, since AES-128 needs exactly that
  // length.
  if (lum_key == request->header.end() || !Base64Decode(lum_key->second, &wrapped) ||
      !unwrap(wrapped, &request->session_key) || request->session_key.size() != 16) {
    *error = "session key";
    return false;
  }
  std::string padded, plain;
  // The cipher must be whole 16-byte blocks before it is decrypted, and Pkcs7Unpad strips the
  // padding before inflation.
  if (cipher.empty() || cipher.size() % 16 != 0 ||
      !Aes128CbcDecrypt(request->session_key, request->session_key, cipher, &padded) ||
      !Pkcs7Unpad(&padded)) {
    *error = "cipher text or padding";
    return false;
  }
  if (!GzipDecompress(padded, &plain, kMaxPlain)) {
    *error = "gzip";
    return false;
  }
  TagReader package(plain);
  int events = 0;
  // Each step runs only while rc stays non-negative, so the first failing read sets the message
  // below; fields already read stay in *request.
  int rc = package.ReadInt32(&request->package_version, 0, true);
  if (rc >= 0) rc = package.ReadString(&request->app_key, 1, true);
  std::string unused;
  if (rc >= 0) rc = package.ReadString(&unused, 2, true);
  if (rc >= 0) rc = package.ReadString(&request->sdk_version, 3, true);
  if (rc >= 0)
    rc = package.ReadStructList(4, true, [&](TagReader& r, int32_t) {
      ++events;
      std::string s;
      int32_t i32 = 0;
      int16_t i16 = 0;
      int8_t i8 = 0;
      std::string bytes;
      // Tags 0 to 2 and 10 go into a scratch string only to step past them.
      int c = r.ReadString(&s, 0, false);
      if (c >= 0) c = r.ReadString(&s, 1, false);
      if (c >= 0) c = r.ReadString(&s, 2, false);
      if (c >= 0) c = r.ReadString(&request->event_code, 3, true);
      if (c >= 0) c = r.ReadInt32(&i32, 4, false);
      if (c >= 0) c = r.ReadStringMap(&request->params, 5, false);
      if (c >= 0) c = r.ReadBytes(&bytes, 6, false);
      if (c >= 0) c = r.ReadInt64(&request->event_time, 7, false);
      if (c >= 0) c = r.ReadInt8(&i8, 8, false);
      if (c >= 0) c = r.ReadInt16(&i16, 9, false);
      if (c >= 0) c = r.ReadString(&s, 10, false);
      return c;
    });
  StringMap extra;
  if (rc >= 0) rc = package.ReadString(&unused, 5, false);
  if (rc >= 0) rc = package.ReadStringMap(&extra, 6, false);
  if (rc >= 0) rc = package.ReadString(&unused, 7, false);
  if (rc >= 0) rc = package.ReadString(&unused, 8, false);
  if (rc >= 0) rc = package.ReadString(&unused, 9, false);
  // Missing optional tags leave these fields unchanged; frames built by EncodeRequestPackage carry
  // "win" here.
  if (rc >= 0) rc = package.ReadString(&request->platform, 10, false);
  if (rc < 0) {
    *error = "request package: " + package.message();
    return false;
  }
  if (events != 1) {
    *error = "request package holds " + std::to_string(events) + " events";
    return false;
  }
  return true;
}

// The reply nests four layers: a detail struct, a bytes map holding it under "detail", the
// response fields with that map at tag 7, and a 4-byte big-endian length in front. The whole is
// then gzipped, padded, encrypted and framed.
std::string EncodeReplyFrame(int32_t result, const std::string& session_key) {
  TagWriter detail;
  detail.BeginStruct(0);
  detail.WriteInt32(result, 0);
  // DecideReply reads the text and the millisecond timestamp but judges only the result.
  detail.WriteString(result == -1 ? "refused" : "ok", 1);
  detail.WriteInt64(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
                    2);
  detail.WriteString("", 3);
  detail.EndStruct();
  TagWriter attributes;
  attributes.WriteBytesMap({{"detail", detail.data()}}, 0);
  TagWriter fields;
  fields.WriteInt16(1, 1);
  fields.WriteInt8(0, 2);
  fields.WriteInt32(0, 3);
  fields.WriteInt32(0, 4);
  fields.WriteString("", 5);
  fields.WriteString("", 6);
  fields.WriteBytes(attributes.data(), 7);
  fields.WriteInt32(0, 8);
  fields.WriteStringMap({}, 9);
  fields.WriteStringMap({}, 10);
  // The total counts its own 4 bytes: 20 bytes of fields give 24, written 0x00 0x00 0x00 0x18.
  const uint32_t total = static_cast<uint32_t>(fields.data().size() + 4);
  std::string envelope;
  for (int i = 3; i >= 0; --i) envelope.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
  envelope += fields.data();
  std::string compressed, cipher;
  if (!GzipCompress(envelope, &compressed) ||
      !Aes128CbcEncrypt(session_key, session_key, Pkcs7Pad(compressed), &cipher))
    return {};
  TagWriter socket;
  socket.WriteInt32(0, 0);
  socket.WriteStringMap({}, 1);
  socket.WriteBytes(cipher, 2);
  return Frame(socket.data());
}

}  // namespace lumora
