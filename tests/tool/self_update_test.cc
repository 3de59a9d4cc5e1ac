// The downloader policy answer, the update's target name and the signature check that stands
// between a downloaded installer and its start. The whole update (policy request, download,
// refusal, relaunch) runs end to end in tests/e2e/update_e2e_test.cc.
#include "tool/self_update.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>

#include "common/config_block.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace self_update {
namespace {

// ParsePolicyAnswer has three outcomes, each checked here: a policy for msg "SUCCESS", an empty
// result for any other msg, and an exception for a malformed answer.
TEST(SelfUpdatePolicyTest, AnswersAndTheirFaults) {
  // This wraps data in an envelope with code 0, so between cases only msg and data vary.
  auto answer = [](const std::string& msg, nlohmann::json data) {
    return nlohmann::json{{"code", 0}, {"msg", msg}, {"data", std::move(data)}}.dump();
  };
  const nlohmann::json full = {
      {"need_update", 1}, {"policy_id", 7}, {"supply_id", 8}, {"download_url", "https://h/x.exe"}};

  // With the full data the four fields come back unchanged: need_update 1, policy_id 7, supply_id
  // 8 and the URL text.
  std::optional<DownloaderPolicy> policy = ParsePolicyAnswer(answer("SUCCESS", full));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->need_update, 1);
  EXPECT_EQ(policy->policy_id, 7);
  EXPECT_EQ(policy->supply_id, 8);
  EXPECT_EQ(policy->download_url, "https://h/x.exe");

  // Only the exact text means success; anything else is "no update", not a fault.
  EXPECT_FALSE(ParsePolicyAnswer(answer("success", full)));
  EXPECT_FALSE(ParsePolicyAnswer(answer("FAIL", full)));

  struct Fault {
    const char* name;
    std::string body;
  };
  // Each variant copies the valid data and changes one field, so a throw can only come from that
  // field.
  nlohmann::json no_policy_id = full;
  no_policy_id.erase("policy_id");
  nlohmann::json text_number = full;
  text_number["need_update"] = "1";
  nlohmann::json wide = full;
  wide["need_update"] = 4294967297u;  // would read as 1 if it wrapped
  nlohmann::json fraction = full;
  fraction["supply_id"] = 1.5;
  nlohmann::json url_number = full;
  url_number["download_url"] = 5;
  // The first three bodies break the envelope itself; the rest keep msg "SUCCESS", so the parser
  // has to reach the data checks before it throws.
  const Fault faults[] = {
      {"not JSON", "{\"msg\":"},
      {"no msg", R"({"data":{}})"},
      {"no data", R"({"msg":"SUCCESS"})"},
      {"policy_id missing although an update is due", answer("SUCCESS", no_policy_id)},
      {"number as text", answer("SUCCESS", text_number)},
      {"number beyond 32 bits", answer("SUCCESS", wide)},
      {"fraction", answer("SUCCESS", fraction)},
      {"url not a text", answer("SUCCESS", url_number)},
  };
  // Expecting std::exception accepts whatever standard exception the parser or the JSON library
  // raises.
  for (const Fault& f : faults) {
    EXPECT_THROW(ParsePolicyAnswer(f.body), std::exception) << f.name;
  }
}

TEST(SelfUpdatePolicyTest, TargetNameIsTheClockModulo10000WithoutLeadingZeros) {
  // The expected paths are built from platform::Current()'s temp folder, so the test machine must
  // be alive for the whole test.
  pelorin_test::TestMachine machine;
  const std::string temp = *platform::Current().KnownFolderPath(platform::KnownFolder::kTemp);
  // 17000000123456789 mod 10000 is 6789; 20000 gives 0, and 10042 gives 42 rather than 0042, so
  // the number is written without padding.
  EXPECT_EQ(UpdateTargetPath(17000000123456789ull), temp + "\\pelorin_installer_6789.exe");
  EXPECT_EQ(UpdateTargetPath(20000), temp + "\\pelorin_installer_0.exe");
  EXPECT_EQ(UpdateTargetPath(10042), temp + "\\pelorin_installer_42.exe");
}

