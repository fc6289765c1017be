// Token checks of the speech service: signed tokens, their claims and
// keys, and the base64url alphabet they are written in.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JwtVerifier.h"
#include "TtsTestSupport.h"

namespace {

using VxTts::JwtVerifier;

TEST(Base64UrlTest, RoundTripsEveryLengthAndRejectsOtherAlphabets) {
  std::string data;
  for (int n = 0; n < 40; ++n) {
    std::string decoded;
    const std::string encoded = VxTts::Base64UrlEncode(data);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    ASSERT_TRUE(VxTts::Base64UrlDecode(encoded, &decoded)) << encoded;
    EXPECT_EQ(decoded, data);
    data.push_back(static_cast<char>(n * 37 + 250));
  }
  std::string out;
  EXPECT_FALSE(VxTts::Base64UrlDecode("ab+c", &out));
  EXPECT_FALSE(VxTts::Base64UrlDecode("ab/c", &out));
  EXPECT_TRUE(VxTts::Base64UrlDecode("YWI=", &out));  // padding is tolerated
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(VxTts::Base64UrlDecode("a=bc", &out));
  EXPECT_FALSE(VxTts::Base64UrlDecode("YQ===", &out));
  EXPECT_FALSE(VxTts::Base64UrlDecode("abcde", &out));
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewRsaKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }

std::string PemOf(EVP_PKEY* key, bool private_part) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_part)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

std::string Token(EVP_PKEY* key, const std::string& header, const std::string& claims) {
  const std::string signed_part =
      VxTts::Base64UrlEncode(header) + "." + VxTts::Base64UrlEncode(claims);
  return signed_part + "." + VxTts::Base64UrlEncode(Sign(key, signed_part));
}

class JwtVerifierTest : public ::testing::Test {
 protected:
  static constexpr long long kNow = 1700000000;
  static constexpr char kHeader[] = R"({"alg":"RS256","typ":"JWT","kid":"k1"})";
  static constexpr char kAudience[] = "https://127.0.0.1:5000/";

  static void SetUpTestSuite() {
    sm_Key = NewRsaKey().release();
    sm_OtherKey = NewRsaKey().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(sm_Key);
    EVP_PKEY_free(sm_OtherKey);
  }

  static std::string Claims(long long iat, long long exp, const std::string& aud = kAudience) {
    return R"({"iss":"svc@example.test","sub":"svc@example.test","aud":")" + aud + R"(","iat":)" +
           std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) + "}";
  }

  void Load(JwtVerifier* verifier, const std::string& key) {
    std::string error;
    ASSERT_TRUE(verifier->LoadKey(key, &error)) << error;
    verifier->SetClock([] { return kNow; });
  }

  static EVP_PKEY* sm_Key;
  static EVP_PKEY* sm_OtherKey;
};

EVP_PKEY* JwtVerifierTest::sm_Key = nullptr;
EVP_PKEY* JwtVerifierTest::sm_OtherKey = nullptr;

TEST_F(JwtVerifierTest, AcceptsAFreshTokenWithEveryKeyForm) {
  const std::string token = "Bearer " + Token(sm_Key, kHeader, Claims(kNow - 10, kNow + 3590));
  const std::string service_account =
      R"({"type":"service_account","private_key_id":"k1","private_key":")" +
      JsonEscape(PemOf(sm_Key, true)) + R"(","client_email":"svc@example.test"})";
  for (const std::string& key : {PemOf(sm_Key, false), PemOf(sm_Key, true), service_account}) {
    JwtVerifier verifier;
    Load(&verifier, key);
    std::string reason;
    EXPECT_TRUE(verifier.Verify(token, kAudience, &reason)) << reason;
    EXPECT_TRUE(verifier.Verify(token, "", &reason)) << reason;
  }
}

TEST_F(JwtVerifierTest, RejectsEveryBadToken) {
  JwtVerifier verifier;
  Load(&verifier, PemOf(sm_Key, false));
  const std::string good = Token(sm_Key, kHeader, Claims(kNow, kNow + 3600));
  std::string tampered = good;
  tampered.replace(good.find('.') + 1, good.rfind('.') - good.find('.') - 1,
                   VxTts::Base64UrlEncode(Claims(kNow, kNow + 3600, "https://other/")));
  struct Case {
    const char* what;
    std::string authorization;
  } cases[] = {
      {"no scheme", good},
      {"basic scheme", "Basic " + good},
      {"two parts", "Bearer a.b"},
      {"four parts", "Bearer " + good + ".x"},
      {"not base64url", "Bearer a+b." + good.substr(good.find('.') + 1)},
      {"alg none", "Bearer " + Token(sm_Key, R"({"alg":"none"})", Claims(kNow, kNow + 60))},
      {"alg HS256", "Bearer " + Token(sm_Key, R"({"alg":"HS256"})", Claims(kNow, kNow + 60))},
      {"other key", "Bearer " + Token(sm_OtherKey, kHeader, Claims(kNow, kNow + 60))},
      {"claims changed after signing", "Bearer " + tampered},
      {"no signature", "Bearer " + good.substr(0, good.rfind('.') + 1)},
      {"expired", "Bearer " + Token(sm_Key, kHeader, Claims(kNow - 3600, kNow))},
      {"issued in the future", "Bearer " + Token(sm_Key, kHeader, Claims(kNow + 120, kNow + 600))},
      {"exp before iat", "Bearer " + Token(sm_Key, kHeader, Claims(kNow + 10, kNow + 5))},
      {"two hours long", "Bearer " + Token(sm_Key, kHeader, Claims(kNow - 60, kNow + 7140))},
      {"no exp", "Bearer " + Token(sm_Key, kHeader, R"({"iat":1700000000})")},
      {"exp as text",
       "Bearer " + Token(sm_Key, kHeader, R"({"iat":1700000000,"exp":"1700000600"})")},
      {"other audience",
       "Bearer " + Token(sm_Key, kHeader, Claims(kNow, kNow + 60, "https://elsewhere/"))},
      {"claims not json", "Bearer " + Token(sm_Key, kHeader, "not json")},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(verifier.Verify(c.authorization, kAudience, &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
}

TEST_F(JwtVerifierTest, RefusesKeysItCannotUse) {
  KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  VxTtsTest::ScratchDir dir;
  const std::string missing = dir / "missing.pem";
  for (const std::string& key :
       {std::string("garbage"), PemOf(ec.get(), false), std::string(R"({"type":"x"})"),
        std::string(
            R"({"private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})"),
        std::string("{not json")}) {
    JwtVerifier verifier;
    std::string error;
    EXPECT_FALSE(verifier.LoadKey(key, &error)) << key;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(verifier.HasKey());
  }
  JwtVerifier verifier;
  std::string error;
  EXPECT_FALSE(verifier.LoadKeyFile(missing, &error));
  EXPECT_NE(error.find(missing), std::string::npos);
}

}  // namespace
