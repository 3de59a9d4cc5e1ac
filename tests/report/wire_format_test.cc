// The analytics wire format: the encoding rules byte for byte, the reader's rules and errors, the
// cryptographic layers, the golden frame, and the back-end decoding what the client encodes.

#include "report/wire_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "analytics_key.h"
#include "report/crypto.h"
#include "report/tag_codec.h"

namespace lumora {
namespace {

// Uppercase two-digit hex for each byte, matching the case of every expected literal and of
// ReadFixture's output.
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// Fixtures may wrap lines, space out bytes or use either case. Everything but hex digits is
// dropped and the rest is uppercased, so only the digits are compared.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/report/fixtures/" + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::string hex;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex.push_back(static_cast<char>(std::toupper(c)));
  return hex;
}

// Pins the shortest form the writer picks. Tags up to 14 share the head byte, while 15 and above
// take a second byte. Zero needs only the head byte. Other integers widen only when the value no
// longer fits: 127 and -128 take one value byte, 128 takes two, -32769 and 70000 take four, and
// 2^31 takes eight.
TEST(TagWriter, WritesTheNarrowestForms) {
  struct Case {
    const char* name;
    std::function<void(TagWriter&)> write;
    const char* hex;
  } cases[] = {
      {"tag 14 one head byte", [](TagWriter& w) { w.WriteHead(kTypeString1, 14); }, "E6"},
      {"tag 15 two head bytes", [](TagWriter& w) { w.WriteHead(kTypeString1, 15); }, "F60F"},
      {"tag 200", [](TagWriter& w) { w.WriteInt8(0, 200); }, "FCC8"},
      {"int 2 at tag 0", [](TagWriter& w) { w.WriteInt32(2, 0); }, "0002"},
      {"\"win\" at tag 10", [](TagWriter& w) { w.WriteString("win", 10); }, "A60377696E"},
      {"0 at tag 4", [](TagWriter& w) { w.WriteInt32(0, 4); }, "4C"},
      {"empty string at tag 2", [](TagWriter& w) { w.WriteString("", 2); }, "2600"},
      {"empty byte array at tag 6", [](TagWriter& w) { w.WriteBytes("", 6); }, "6D000C"},
      {"int64 0", [](TagWriter& w) { w.WriteInt64(0, 1); }, "1C"},
      {"127", [](TagWriter& w) { w.WriteInt64(127, 0); }, "007F"},
      {"-128", [](TagWriter& w) { w.WriteInt32(-128, 0); }, "0080"},
      {"128", [](TagWriter& w) { w.WriteInt64(128, 0); }, "010080"},
      {"-32769", [](TagWriter& w) { w.WriteInt32(-32769, 0); }, "02FFFF7FFF"},
      {"70000", [](TagWriter& w) { w.WriteInt64(70000, 0); }, "0200011170"},
      {"2^31", [](TagWriter& w) { w.WriteInt64(2147483648LL, 0); }, "030000000080000000"},
      {"map",
       [](TagWriter& w) {
         w.WriteStringMap({{"k", "v"}}, 5);
       },
       "580001"
       "06016B"
       "160176"},
      {"struct list", [](TagWriter& w) { w.WriteStructList({std::string("\x0A\x0B", 2)}, 4); },
       "4900010A0B"},
  };
  // A fresh writer for each case, so each expectation covers only that case's bytes.
  for (const Case& c : cases) {
    TagWriter w;
    c.write(w);
    EXPECT_EQ(Hex(w.data()), c.hex) << c.name;
  }
}

// Up to 255 bytes the length takes one byte, and from 256 on it takes four: 1 head + 1 length +
// 255 = 257 bytes, and 1 head + 4 length + 256 = 261.
TEST(TagWriter, StringsSwitchToTheLongFormAt256Bytes) {
  TagWriter short_form, long_form;
  short_form.WriteString(std::string(255, 'x'), 0);
  long_form.WriteString(std::string(256, 'x'), 0);
  EXPECT_EQ(Hex(short_form.data().substr(0, 2)), "06FF");
  EXPECT_EQ(short_form.data().size(), 257u);
  EXPECT_EQ(Hex(long_form.data().substr(0, 5)), "0700000100");
  EXPECT_EQ(long_form.data().size(), 261u);
}

TEST(EventRecord, EscapesValuesAndTakesTheTimeFromTheParameters) {
  // The separators '=', '&', '+' and '|' are percent-encoded and CR or LF become spaces, while
  // non-ASCII text and '%' itself pass through unchanged.
  EXPECT_EQ(EscapeValue("a=b\n"), "a%3Db ");
  EXPECT_EQ(EscapeValue("x&y+z|w\r"), "x%26y%2Bz%7Cw ");
  EXPECT_EQ(EscapeValue("中文%"), "中文%");

  // Encodes a record with 4242 as the fallback time and reads back the int64 at tag 7 inside the
  // struct at tag 0.
  auto time_of = [](const StringMap& params) {
    std::string record = EncodeEventRecord("e", params, 4242);
    TagReader r(record);
    int64_t t = -1;
    EXPECT_EQ(r.ReadStruct(0, true, [&](TagReader& in) { return in.ReadInt64(&t, 7, true); }), 0);
    return t;
  };
  // event_time comes from the parameters only when the whole value parses as an integer, negative
  // values included. Partial, empty or absent values fall back to the 4242 argument.
  EXPECT_EQ(time_of({{"event_time", "1700000000123"}}), 1700000000123);
  EXPECT_EQ(time_of({{"event_time", "-5"}}), -5);
  EXPECT_EQ(time_of({{"event_time", "12abc"}}), 4242);
  EXPECT_EQ(time_of({{"event_time", ""}}), 4242);
  EXPECT_EQ(time_of({}), 4242);
}

// The whole plaintext of one request, and the whole frame under the fallback key, byte for byte.
TEST(Frame, MatchesTheGoldenFixtures) {
  // A fixed time, log id and sequence keep the bytes reproducible. The note value needs escaping,
  // so the fixture also pins the escaping inside the record.
  const StringMap params{{"event_time", "1765000000000"},
                         {"log_id", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0"},
                         {"seq", "0"},
                         {"note", "a=b\n"}};
  const std::string record = EncodeEventRecord("env_status", params, 0);
  const std::string package = EncodeRequestPackage("7QK2RVNA9XJ4HPTW", record);
  EXPECT_EQ(Hex(package), ReadFixture("request_package.hex"));
  // The hand-checked landmarks of the same bytes.
  EXPECT_EQ(Hex(package.substr(0, 2)), "0002");
  EXPECT_EQ(Hex(package.substr(package.size() - 5)), "A60377696E");
  EXPECT_NE(Hex(record).find("360A"
                             "656E765F737461747573"
                             "4C"),
            std::string::npos);
  EXPECT_NE(Hex(record).find("6D000C"), std::string::npos);

  std::string frame;
  // The fallback session key is fixed, which makes the encrypted frame as reproducible as the
  // plaintext and lets it match a fixture.
  ASSERT_TRUE(EncodeRequestFrame("env_status", params, "7QK2RVNA9XJ4HPTW", FallbackSessionKey(), 0,
                                 &frame));
  EXPECT_EQ(Hex(frame), ReadFixture("request_frame.hex"));
  // The first two bytes hold the frame length big-endian, counting themselves and the closing
  // CRLF.
  EXPECT_EQ((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]),
            static_cast<int>(frame.size()));
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
}

TEST(Crypto, PaddingCompressionAndCipherRoundTrip) {
  // Padding always adds 1 to 16 bytes: 15 becomes 16, 16 and 17 become 32, 0 becomes 16, and the
  // last byte holds the count added.
  for (auto [in, out] : {std::pair{15u, 16u}, {16u, 32u}, {17u, 32u}, {0u, 16u}}) {
    std::string padded = Pkcs7Pad(std::string(in, 'a'));
    EXPECT_EQ(padded.size(), out) << in;
    EXPECT_EQ(static_cast<size_t>(padded.back()), out - in);
    ASSERT_TRUE(Pkcs7Unpad(&padded));
    EXPECT_EQ(padded.size(), in);
  }
  // Each byte here claims 17 bytes of padding, more than the 16 present, so unpadding refuses it.
  std::string bad(16, '\x11');
  EXPECT_FALSE(Pkcs7Unpad(&bad));

  std::string text(5000, 'q'), zipped, unzipped;
  ASSERT_TRUE(GzipCompress(text, &zipped));
  EXPECT_EQ(Hex(zipped.substr(0, 3)), "1F8B08");  // the gzip wrapper
  ASSERT_TRUE(
      GzipDecompress(zipped + std::string(7, '\x07'), &unzipped, 1 << 20));  // padding ignored
  EXPECT_EQ(unzipped, text);
  EXPECT_FALSE(GzipDecompress(zipped, &unzipped, 100));  // the output cap holds
  // A stream cut in half fails instead of yielding partial output.
  EXPECT_FALSE(GzipDecompress(zipped.substr(0, zipped.size() / 2), &unzipped, 1 << 20));

  const std::string key = "0123456789ABCDEF";
  std::string cipher, plain;
  // The key also serves as the IV here. Five bytes pad to one 16-byte block, and input that is not
  // a whole number of blocks is refused.
  ASSERT_TRUE(Aes128CbcEncrypt(key, key, Pkcs7Pad("hello"), &cipher));
  EXPECT_EQ(cipher.size(), 16u);
  EXPECT_FALSE(Aes128CbcEncrypt(key, key, "not whole", &cipher));
  ASSERT_TRUE(Aes128CbcDecrypt(key, key, cipher + "xyz", &plain));  // a partial block is ignored
  ASSERT_TRUE(Pkcs7Unpad(&plain));
  EXPECT_EQ(plain, "hello");
}

TEST(SessionKey, WrapsWithThePublicKeyOrFallsBack) {
  // Byte i is 0xA0 + i, so the session key comes out as the uppercase hex text of the first eight
  // generated bytes.
  auto fixed = [](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return true;
  };
  SessionKey made = MakeSessionKey(DefaultAnalyticsPublicKeyPem(), fixed);
  EXPECT_EQ(made.key, "A0A1A2A3A4A5A6A7");
  // 172 Base64 characters carry 128 bytes, which the development private key must turn back into
  // the key text.
  EXPECT_EQ(made.wrapped.size(), 172u);
  auto private_key = RsaPrivateKey::FromPem(backend::kDevelopmentAnalyticsKey);
  ASSERT_TRUE(private_key);
  std::string wrapped, unwrapped;
  ASSERT_TRUE(Base64Decode(made.wrapped, &wrapped));
  ASSERT_TRUE(private_key->Decrypt(wrapped, &unwrapped));
  EXPECT_EQ(unwrapped, made.key);

  // The built-in fallback pair is consistent with the same key pair.
  SessionKey fallback = FallbackSessionKey();
  ASSERT_TRUE(Base64Decode(fallback.wrapped, &wrapped));
  ASSERT_TRUE(private_key->Decrypt(wrapped, &unwrapped));
  EXPECT_EQ(unwrapped, fallback.key);

  // A failing generator yields the fallback key, and a public key that cannot be parsed yields the
  // fallback's wrapped form.
  EXPECT_EQ(
      MakeSessionKey(DefaultAnalyticsPublicKeyPem(), [](uint8_t*, size_t) { return false; }).key,
      fallback.key);
  EXPECT_EQ(
      MakeSessionKey("-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----", fixed).wrapped,
      fallback.wrapped);
  EXPECT_EQ(std::string(DefaultAnalyticsPublicKeyPem()).size(), 268u);
}

TEST(TagReader, ReadsEveryValueTypeBackAndSkipsUnknownFields) {
  // Every value type at ascending tags, including extreme integers, a string past the 255-byte
  // short form, a map with an empty key and value, two nested structs in a list, an empty map and
  // a two-byte tag. Everything is read back in the same order.
  TagWriter w;
  w.WriteInt8(-7, 0);
  w.WriteInt16(std::numeric_limits<int16_t>::min(), 1);
  w.WriteInt32(std::numeric_limits<int32_t>::max(), 2);
  w.WriteInt64(std::numeric_limits<int64_t>::min(), 3);
  w.WriteFloat(1.5f, 4);
  w.WriteDouble(-2.25, 5);
  w.WriteString(std::string(300, 's'), 6);
  w.WriteStringMap({{"a", "1"}, {"", ""}}, 7);
  w.WriteBytes(std::string("\0\1\2", 3), 8);
  w.WriteBytesMap({{"detail", "xyz"}}, 9);
  TagWriter inner;
  inner.BeginStruct(0);
  inner.WriteString("deep", 3);
  inner.BeginStruct(4);
  inner.WriteInt32(9, 0);
  inner.EndStruct();
  inner.EndStruct();
  w.WriteStructList({inner.data(), inner.data()}, 10);
  w.WriteStringMap({}, 11);
  w.WriteInt32(99, 200);

  TagReader r(w.data());
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  std::string s, bytes;
  // empty starts with an entry so that reading the empty map at tag 11 shows a read replaces the
  // map's old contents.
  StringMap map, bytes_map, empty{{"x", "y"}};
  ASSERT_EQ(r.ReadInt8(&i8, 0, true), 0);
  ASSERT_EQ(r.ReadInt16(&i16, 1, true), 0);
  ASSERT_EQ(r.ReadInt32(&i32, 2, true), 0);
  ASSERT_EQ(r.ReadInt64(&i64, 3, true), 0);
  ASSERT_EQ(r.ReadFloat(&f, 4, true), 0);
  ASSERT_EQ(r.ReadDouble(&d, 5, true), 0);
  ASSERT_EQ(r.ReadString(&s, 6, true), 0);
  ASSERT_EQ(r.ReadStringMap(&map, 7, true), 0);
  ASSERT_EQ(r.ReadBytes(&bytes, 8, true), 0);
  ASSERT_EQ(r.ReadBytesMap(&bytes_map, 9, true), 0);
  std::vector<std::pair<std::string, int32_t>> elements;
  // The callback gets a reader for each element and reads the string at tag 3 and the struct at
  // tag 4 from it. Both copies of the inner data must give the same pair.
  ASSERT_EQ(r.ReadStructList(10, true,
                             [&](TagReader& e, int32_t) {
                               std::string text;
                               int32_t nested = 0;
                               int rc = e.ReadString(&text, 3, true);
                               if (rc == 0)
                                 rc = e.ReadStruct(4, true, [&](TagReader& n) {
                                   return n.ReadInt32(&nested, 0, true);
                                 });
                               elements.emplace_back(text, nested);
                               return rc;
                             }),
            0)
      << r.message();
  ASSERT_EQ(r.ReadStringMap(&empty, 11, true), 0);
  int32_t far = 0;
  ASSERT_EQ(r.ReadInt32(&far, 200, true), 0);
  EXPECT_EQ(i8, -7);
  EXPECT_EQ(i16, std::numeric_limits<int16_t>::min());
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -2.25);
  EXPECT_EQ(s, std::string(300, 's'));
  EXPECT_EQ(map, (StringMap{{"a", "1"}, {"", ""}}));
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(bytes_map.at("detail"), "xyz");
  EXPECT_EQ(elements, (std::vector<std::pair<std::string, int32_t>>{{"deep", 9}, {"deep", 9}}));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(far, 99);

