// The speech service's parts without gRPC: JSON and token checks, audio
// encodings, SSML checks, voice choice and prosody, the latency model.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioEncoding.h"
#include "JsonFields.h"
#include "JwtVerifier.h"
#include "LatencyModel.h"
#include "RequestCheck.h"
#include "Synthesizer.h"
#include "TtsTestSupport.h"

namespace {

using VxTts::JsonFields;
using VxTts::JwtVerifier;

// ---------------------------------------------------------------- JSON

TEST(JsonFieldsTest, ReadsTopLevelMembersOfAKeyFile) {
  JsonFields json;
  ASSERT_TRUE(json.Parse(R"( {"type": "service_account",
      "private_key": "-----BEGIN-----\nAB\/CD\n-----END-----\n",
      "nested": {"a": [1, 2, {"b": "}"}], "c": null},
      "name": "caf\u00e9 \ud83d\ude00 \"q\"",
      "iat": 1700000000, "exp": 1.7e9, "frac": 1.5, "flag": true } )"));
  std::string v;
  ASSERT_TRUE(json.GetString("private_key", &v));
  EXPECT_EQ(v, "-----BEGIN-----\nAB/CD\n-----END-----\n");
  ASSERT_TRUE(json.GetString("name", &v));
  EXPECT_EQ(v, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
  EXPECT_TRUE(json.Has("nested"));
  EXPECT_FALSE(json.GetString("nested", &v));
  EXPECT_FALSE(json.Has("b")) << "members of nested objects are not top-level";
  long long n = 0;
  EXPECT_TRUE(json.GetInt("iat", &n));
  EXPECT_EQ(n, 1700000000);
  EXPECT_TRUE(json.GetInt("exp", &n));
  EXPECT_EQ(n, 1700000000);
  EXPECT_FALSE(json.GetInt("frac", &n));
  EXPECT_FALSE(json.GetInt("type", &n));
  EXPECT_FALSE(json.GetInt("flag", &n));
  EXPECT_FALSE(json.GetString("missing", &v));
}

TEST(JsonFieldsTest, RejectsMalformedText) {
  for (const char* bad : {"", "{", "[1]", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"x}", "{} x",
                          "{\"a\":tru}", "{\"a\":\"\\ud800\"}", "{\"a\":\"tab\there\"}", "{a:1}",
                          "{\"a\":[1,2}", "{\"a\":\"\\q\"}", "{\"a\":-}"}) {
    JsonFields json;
    EXPECT_FALSE(json.Parse(bad)) << bad;
  }
}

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

// ---------------------------------------------------------------- JWT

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
  const std::string missing = dir.File("missing.pem");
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

// ---------------------------------------------------------------- audio

// Reference G.711 expansions (ITU-T G.711 tables).
int MulawToLinear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

int AlawToLinear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return (a & 0x80) ? t : -t;
}

TEST(AudioEncodingTest, G711CompandingMatchesTheReferenceExpansion) {
  EXPECT_EQ(VxTts::LinearToMulaw(0), 0xFF);
  EXPECT_EQ(VxTts::LinearToMulaw(32767), 0x80);
  EXPECT_EQ(VxTts::LinearToMulaw(-32768), 0x00);
  EXPECT_EQ(VxTts::LinearToAlaw(0), 0xD5);
  EXPECT_EQ(VxTts::LinearToAlaw(32767), 0xAA);
  EXPECT_EQ(VxTts::LinearToAlaw(-32768), 0x2A);
  int last_mu = -40000, last_a = -40000;
  for (int x = -32768; x <= 32767; ++x) {
    const int mu = MulawToLinear(VxTts::LinearToMulaw(static_cast<int16_t>(x)));
    const int a = AlawToLinear(VxTts::LinearToAlaw(static_cast<int16_t>(x)));
    // Quantisation error stays within half a step of the segment (~1/32 of
    // the value), and companding keeps the order of the samples.
    const int bound = std::max(std::abs(x) / 16, 40);
    ASSERT_LE(std::abs(mu - x), bound) << x;
    ASSERT_LE(std::abs(a - x), bound) << x;
    ASSERT_GE(mu, last_mu) << x;
    ASSERT_GE(a, last_a) << x;
    last_mu = mu;
    last_a = a;
  }
}

TEST(AudioEncodingTest, EachLayoutHasTheHeaderItsFormatNeeds) {
  const std::vector<int16_t> pcm = {0, 1, -1, 1000, -1000, 32767, -32768, 7, 8, 9};
  struct Case {
    VxTts::AudioLayout layout;
    uint16_t format, bits;
  } cases[] = {{VxTts::AudioLayout::kWaveLinear16, 1, 16},
               {VxTts::AudioLayout::kWaveMulaw, 7, 8},
               {VxTts::AudioLayout::kWaveAlaw, 6, 8}};
  for (const Case& c : cases) {
    for (bool extra : {false, true}) {
      VxTts::AudioDamage damage;
      damage.extra_chunks = extra;
      const std::string bytes = VxTts::EncodeAudio(pcm, 16000, c.layout, damage);
      VxTtsTest::WaveInfo wave;
      std::string error;
      ASSERT_TRUE(VxTtsTest::ParseWave(bytes, &wave, &error)) << error;
      EXPECT_EQ(wave.format, c.format);
      EXPECT_EQ(wave.bits, c.bits);
      EXPECT_EQ(wave.channels, 1);
      EXPECT_EQ(wave.sample_rate, 16000u);
      EXPECT_EQ(wave.block_align, c.bits / 8);
      EXPECT_EQ(wave.byte_rate, 16000u * c.bits / 8);
      EXPECT_EQ(wave.data_size, pcm.size() * c.bits / 8);
      EXPECT_EQ(wave.data_offset, extra ? bytes.size() - wave.data_size : 44u);
      EXPECT_EQ(wave.chunk_ids.size(), extra ? 3u : 2u);
    }
  }
  const std::string raw = VxTts::EncodeAudio(pcm, 8000, VxTts::AudioLayout::kRawLinear16);
  EXPECT_EQ(VxTtsTest::Pcm16(raw), pcm);
  VxTts::AudioDamage cut;
  cut.cut_header = true;
  EXPECT_EQ(VxTts::EncodeAudio(pcm, 8000, VxTts::AudioLayout::kWaveLinear16, cut).size(), 20u);
}

// ---------------------------------------------------------------- SSML

TEST(SsmlCheckTest, AcceptsWellFormedSpeakDocumentsOnly) {
  std::string error;
  EXPECT_TRUE(VxTts::CheckSsml(
      R"(<?xml version="1.0"?><speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" )"
      R"(xml:lang="en-US">A &amp; B <break time="1s"/><prosody rate="slow">x</prosody></speak>)",
      &error))
      << error;
  const char* bad[] = {"hello",
                       "<speak>hello",
                       "<speak>a</speek>",
                       "<speak>a &nosuch; b</speak>",
                       "<speak/><speak/>",
                       "<prosody>hi</prosody>",
                       "<speak><p>unclosed</speak>"};
  for (const char* ssml : bad) {
    EXPECT_FALSE(VxTts::CheckSsml(ssml, &error)) << ssml;
    EXPECT_FALSE(error.empty());
  }
}