// This deleter lets unique_ptr release the key with EVP_PKEY_free when it leaves scope.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each call creates a fresh 2048-bit RSA pair, so the publisher key and the other key always
// differ.
Key NewKey() { return Key(EVP_RSA_gen(2048)); }

// Only the public half is written, as a PEM public key, into a memory BIO; the string copies the
// BIO's buffer before BIO_free releases it.
std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // BIO_get_mem_data points data into the BIO's own buffer, which is not NUL-terminated, so the
  // length it returns bounds the copy.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// This makes a SHA-256 digest signature with the key's default RSA padding, which is PKCS#1 v1.5.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With a null output buffer this first call only reports the largest possible signature size;
  // the second call writes the signature and sets size to its real length, and the resize then
  // applies that length.
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(size);
  return signature;
}

TEST(SelfUpdateSignatureTest, OnlyThePublishersSignatureOfTheseExactBytesVerifies) {
  pelorin_test::TestMachine machine;
  // Larger than one read, so that every piece of the file counts.
  std::string installer(200000, '\0');
  // i * 31 + 7 truncated to char fills the file with a varied byte pattern, so the single flipped
  // bit below is a real change in the content.
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 31 + 7);
  const std::string path = "C:\\Temp\\pelorin_installer_1.exe";
  // The platform calls return 0 on success, which is what these asserts require.
  ASSERT_EQ(platform::Current().CreateDirectories("C:\\Temp"), 0u);
  ASSERT_EQ(platform::Current().WriteFile(path, installer), 0u);

  Key publisher = NewKey();
  Key other = NewKey();
  const std::string publisher_pem = PublicPem(publisher.get());
  // This is the reference signature; each refusal below changes exactly one of the signed bytes,
  // the signature or the key.
  const std::string good = Sign(publisher.get(), installer);

  std::string why;
  // why receives the reason for a refusal; streaming it makes a failed acceptance show that
  // reason.
  EXPECT_TRUE(VerifyFileSignature(path, good, publisher_pem, &why)) << why;

  struct Refusal {
    const char* name;
    std::string signature;
    std::string key_pem;
    std::string why;
  };
  std::string last_byte_changed = installer;
  // Flipping the lowest bit makes this copy differ from the installer in a single bit of its final
  // byte.
  last_byte_changed.back() ^= 1;
  std::string flipped_signature = good;
  // Byte 10 lies inside the 256-byte RSA-2048 signature, so the length stays right and only the
  // content is wrong.
  flipped_signature[10] ^= 1;
  // Four of the faults share one reason text, so a wrong key, other bytes, an altered signature
  // and an empty signature are not told apart; only a key that does not parse gets its own text.
  const Refusal refusals[] = {
      {"signed by another key", Sign(other.get(), installer), publisher_pem,
       "the signature does not match the publisher key"},
      {"signature of other bytes", Sign(publisher.get(), last_byte_changed), publisher_pem,
       "the signature does not match the publisher key"},
      {"signature changed", flipped_signature, publisher_pem,
       "the signature does not match the publisher key"},
      {"empty signature", "", publisher_pem, "the signature does not match the publisher key"},
      {"key that is not PEM", good, "not a key", "the publisher key is not an RSA public key"},
  };
  for (const Refusal& r : refusals) {
    // Clearing why for each row stops a reason left by the previous row from satisfying the check.
    why.clear();
    EXPECT_FALSE(VerifyFileSignature(path, r.signature, r.key_pem, &why)) << r.name;
    EXPECT_EQ(why, r.why) << r.name;
  }

  // The file itself changed after signing (a tampered download).
  ASSERT_EQ(platform::Current().WriteFile(path, last_byte_changed), 0u);
  // The signature and key are the same as in the accepted call and only the file on disk changed,
  // so the result depends on the bytes read from the path at the time of the call.
  EXPECT_FALSE(VerifyFileSignature(path, good, publisher_pem, &why));
  // A missing file is refused with a reason that contains "cannot be read"; only that substring is
  // checked.
  EXPECT_FALSE(VerifyFileSignature("C:\\Temp\\missing.exe", good, publisher_pem, &why));
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
}

