// Secure transport end to end: the module loaded into the host kit speaks to
// the local speech service over TLS, with RS256 bearer tokens signed by
// service-account keys. Every test makes its own throwaway CA, server
// certificate (DNS:localhost and IP:127.0.0.1) and keys with the openssl
// command line; the service checks the token against one key and the
// audience "https://localhost:PORT/".
//
// gRPC reads its default roots once per process, so each test needs a
// process of its own, as ctest runs them.
//
// A usable key file is always given while secure transport is on: the
// library's default credentials, given none, probe for a metadata server
// and can block for minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "ModuleFixture.h"

namespace vxtest {
namespace {

int RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string JsonEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return escaped;
}

class SecurityTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    m_Tls = m_Root / "data" / "tls";
    ASSERT_NO_FATAL_FAILURE(MakeCertificateAuthority(m_Tls, "vexora security test CA"));
    WriteFile(m_Tls / "server.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    const std::string d = m_Tls.string();
    const std::string commands[] = {
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
            "/server.key -out " + d + "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
            "/server.ext",
    };
    for (const std::string& command : commands) ASSERT_EQ(RunQuietly(command), 0) << command;
  }

  static void MakeCertificateAuthority(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -keyout " +
        (dir / "ca.key").string() + " -out " + (dir / "ca.pem").string() +
        " -days 2 -subj '/CN=" + name + "'";
    ASSERT_EQ(RunQuietly(command), 0) << command;
  }

  // Writes data/<name>: a service-account key around a new RSA key.
  fs::path MakeKey(const std::string& name) {
    fs::path pem = m_Tls / (name + ".pem");
    std::string command = "openssl genrsa -out " + pem.string() + " 2048";
    EXPECT_EQ(RunQuietly(command), 0) << command;
    std::string json =
        R"({"type": "service_account", "project_id": "vx-test", "private_key_id": ")" + name +
        R"(", "private_key": ")" + JsonEscaped(ReadFile(pem)) +
        R"(", "client_email": "tts@vx-test.iam.gserviceaccount.com", "client_id": "1234",)"
        R"( "token_uri": "https://oauth2.example.invalid/token"})";
    fs::path path = m_Root / "data" / name;
    WriteFile(path, json);
    return path;
  }

  // The service over TLS, taking only tokens signed by the given key.
  void StartSecureServer(const fs::path& trusted_key) {
    VxTts::TtsServerOptions options;
    options.address = "127.0.0.1";
    options.tls_cert_file = (m_Tls / "server.pem").string();
    options.tls_key_file = (m_Tls / "server.key").string();
    options.jwt_public_key_file = trusted_key.string();
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_ServerLogMutex);
      m_ServerLog.push_back(line);
    };
    StartServer(options);
  }

  size_t ServerLogCount(const std::string& part) {
    std::lock_guard<std::mutex> lock(m_ServerLogMutex);
    size_t count = 0;
    for (const std::string& line : m_ServerLog) count += line.find(part) != std::string::npos;
    return count;
  }

  std::string LocalhostUri() const { return "localhost:" + std::to_string(m_Server->port()); }

  // Secure transport to the service by host name, the roots file and the
  // engine's key file as root attributes.
  void WriteSecureConfig(const std::string& key_file, const std::string& roots_file,
                         const std::string& synth_attributes = "") {
    WriteConfig(
        "secure-transport=\"true\" service-uri=\"" + LocalhostUri() + "\" " + synth_attributes, "",
        "gapp-credentials-file=\"" + key_file + "\" ssl-roots-file=\"" + roots_file + "\"");
  }

  // Sends a SPEAK and expects the refusal of a failed call: 407, cause 004.
  void SpeakFails(vxhost::Channel* channel, const std::vector<std::string>& headers) {
    ASSERT_NE(channel, nullptr);
    mrcp_request_id id = Send(channel, SpeakText("refused", "text/plain", headers));
    vxhost::ReceivedMessage response = Next(channel);
    EXPECT_EQ(response.request_id, id);
    EXPECT_EQ(response.status_code, 407) << response.text;
    EXPECT_TRUE(response.has_completion_cause) << response.text;
    EXPECT_EQ(response.completion_cause, 4) << response.text;
    EXPECT_EQ(response.request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_TRUE(channel->ExpectNoMessage(100ms));
  }

  static std::string KeyHeader(const std::string& name) {
    return "Vendor-Specific-Parameters: gapp-credentials-file=" + name;
  }

  std::string DataPath(const std::string& name) const { return (m_Root / "data" / name).string(); }

  fs::path m_Tls;
  std::mutex m_ServerLogMutex;
  std::vector<std::string> m_ServerLog;
};