// ------------------------------------------------------- latency model

TEST(LatencyModelTest, ReplyTimeCountsCharactersNotBytesAndRefusesBadValues) {
  using VxTts::LatencyModel;
  EXPECT_EQ(LatencyModel::CountCharacters(""), 0u);
  EXPECT_EQ(LatencyModel::CountCharacters("abc"), 3u);
  EXPECT_EQ(LatencyModel::CountCharacters("caf\xC3\xA9"), 4u);                  // café
  EXPECT_EQ(LatencyModel::CountCharacters("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);     // 日本
  EXPECT_EQ(LatencyModel::CountCharacters("\xF0\x9F\x98\x80!"), 2u);          // emoji + !

  LatencyModel model;
  EXPECT_EQ(model.ReplyTime("anything").count(), 0) << "off by default";
  model.Set(150, 1.0);
  EXPECT_EQ(model.ReplyTime("").count(), 150000);
  EXPECT_EQ(model.ReplyTime("\xE6\x97\xA5\xE6\x9C\xAC").count(), 152000);
  model.Set(0, 0.25);
  EXPECT_EQ(model.ReplyTime("abc").count(), 750);
  model.Set(0, 0);
  EXPECT_EQ(model.ReplyTime("abc").count(), 0);
  // Values past the limits turn that half of the model off.
  model.Set(-1, std::nan(""));
  EXPECT_EQ(model.ReplyTime("abc").count(), 0);

  std::string error;
  EXPECT_TRUE(LatencyModel::Valid(0, 0, &error));
  EXPECT_TRUE(LatencyModel::Valid(150, 0.5, &error));
  for (const auto& [first, per_char] :
       std::vector<std::pair<long long, double>>{{-1, 0},
                                                 {0, -0.5},
                                                 {0, std::nan("")},
                                                 {0, INFINITY},
                                                 {0, 2e6},
                                                 {LatencyModel::kMaxFirstByteMs + 1, 0}}) {
    SCOPED_TRACE(testing::Message() << first << " " << per_char);
    error.clear();
    EXPECT_FALSE(LatencyModel::Valid(first, per_char, &error));
    EXPECT_NE(error.find(first != 0 ? "first-byte" : "per character"), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------- voices

TEST(LanguageTest, TagsAreCanonicalisedAndMatchedAsBasicFilters) {
  using VxTts::Synthesizer;
  EXPECT_EQ(Synthesizer::CanonicalLanguage("en-us"), "en-US");
  EXPECT_EQ(Synthesizer::CanonicalLanguage("EN_gb"), "en-GB");
  EXPECT_EQ(Synthesizer::CanonicalLanguage("cmn-latn-pinyin"), "cmn-Latn-pinyin");
  EXPECT_EQ(Synthesizer::CanonicalLanguage("en-gb-x-rp"), "en-GB-x-rp");
  EXPECT_EQ(Synthesizer::CanonicalLanguage("es-419"), "es-419");
  EXPECT_TRUE(Synthesizer::LanguageMatches("en", "en-US"));
  EXPECT_TRUE(Synthesizer::LanguageMatches("EN-us", "en-US"));
  EXPECT_TRUE(Synthesizer::LanguageMatches("en-US", "en-US-nyc"));
  EXPECT_TRUE(Synthesizer::LanguageMatches("", "de"));
  EXPECT_TRUE(Synthesizer::LanguageMatches("no", "nb"));
  EXPECT_FALSE(Synthesizer::LanguageMatches("en-US", "en"));
  EXPECT_FALSE(Synthesizer::LanguageMatches("e", "en-US"));
  EXPECT_FALSE(Synthesizer::LanguageMatches("en", "eo"));
}

class SynthesizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sm_Synth = new VxTts::Synthesizer();
    std::string warning;
    sm_Synth->Init(&warning);
    ASSERT_TRUE(warning.empty()) << warning;
  }
  static void TearDownTestSuite() { delete sm_Synth; }

  // 16 kHz speech of one sentence with the given prosody.
  static std::vector<int16_t> Speak(const VxTts::Prosody& prosody) {
    std::vector<int16_t> pcm;
    std::string error;
    const VxTts::VoiceInfo* voice = sm_Synth->FindByName("espeak-en-us");
    EXPECT_NE(voice, nullptr);
    EXPECT_TRUE(sm_Synth->Synthesize(*voice, "The quick brown fox jumps over the lazy dog.", false,
                                     prosody, 16000, &pcm, &error))
        << error;
    return pcm;
  }

  static VxTts::Synthesizer* sm_Synth;
};

VxTts::Synthesizer* SynthesizerTest::sm_Synth = nullptr;

TEST_F(SynthesizerTest, ChoosesByLanguageWithGenderAsAPreference) {
  auto name = [](const std::string& language, int gender) {
    const VxTts::VoiceInfo* v = sm_Synth->SelectByLanguage(language, gender);
    return v != nullptr ? v->name : std::string("(none)");
  };
  EXPECT_EQ(name("en-US", 0), "espeak-en-us");
  EXPECT_EQ(name("en-us", 1), "espeak-en-us");
  EXPECT_EQ(name("en-US", 2), "espeak-en-us-female");
  EXPECT_EQ(name("en-US", 3), "espeak-en-us") << "no neutral voice: any will do";
  EXPECT_EQ(name("en-GB", 0), "espeak-en");
  EXPECT_EQ(name("en-AU", 0), "espeak-en") << "same language, other region";
  EXPECT_EQ(name("de-AT", 2), "espeak-de-female");
  EXPECT_EQ(name("xx-YY", 0), "(none)");
  EXPECT_EQ(name("", 0), "(none)");
  ASSERT_NE(sm_Synth->FindByName("vx-test-tone"), nullptr);
}

TEST_F(SynthesizerTest, SpeakingRatePitchAndVolumeAreHonoured) {
  const std::vector<int16_t> base = Speak({});
  const double base_len = base.size(), base_rms = VxTtsTest::Rms(base);
  const double base_pitch = VxTtsTest::MedianPitchHz(base, 16000);
  ASSERT_GT(base_len, 16000 * 1.5);
  ASSERT_GT(base_pitch, 60);

  // Durations follow 1/speaking_rate within 25%; pitch follows the
  // semitones within 2.5 semitones.
  const VxTts::Prosody cases[] = {{2.0, 0, 0},    {0.5, 0, 0},   {0.25, 0, 0},  {1.0, 4, 0},
                                  {1.0, -3.5, 0}, {1.0, 12, 0},  {1.0, -12, 0}, {1.0, -20, 0},
                                  {2.0, 20, 0},   {0.25, -20, 0}};
  for (const VxTts::Prosody& p : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rate " << p.speaking_rate << " pitch " << p.pitch_semitones);
    const std::vector<int16_t> pcm = Speak(p);
    const double len = pcm.size() / base_len * p.speaking_rate;
    const double semitones =
        12 * std::log2(VxTtsTest::MedianPitchHz(pcm, 16000) / base_pitch) - p.pitch_semitones;
    EXPECT_NEAR(len, 1.0, 0.25);
    EXPECT_NEAR(semitones, 0.0, 2.5);
  }
  // Gain is applied to the samples: -6.02 dB halves them.
  std::vector<int16_t> quiet = base;
  VxTts::ApplyGainDb(-6.0206, &quiet);
  EXPECT_NEAR(VxTtsTest::Rms(quiet) / base_rms, 0.5, 0.01);
  const std::vector<int16_t> spoken_quiet = Speak({1.0, 0, -6.0206});
  EXPECT_NEAR(VxTtsTest::Rms(spoken_quiet) / base_rms, 0.5, 0.1);
  std::vector<int16_t> loud = {30000, -30000, 100};
  VxTts::ApplyGainDb(16, &loud);
  EXPECT_EQ(loud, (std::vector<int16_t>{32767, -32768, 631}));
}

}  // namespace