// A signature proves who made the bytes, not that they are newer: the version inside the signed
// bytes must be later than the running one, or an old signed copy would be started in its place.
TEST(SelfUpdateSignatureTest, OnlyASignedLaterVersionIsAccepted) {
  pelorin_test::TestMachine machine;
  ASSERT_EQ(platform::Current().CreateDirectories("C:\\Temp"), 0u);
  Key publisher = NewKey();
  const std::string publisher_pem = PublicPem(publisher.get());
  const std::string image(100000, 'x');
  // Encode's output is appended after 100000 plain bytes, and VerifyUpdate reads the update's
  // version from that appended configuration.
  auto copy = [&](const std::string& json) { return image + config_block::Encode(json); };
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"later", copy(R"({"version": "3.1.0.9"})"), ""},
      {"later in an early part", copy(R"({"version": "3.2"})"), ""},
      {"older", copy(R"({"version": "1.0.0.1"})"),
       "the update's version 1.0.0.1 is not later than this one's, 3.1.0.8"},
      {"the same", copy(R"({"version": "3.1.0.8"})"),
       "the update's version 3.1.0.8 is not later than this one's, 3.1.0.8"},
      {"no version: the default", copy(R"({"channel_id": 1})"),
       "the update's version 1.0.0.0 is not later than this one's, 3.1.0.8"},
      {"no configuration", image, "the update carries no install configuration"},
      {"configuration that is no JSON", copy("{"),
       "the update's install configuration is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "C:\\Temp\\pelorin_installer_2.exe";
    // Every case overwrites the same path and signs its own bytes with the publisher key, so only
    // the version decides the outcome.
    ASSERT_EQ(platform::Current().WriteFile(path, c.bytes), 0u);
    std::string why;
    // VerifyUpdate returns true exactly when no reason is expected, and why must then stay empty.
    EXPECT_EQ(VerifyUpdate(path, Sign(publisher.get(), c.bytes), publisher_pem, "3.1.0.8", &why),
              c.why.empty());
    EXPECT_EQ(why, c.why);
  }
  // The version check comes after the signature: an unsigned later copy is still refused.
  const std::string later = copy(R"({"version": "9.0.0.0"})");
  ASSERT_EQ(platform::Current().WriteFile("C:\\Temp\\u.exe", later), 0u);
  std::string why;
  EXPECT_FALSE(
      VerifyUpdate("C:\\Temp\\u.exe", Sign(NewKey().get(), later), publisher_pem, "3.1.0.8", &why));
  EXPECT_EQ(why, "the signature does not match the publisher key");
}

TEST(SelfUpdateSignatureTest, VersionsAndUrls) {
  const struct {
    const char* candidate;
    const char* running;
    bool later;
  } versions[] = {
      {"3.1.0.9", "3.1.0.8", true},  {"3.1.0.10", "3.1.0.9", true},
      {"4", "3.9.9.9", true},        {"3.1.0.8", "3.1.0.8", false},
      {"3.1", "3.1.0.0", false},     {"3.1.0.1", "3.1", true},
      {"1.0.0.1", "3.1.0.8", false}, {"", "1.0", false},
      {"3..1", "1.0", false},        {"3.1.0.9a", "1.0", false},
      {"-4", "1.0", false},          {"9999999999", "1", false},
      {"2.0", "junk", true},
  };
  for (const auto& v : versions) {
    EXPECT_EQ(IsLaterVersion(v.candidate, v.running), v.later) << v.candidate << " " << v.running;
  }
  // The scheme is matched without regard to case, and something must follow "://". Other schemes,
  // an empty text and a leading space are all refused.
  EXPECT_TRUE(IsUpdateUrlAllowed("https://h/x.exe"));
  EXPECT_TRUE(IsUpdateUrlAllowed("HTTPS://h/x.exe"));
  for (const char* url :
       {"http://h/x.exe", "ftp://h/x.exe", "https://", "", "file:///x.exe", " https://h/x.exe"}) {
    EXPECT_FALSE(IsUpdateUrlAllowed(url)) << url;
  }
}

}  // namespace
}  // namespace self_update