  // Skipping: reading only a late tag passes over every kind of field before it.
  TagReader skipper(w.data());
  ASSERT_EQ(skipper.ReadInt32(&far, 200, true), 0) << skipper.message();
  // A narrower integer satisfies a wider reader; an absent optional keeps its default.
  TagReader widening(w.data());
  int64_t wide = 0;
  ASSERT_EQ(widening.ReadInt64(&wide, 0, true), 0);
  EXPECT_EQ(wide, -7);
  int32_t missing = 77;
  EXPECT_EQ(widening.ReadInt32(&missing, 12, false), 0);
  EXPECT_EQ(missing, 77);
}

TEST(TagReader, RefusesMalformedInputWithShortMessages) {
  TagWriter w;
  w.WriteInt32(70000, 1);
  w.WriteString("abc", 2);
  const std::string good = w.data();
  struct Case {
    const char* name;
    std::string input;
    std::function<int(TagReader&)> read;
    const char* message;
  } cases[] = {
      {"wide value into a short", good,
       [](TagReader& r) {
         int16_t v;
         // 70000 needs four bytes, so reading it as a 16-bit value is refused rather than
         // truncated.
         return r.ReadInt16(&v, 1, true);
       },
       "read 'Short' type mismatch, tag"},
      {"required field missing", good,
       [](TagReader& r) {
         int32_t v;
         return r.ReadInt32(&v, 3, true);
       },
       "require field not exist, tag: 3"},
      {"string read as int", good,
       [](TagReader& r) {
         int32_t v;
         return r.ReadInt32(&v, 2, true);
       },
       "read 'Int32' type mismatch, tag"},
      {"truncated string", good.substr(0, good.size() - 1),
       [](TagReader& r) {
         std::string v;
         // The string lost its last byte, so the reader runs off the end of the input.
         return r.ReadString(&v, 2, true);
       },
       "buffer overflow when peekBuf, o"},
      {"long string over the cap", std::string("\x07\x06\x40\x00\x01", 5),
       [](TagReader& r) {
         std::string v;
         return r.ReadString(&v, 0, true);
       },
       "invalid string size, tag: 0, si"},
      {"map with a negative count", std::string("\x08\x02\xFF\xFF\xFF\xFF", 6),
       [](TagReader& r) {
         StringMap v;
         return r.ReadStringMap(&v, 0, true);
       },
       "invalid map, tag: 0, size: -1"},
      {"map count beyond the input", std::string("\x08\x02\x10\x00\x00\x00", 6),
       [](TagReader& r) {
         StringMap v;
         return r.ReadStringMap(&v, 0, true);
       },
       "invalid map, tag: 0, size: 2684"},
      {"unknown type while skipping", std::string("\x0E\x00", 2),
       [](TagReader& r) {
         int32_t v;
         return r.ReadInt32(&v, 5, true);
       },
       "skipField with invalid type, ty"},
      {"byte array of the wrong inner type", std::string("\x0D\x01\x00", 3),
       [](TagReader& r) {
         std::string v;
         return r.ReadBytes(&v, 0, true);
       },
       "type mismatch, tag: 0, type: 13"},
  };
  for (const Case& c : cases) {
    TagReader r(c.input);
    // Messages are cut to at most 31 characters, so each expected text is checked only as a
    // prefix, with rfind at position 0.
    EXPECT_EQ(c.read(r), kCodecMalformed) << c.name;
    EXPECT_LE(r.message().size(), 31u) << c.name;
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.name << ": " << r.message();
  }
  // Deep nesting is refused instead of recursing without bound.
  std::string deep(200, '\x0A');
  TagReader r(deep);
  int32_t v;
  // Only a negative code is required here, not kCodecMalformed in particular.
  EXPECT_LT(r.ReadInt32(&v, 5, true), 0);
}