TEST_F(SecurityTest, DefaultKeySpeaksOverTlsWithItsToken) {
  fs::path key = MakeKey("main.json");
  StartSecureServer(key);
  // A configured service URI is used as it is, whatever the region.
  WriteSecureConfig("main.json", "tls/ca.pem", "region=\"europe-west1\"");
  StartEngine();

  EXPECT_EQ(m_Log->Count("Set SSL Roots " + (m_Tls / "ca.pem").string()), 1u);
  ASSERT_NE(getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"), nullptr);
  EXPECT_EQ(std::string(getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")), (m_Tls / "ca.pem").string());
  EXPECT_EQ(m_Log->Count("Create Default Google Credentials "
                         "[https://europe-west1-texttospeech.googleapis.com/]"),
            1u);

  vxhost::Channel* channel = OpenChannel("tls");
  SpeakToCompletion(channel, "secure");
  EXPECT_EQ(channel->AudioBytes(), std::string("secure").size() * 320);
  // The engine made the channel at start; the MRCP channel shares it.
  EXPECT_EQ(m_Log->Count("Create gRPC Channel [" + LocalhostUri() + "]"), 1u);
  EXPECT_EQ(m_Log->Count("Create gRPC Channel"), 1u);
  EXPECT_EQ(m_Log->Count("Find Credentials"), 0u);
  EXPECT_EQ(ServerLogCount("status=OK"), 1u);

  // A channel naming the engine's own key file finds the default
  // credentials: nothing is created for it.
  vxhost::Channel* same = OpenChannel("same");
  SpeakToCompletion(same, "same key", "text/plain", {KeyHeader("main.json")});
  EXPECT_EQ(m_Log->Count("Find Credentials [" + DataPath("main.json") + "] <same@vxs>"), 1u);
  EXPECT_EQ(m_Log->Count("Create Credentials"), 0u);
  EXPECT_EQ(ServerLogCount("status=OK"), 2u);
}

TEST_F(SecurityTest, ChannelKeyFileGetsCredentialsOfItsOwnCreatedOnceAndShared) {
  MakeKey("main.json");
  fs::path other = MakeKey("other.json");
  // The service trusts only the other key, so a call that succeeds was
  // signed with it and not with the engine's default key.
  StartSecureServer(other);
  WriteSecureConfig("main.json", "tls/ca.pem");
  StartEngine();

  vxhost::Channel* first = OpenChannel("first");
  SpeakToCompletion(first, "first", "text/plain", {KeyHeader("other.json")});
  const std::string path = DataPath("other.json");
  EXPECT_EQ(m_Log->Count("Find Credentials [" + path + "] <first@vxs>"), 1u);
  EXPECT_EQ(m_Log->Count("Create Credentials [" + path + "] <first@vxs>"), 1u);

  // The channel keeps its gRPC channel: a second SPEAK looks nothing up.
  SpeakToCompletion(first, "again", "text/plain", {KeyHeader("other.json")});
  EXPECT_EQ(m_Log->Count("Find Credentials"), 1u);

  vxhost::Channel* second = OpenChannel("second");
  SpeakToCompletion(second, "second", "text/plain", {KeyHeader("other.json")});
  EXPECT_EQ(m_Log->Count("Find Credentials [" + path + "] <second@vxs>"), 1u);
  EXPECT_EQ(m_Log->Count("Create Credentials"), 1u);
  EXPECT_EQ(ServerLogCount("status=OK"), 3u);
  // The key file's credentials have a gRPC channel of their own, made by the
  // first channel that named them and shared by the second; the engine's
  // own was made at start.
  EXPECT_EQ(m_Log->Count("Create gRPC Channel [" + LocalhostUri() + "] <first@vxs>"), 1u);
  EXPECT_EQ(m_Log->Count("Create gRPC Channel"), 2u);
  EXPECT_EQ(m_Server->calls().Connections(), 2u);

  // Without the header the channel uses the default key, which the service
  // does not trust.
  vxhost::Channel* plain = OpenChannel("plain");
  SpeakFails(plain, {});
  EXPECT_EQ(ServerLogCount("status=UNAUTHENTICATED"), 1u);
}

// The fallback region's endpoint checks the audience of its tokens as the
// primary does: it is its own authority, with the engine's key and with a
// key file a channel names.
TEST_F(SecurityTest, FallbackEndpointGetsTokensForItsOwnAudience) {
  fs::path key = MakeKey("main.json");
  StartSecureServer(key);
  VxTts::TtsServer fallback;
  VxTts::TtsServerOptions options;
  options.tls_cert_file = (m_Tls / "server.pem").string();
  options.tls_key_file = (m_Tls / "server.key").string();
  options.jwt_public_key_file = key.string();
  std::string error;
  ASSERT_TRUE(fallback.Start(options, &error)) << error;
  const std::string fallback_uri = "localhost:" + std::to_string(fallback.port());
  const std::string attributes = "breaker-failures=\"1\" fallback-region=\"europe-west1\" " +
                                 std::string("fallback-service-uri=\"") + fallback_uri + "\"";
  WriteSecureConfig("main.json", "tls/ca.pem", attributes);
  StartEngine();

  m_Server->faults().FailNext(1, grpc::StatusCode::UNAVAILABLE, "down");
  vxhost::Channel* channel = OpenChannel("primary");
  Send(channel, SpeakText("down", "text/plain"));
  EXPECT_EQ(Next(channel).status_code, 407);
  ASSERT_TRUE(m_Log->WaitFor("Circuit Breaker Open [" + LocalhostUri() + "]", 1s));
  SpeakToCompletion(channel, "fallback");
  vxhost::Channel* keyed = OpenChannel("keyed");
  SpeakToCompletion(keyed, "keyed", "text/plain", {KeyHeader("main.json")});
  EXPECT_EQ(fallback.calls().SynthesizeCalls(), 2u);
  EXPECT_EQ(m_Server->calls().SynthesizeCalls(), 1u);
  EXPECT_EQ(m_Log->Count("UNAUTHENTICATED"), 0u);
  m_Kit.reset();
}

TEST_F(SecurityTest, KeyTheServiceDoesNotTrustFailsTheSpeakWith407) {
  fs::path key = MakeKey("main.json");
  MakeKey("untrusted.json");
  StartSecureServer(key);
  WriteSecureConfig("main.json", "tls/ca.pem");
  StartEngine();

  vxhost::Channel* channel = OpenChannel("stranger");
  SpeakFails(channel, {KeyHeader("untrusted.json")});
  EXPECT_EQ(m_Log->Count("Create Credentials [" + DataPath("untrusted.json") + "] <stranger@vxs>"),
            1u);
  EXPECT_TRUE(m_Log->WaitFor("gRPC Status: UNAUTHENTICATED: invalid bearer token", 1s));
  EXPECT_EQ(ServerLogCount("status=UNAUTHENTICATED"), 1u);
  EXPECT_EQ(m_Server->calls().SynthesizeCalls(), 1u);

  // The channel stays usable for the next SPEAK, which fails the same way.
  SpeakFails(channel, {});
  EXPECT_EQ(ServerLogCount("status=UNAUTHENTICATED"), 2u);
}

TEST_F(SecurityTest, MissingChannelKeyFileIsNotCachedAndALaterChannelCreatesIt) {
  fs::path key = MakeKey("main.json");
  StartSecureServer(key);
  WriteSecureConfig("main.json", "tls/ca.pem");
  StartEngine();

  vxhost::Channel* early = OpenChannel("early");
  SpeakFails(early, {KeyHeader("late.json")});
  const std::string path = DataPath("late.json");
  EXPECT_EQ(m_Log->Count("Failed to Open Credentials File " + path), 1u);
  EXPECT_EQ(m_Log->Count("Failed to Get Credentials <early@vxs>"), 1u);
  EXPECT_EQ(m_Server->calls().SynthesizeCalls(), 0u);

  // The service trusts the engine's key; the late file is a copy of it.
  fs::copy_file(key, path);
  vxhost::Channel* late = OpenChannel("late");
  SpeakToCompletion(late, "late", "text/plain", {KeyHeader("late.json")});
  EXPECT_EQ(m_Log->Count("Create Credentials [" + path + "]"), 2u);
}

// The library takes a key whose private key does not decode and only fails
// when it signs a token: the call fails, and nothing worse happens.
TEST_F(SecurityTest, ChannelKeyWithAnUndecodablePrivateKeyFailsTheSpeak) {
  fs::path key = MakeKey("main.json");
  StartSecureServer(key);
  WriteFile(m_Root / "data" / "broken.json",
            R"({"type": "service_account", "private_key_id": "b", "client_id": "1",)"
            R"( "private_key": "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",)"
            R"( "client_email": "tts@vx-test.iam.gserviceaccount.com"})");
  WriteSecureConfig("main.json", "tls/ca.pem");
  StartEngine();

  vxhost::Channel* broken = OpenChannel("broken");
  SpeakFails(broken, {KeyHeader("broken.json")});
  EXPECT_TRUE(m_Log->WaitFor("gRPC Status:", 1s));
  EXPECT_EQ(m_Server->calls().SynthesizeCalls(), 0u);
  // The engine goes on serving channels with good keys.
  vxhost::Channel* good = OpenChannel("good");
  SpeakToCompletion(good, "good");
}

// The roots file decides which servers are trusted: a service whose
// certificate another CA issued is refused before any token is sent.
TEST_F(SecurityTest, ServerCertificateFromAnotherAuthorityFailsTheSpeak) {
  fs::path key = MakeKey("main.json");
  StartSecureServer(key);
  fs::path elsewhere = m_Root / "elsewhere";
  ASSERT_NO_FATAL_FAILURE(MakeCertificateAuthority(elsewhere, "unrelated CA"));
  WriteSecureConfig("main.json", (elsewhere / "ca.pem").string());
  StartEngine();
  EXPECT_EQ(m_Log->Count("Set SSL Roots " + (elsewhere / "ca.pem").string()), 1u);

  vxhost::Channel* channel = OpenChannel("untrusting");
  SpeakFails(channel, {});
  EXPECT_TRUE(m_Log->WaitFor("gRPC Status:", 1s));
  EXPECT_EQ(m_Server->calls().SynthesizeCalls(), 0u);
}

TEST_F(SecurityTest, MissingKeyFileFailsTheOpenWithoutDefaultCredentials) {
  WriteConfig("secure-transport=\"true\"", "", "gapp-credentials-file=\"absent.json\"");
  auto started = std::chrono::steady_clock::now();
  StartEngine(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(m_Log->Count("Failed to Find Credentials File " + DataPath("absent.json")), 1u);
  EXPECT_EQ(m_Log->Count("Create Default Google Credentials"), 0u);
  EXPECT_TRUE(m_Kit->CloseEngine(5s));
}

// A key with every field the module looks at but without the client_id the
// library needs: the engine must refuse it itself, or the library would
// fall back to probing for a metadata server.
TEST_F(SecurityTest, KeyTheLibraryCannotReadFailsTheOpenFast) {
  fs::path key = MakeKey("main.json");
  std::string json = ReadFile(key);
  size_t at = json.find(R"(, "client_id": "1234")");
  ASSERT_NE(at, std::string::npos);
  WriteFile(key, json.erase(at, std::string(R"(, "client_id": "1234")").size()));
  WriteConfig("secure-transport=\"true\"", "", "gapp-credentials-file=\"main.json\"");
  auto started = std::chrono::steady_clock::now();
  StartEngine(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(m_Log->Count("Create Default Google Credentials []"), 1u);
  EXPECT_EQ(m_Log->Count("Failed to Create Default Google Credentials"), 1u);
  EXPECT_TRUE(m_Kit->CloseEngine(5s));
}

// A loopback port that only tells whether something connected to it.
class ConnectionWatch {
 public:
  ConnectionWatch() {
    m_Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_Fd, 4) != 0 ||
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    m_Port = ntohs(address.sin_port);
  }
  ~ConnectionWatch() {
    if (m_Fd >= 0) close(m_Fd);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_Port) + path;
  }
  // True when a connection arrives within `period`.
  bool Connected(std::chrono::milliseconds period) {
    pollfd waiting = {m_Fd, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(period.count())) > 0;
  }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

// Workload identity federation: the library reads an external-account key
// offline and fetches the subject token and exchanges it only for a call.
// The engine opens with it, and nothing connects to the key's subject-token
// endpoint (here on loopback) meanwhile.
TEST_F(SecurityTest, ExternalAccountKeyOpensTheEngineWithoutReachingItsEndpoints) {
  ConnectionWatch endpoint;
  WriteFile(m_Root / "data" / "federated.json",
            R"({"type": "external_account", "audience": "//iam.googleapis.com/projects/1/)"
            R"(locations/global/workloadIdentityPools/p/providers/q", "subject_token_type":)"
            R"( "urn:ietf:params:oauth:token-type:jwt", "token_url":)"
            R"( "https://sts.googleapis.com/v1/token", "credential_source": {"url": ")" +
                endpoint.Url("/subject-token") + R"("}})");
  WriteConfig("secure-transport=\"true\" grpc-log-redirection=\"true\"", "",
              "gapp-credentials-file=\"federated.json\"");
  StartEngine();
  EXPECT_EQ(m_Log->Count("Create Default Google Credentials []"), 1u);
  EXPECT_FALSE(endpoint.Connected(300ms));
  // A good key leaves the library's log (redirected into the host's) quiet.
  EXPECT_EQ(m_Log->Count("[ERROR]"), 0u);
}

TEST_F(SecurityTest, AuthorizedUserKeyOpensTheEngineWithAQuietLog) {
  WriteFile(m_Root / "data" / "user.json",
            R"({"type": "authorized_user", "client_id": "1234.apps.example.invalid",)"
            R"( "client_secret": "s", "refresh_token": "r"})");
  WriteConfig("secure-transport=\"true\" grpc-log-redirection=\"true\"", "",
              "gapp-credentials-file=\"user.json\"");
  StartEngine();
  EXPECT_EQ(m_Log->Count("[ERROR]"), 0u);
}

}  // namespace
}  // namespace vxtest