// What the back-end decodes is what the client encoded, from empty maps to the largest frame the
// 16-bit length allows.
TEST(Frame, BackEndDecodesWhatTheClientEncodes) {
  auto private_key = RsaPrivateKey::FromPem(backend::kDevelopmentAnalyticsKey);
  ASSERT_TRUE(private_key);
  // A fixed generator gives a valid wrapped key without randomness, so failures repeat across
  // runs.
  SessionKey key = MakeSessionKey(DefaultAnalyticsPublicKeyPem(), [](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31);
    return true;
  });
  std::string random_text;
  uint32_t x = 12345;
  for (int i = 0; i < 120000; ++i) {  // incompressible enough to overflow a frame
    // A fixed seed and step make the same text every run; the printable range keeps it a valid
    // string value.
    x = x * 1103515245 + 12345;
    random_text.push_back(static_cast<char>(33 + (x >> 16) % 90));
  }
  struct Case {
    const char* name;
    StringMap params;
    bool fits;
  } cases[] = {
      {"empty map", {}, true},
      {"utf-8, escaping, long value",
       {{"path", "D:\\游戏\\a=b&c"}, {"long", std::string(70000, 'L')}, {"event_time", "17"}},
       true},
      {"too large for a frame", {{"noise", random_text}}, false},
  };
  for (const Case& c : cases) {
    std::string frame;
    // An oversized frame makes the encoder return false instead of truncating. The 70000-character
    // run of one letter compresses well enough to fit.
    ASSERT_EQ(EncodeRequestFrame("code", c.params, "APPKEY", key, 99, &frame), c.fits) << c.name;
    if (!c.fits) continue;
    DecodedRequest decoded;
    std::string error;
    ASSERT_TRUE(DecodeRequestFrame(frame, *private_key, &decoded, &error)) << c.name << error;
    EXPECT_EQ(decoded.session_key, key.key);
    EXPECT_EQ(decoded.event_code, "code");
    EXPECT_EQ(decoded.app_key, "APPKEY");
    EXPECT_EQ(decoded.sdk_version, "1.1.2.1");
    EXPECT_EQ(decoded.platform, "win");
    EXPECT_EQ(decoded.package_version, 2);
    EXPECT_EQ(decoded.header.at("lum_key"), key.wrapped);
    EXPECT_EQ(decoded.header.at("TYPE_COMPRESS"), "2");
    StringMap escaped;
    // The client escapes values on the way out, so the back-end's view is compared with escaped
    // originals.
    for (const auto& [k, v] : c.params) escaped[k] = EscapeValue(v);
    EXPECT_EQ(decoded.params, escaped) << c.name;
    // 17 comes from the parameters; without event_time the 99 passed as fallback is used.
    EXPECT_EQ(decoded.event_time, c.params.count("event_time") ? 17 : 99);
  }

  // Frames of the largest size pass; a corrupted or truncated copy does not.
  // Binary search for the longest value that still fits.
  size_t fits = 1000, too_long = random_text.size();
  std::string largest;
  // Invariant: a value of length fits encodes and one of too_long does not. The conditional
  // expression chooses which bound takes mid, halving the gap until the two are adjacent.
  while (too_long - fits > 1) {
    const size_t mid = (fits + too_long) / 2;
    std::string frame;
    (EncodeRequestFrame("c", {{"n", random_text.substr(0, mid)}}, "K", key, 0, &frame) ? fits
                                                                                       : too_long) =
        mid;
  }
  ASSERT_TRUE(EncodeRequestFrame("c", {{"n", random_text.substr(0, fits)}}, "K", key, 0, &largest));
  EXPECT_GT(largest.size(), 65535u - 32);  // within two cipher blocks of the limit
  EXPECT_LE(largest.size(), 65535u);
  DecodedRequest decoded;
  std::string error;
  EXPECT_TRUE(DecodeRequestFrame(largest, *private_key, &decoded, &error)) << error;
  std::string corrupt = largest;
  // Flipping one bit in the middle must make decoding fail. So must dropping the last byte, after
  // which the length prefix no longer matches the size.
  corrupt[corrupt.size() / 2] ^= 0x40;
  EXPECT_FALSE(DecodeRequestFrame(corrupt, *private_key, &decoded, &error));
  EXPECT_FALSE(
      DecodeRequestFrame(largest.substr(0, largest.size() - 1), *private_key, &decoded, &error));
}

TEST(Reply, AcceptedRefusedOrUndecodable) {
  const SessionKey key = FallbackSessionKey();
  // Status 0 and 7 are accepted and -1 is refused. A reply under another key, framed garbage, a
  // lone byte and a frame cut short are all undecodable.
  EXPECT_EQ(DecideReply(EncodeReplyFrame(0, key.key), key), ReplyVerdict::kAccepted);
  EXPECT_EQ(DecideReply(EncodeReplyFrame(7, key.key), key), ReplyVerdict::kAccepted);
  EXPECT_EQ(DecideReply(EncodeReplyFrame(-1, key.key), key), ReplyVerdict::kRefused);
  EXPECT_EQ(DecideReply(EncodeReplyFrame(0, "ZZZZZZZZZZZZZZZZ"), key), ReplyVerdict::kUndecodable);
  EXPECT_EQ(DecideReply(Frame("garbage"), key), ReplyVerdict::kUndecodable);
  EXPECT_EQ(DecideReply("\x00", key), ReplyVerdict::kUndecodable);
  std::string truncated = EncodeReplyFrame(0, key.key);
  EXPECT_EQ(DecideReply(truncated.substr(0, truncated.size() - 20), key),
            ReplyVerdict::kUndecodable);

  // A reply whose attribute block lacks "detail" is not decodable.
  TagWriter attributes;
  // Built by hand through the same layers: fields, gzip, padding, AES with the key as IV, then a
  // socket struct inside a frame. Everything is valid except that detail is absent, so its absence
  // alone makes the reply undecodable.
  attributes.WriteBytesMap({{"other", "x"}}, 0);
  TagWriter fields;
  fields.WriteInt16(1, 1);
  fields.WriteInt32(0, 4);
  fields.WriteString("", 5);
  fields.WriteString("", 6);
  fields.WriteBytes(attributes.data(), 7);
  std::string envelope = std::string("\0\0\0\0", 4) + fields.data();
  std::string zipped, cipher;
  ASSERT_TRUE(GzipCompress(envelope, &zipped));
  ASSERT_TRUE(Aes128CbcEncrypt(key.key, key.key, Pkcs7Pad(zipped), &cipher));
  // The socket struct holds a status int at tag 0, an empty map at tag 1 and the cipher bytes at
  // tag 2.
  TagWriter socket;
  socket.WriteInt32(0, 0);
  socket.WriteStringMap({}, 1);
  socket.WriteBytes(cipher, 2);
  EXPECT_EQ(DecideReply(Frame(socket.data()), key), ReplyVerdict::kUndecodable);
}

}  // namespace
}  // namespace lumora
