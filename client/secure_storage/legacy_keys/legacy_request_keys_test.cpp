/*
 * Drives the legacy request keys through a key manager, a secure store and an HTTP client against
 * in-process TLS servers and a fake clock. LegacyKeyPanel answers from a queue of scripted answers
 * and issues numbered keys once the queue is empty, so the bytes of a key tell which issue
 * produced it. CountingContext and ScriptedPanelSide record what the registration asked of the
 * panel side. A test first calls the fixture's install, which places a LegacyRequestKeys in a
 * KeyManager and points it at the panel, then triggers a registration and checks requests, store
 * entries and log lines.
 */
#include "client/secure_storage/legacy_keys/legacy_request_keys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/api_domain_manager.h"
#include "client/net/app_lifecycle_source.h"
#include "client/net/certificate_pinning.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/test_certs.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;

constexpr const char* kAirport = "AIRPORT_00000000000A";
constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// The pair is made on first use and shared by the whole test process. The fixture hands it to the
// key manager's pair store, so the tests know which public key a request has to carry.
const RsaKeyPair& clientPair() {
  static const RsaKeyPair pair = CryptoService::generateRsaKeyPair();  // too slow to make per case
  return pair;
}

// What the panel seals with the client's public key: RSA-OAEP, SHA-256 and MGF1-SHA-256.
std::string sealTo(const std::string& spkiBase64, const Bytes& key) {
  // The decoded optional is dereferenced unchecked, so the text has to be valid base64, as the
  // client's own encoding is.
  const Bytes der = *base64Decode(spkiBase64);
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate one and der stays
  // untouched.
  const unsigned char* p = der.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  // Both digests have to match the ones the client decrypts with; a different OAEP or MGF1 digest
  // would make the key impossible to open.
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::size_t length = 0;
  // The call without an output buffer only reports the largest size needed. The second call writes
  // the sealed bytes and sets the real length, to which the buffer is then cut.
  EVP_PKEY_encrypt(ctx, nullptr, &length, key.data(), key.size());
  Bytes out(length);
  EVP_PKEY_encrypt(ctx, out.data(), &length, key.data(), key.size());
  out.resize(length);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  return base64Encode(out);
}

// A port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  // Port 0 lets the system choose a free port. The socket stays bound for the object's lifetime,
  // which keeps another socket from taking the port, and without a listen call a connection to it
  // is refused.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The chosen number is known only after bind, so it is read back from the socket.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  // The https scheme gets the URL past the client's scheme filter, so the failure happens at the
  // connection and counts as a transport failure.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The panel's legacy key endpoint over TLS. Each request takes the next scripted answer; when none
// is left it issues a key: 32 bytes of the issue count, sealed to the public key in the request.
class LegacyKeyPanel {
 public:
  using Answer = std::function<HttpResponse(const json& body)>;

  // The mutex guards the script, the extra data and the issue count, which the handler shares with
  // the test. A scripted answer is taken out under the lock but runs after its release, so it may
  // itself use the panel. The issuing path keeps the lock because it changes the count.
  explicit LegacyKeyPanel(const test::TestCa& ca) : server_(test::TlsServerOptions{.certificate = ca.issue()}) {
    server_.on("POST", "/api/v2/key/register", [this](const HttpRequest& request) {
      const json body = json::parse(request.body);
      std::unique_lock lock(mutex_);
      if (script_.empty()) return issue(body, lock);
      Answer answer = std::move(script_.front());
      script_.pop_front();
      lock.unlock();
      return answer(body);
    });
  }

  void then(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  // The body does not matter here: for a status other than 200 the client fails or waits before it
  // parses anything.
  void thenStatus(int status) {
    then([status](const json&) { return HttpResponse::json(status, R"({"code":1,"message":"busy"})"); });
  }
  // A 200 answer with a code other than 0. 4007 means a refused credential to the client; another
  // code becomes an error with the message "no".
  void thenCode(int code) {
    then([code](const json&) { return HttpResponse::json(200, json{{"code", code}, {"message", "no"}}.dump()); });
  }
  // The data of the issued answers besides the key; "expires_at" null unless set.
  void setIssued(json extra) {
    // Replaces the earlier extra data as a whole, and stays in force for each key issued
    // afterwards.
    std::lock_guard lock(mutex_);
    extra_ = std::move(extra);
  }
  // The nth issued key is the byte n repeated 32 times. Scripted answers do not count, so after
  // one 429 the next key is still number 1.
  Bytes issuedKey(int n) const { return Bytes(32, static_cast<std::uint8_t>(n)); }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : server_.requests()) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::string url() const { return server_.url(""); }

 private:
  // The unused lock parameter shows that the caller must hold the mutex.
  HttpResponse issue(const json& body, std::unique_lock<std::mutex>&) {
    // Counted up before use, so the first answer carries key 1 and "kid_1".
    ++issued_;
    json data = {{"encrypted_key", sealTo(body["public_key"].get<std::string>(), issuedKey(issued_))},
                 {"key_id", "kid_" + std::to_string(issued_)},
                 {"expires_at", nullptr}};
    // The extra members are laid over the defaults, so a given "expires_at" replaces the null.
    for (auto it = extra_.begin(); it != extra_.end(); ++it) data[it.key()] = it.value();
    return HttpResponse{.status = 200,
                        .headers = {{"Content-Type", "application/json"}, {"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}},
                        .body = json{{"code", 0}, {"data", data}}.dump()};
  }

  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  json extra_ = json::object();
  int issued_ = 0;
  // Declared last, so it is destroyed first, ahead of the members its handler uses.
  test::HttpServer server_;
};

// Hands out predictable ids: the fixed ten digits and a six-digit hex count, so the first is
// 0123456789000001. The id record counts as local until markSent is called and then as sent.
class CountingContext : public KeyRequestContext {
 public:
  std::string requestId() override {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06x", ++issued_);
    current_ = std::string("0123456789") + tail;
    return current_;
  }
  void markSent() override { sent_ = true; }
  ApiAttemptTrace& attemptTrace() override { return trace_; }
  RequestIdRecord ridRecord() override {
    return {current_.empty() ? "0123456789000000" : current_, sent_ ? RidOrigin::sent : RidOrigin::local};
  }

 private:
  int issued_ = 0;
  std::string current_;
  bool sent_ = false;
  ApiAttemptTrace trace_;
};

// Stands in for the panel side and keeps each label, context and configuration it was given. The
// number of contexts shows whether a retry reused the first one. It has no trusted origin, which
// is what a V3 mode would ask for.
class ScriptedPanelSide : public LegacyKeyPanelAccess {
 public:
  std::string airportId() const override { return kAirport; }
  std::optional<std::string> trustedApiOrigin() const override { return std::nullopt; }
  std::shared_ptr<KeyRequestContext> createRequestContext(std::string label) override {
    labels.push_back(std::move(label));
    contexts.push_back(std::make_shared<CountingContext>());
    return contexts.back();
  }
  QCoro::Task<HttpHeaders> envelopeExtensionHeaders() override { co_return HttpHeaders{{"X-KQ-Envelope-Ext", "1"}}; }
  QCoro::Task<void> applyConfigMap(json config) override {
    configs.push_back(std::move(config));
    co_return;
  }
  std::optional<std::string> signInToken() const override { return token; }

  std::vector<std::string> labels;
  std::vector<std::shared_ptr<CountingContext>> contexts;
  std::vector<json> configs;
  std::optional<std::string> token;
};

class KeyManagerLegacyRequestKeys : public ::testing::Test {
 protected:
  // Without a stored device id a registration ends with no key and sends nothing, so the fixture
  // writes one for all tests.
  void SetUp() override {
    test::waitFor(store().ensureInitialized());
    test::waitFor(store().write("device_id", kDeviceId));
  }

  SecureStorage& store() { return *process.store; }
  std::optional<std::string> stored(const char* key) { return test::waitFor(store().read(key)); }

  // A key manager of the given mode with its legacy keys; the registration base URL is the panel.
  LegacyRequestKeys& install(KeyManager& keys, LegacyRequestKeysOptions options = {}) {
    // The generator returns the shared pair instead of making a new one for each store.
    keys.setRsaKeyPairStore(std::make_unique<RsaKeyPairStore>(
        store(), installSaltFromPreferences(process.prefs), [] { return clientPair(); }));
    options.platform = "linux";
    auto legacy = std::make_unique<LegacyRequestKeys>(
        LegacyRequestKeysParts{keys, store(), http, middleware, panelSide, clock}, std::move(options));
    // Ownership moves to the key manager below, so the raw pointer is kept for the returned
    // reference, which is valid as long as the manager keeps the object.
    auto* raw = legacy.get();
    raw->setRegistrationBaseUrl(panel.url());
    keys.setLegacyRequestKeys(std::move(legacy));
    return *raw;
  }

  // The key manager's own lines name no address: the errors pass through the log redactor.
  void expectKeyManagerLinesRedacted() const {
    int redacted = 0;
    for (const auto& line : logs.lines()) {
      if (line.find("[KeyManager]") == std::string::npos) continue;
      EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
      if (line.find("-redacted>") != std::string::npos) ++redacted;
    }
    // At least one line must show a redaction mark; otherwise the check would also pass when no
    // error had been logged.
    EXPECT_GT(redacted, 0);
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }

  test::LogCapture logs;
  test::FakeClock clock;
  test::TempDir dir;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  test::TestCa ca;
  LegacyKeyPanel panel{ca};
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, kAirport};
  SecureSocketContextProvider tls{ca.certificate().certPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  NoAppLifecycleSource lifecycle;
  ApiDomainManager domains{store(), http, clock, lifecycle};
  MiddlewareManager middleware{{store(), http, clock, domains}, {"", ""}};
  ScriptedPanelSide panelSide;
  // Declared last, so it is destroyed first, together with the legacy keys it owns, which refer to
  // the store, client, middleware, panel side and clock above.
  KeyManager keys{ClientBootstrapTransportMode::legacy, clock};
};

TEST_F(KeyManagerLegacyRequestKeys, RegistersTheRsaKeyAndKeepsWhatThePanelIssued) {
  LegacyRequestKeys& legacy = install(keys);
  // The spaces around the credential show the trimming, and the expiry an hour ahead keeps the key
  // usable for the second call.
  panel.setIssued({{"expires_at", now() + 3600},
                   {"refresh_credential", " rcr_first "},
                   {"service_config", {{"service_id", kAirport}}}});
  panelSide.token = "0123abcd";
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(1));
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(1));  // held: a remote key is reused

  ASSERT_EQ(panel.requests().size(), 1u);
  const HttpRequest request = panel.requests()[0];
  const json body = json::parse(request.body);
  std::vector<std::string> members;
  for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
  // The comparison covers the order too, since ordered_json keeps members as they were written. No
  // credential is stored yet, so "refresh_credential" is absent.
  EXPECT_EQ(members, (std::vector<std::string>{"device_id", "public_key", "client_version", "platform", "timestamp",
                                               "qr_token"}));
  EXPECT_EQ(body["device_id"], kDeviceId);
  EXPECT_EQ(body["public_key"], CryptoService::encodePublicKeySpki(clientPair().publicKey));
  EXPECT_EQ(body["client_version"], "1.2.52");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["timestamp"], now());
  EXPECT_EQ(body["qr_token"], "0123abcd");
  EXPECT_EQ(request.header("X-Device-ID"), kDeviceId);
  EXPECT_EQ(request.header("X-Airport-ID"), kAirport);
  EXPECT_EQ(request.header("X-KQ-Envelope-Ext"), "1");
  EXPECT_EQ(request.header("X-KQ-Request-Id"), "0123456789000001");
  EXPECT_EQ(panelSide.labels, std::vector<std::string>{std::string(kAirport) + "/v2_key_register"});
  EXPECT_EQ(panelSide.configs, (std::vector<json>{json{{"service_id", kAirport}}}));

  // The clock does not move in this test, so now() equals the timestamp sent in the body, which
  // the record takes as its creation time.
  const KeyRecord record{"kid_1", KeySource::remote, now(), now() + 3600};
  EXPECT_EQ(keys.currentKeyRecord(), record);
  EXPECT_EQ(stored("security_master_key"), base64Encode(panel.issuedKey(1)));
  EXPECT_EQ(stored("security_key_id"), record.toJson().dump());
  const std::string hash = hexEncode(CryptoService::sha256(panel.issuedKey(1)));
  EXPECT_EQ(stored("security_aes_key_hash"), hash);
  EXPECT_EQ(legacy.keyHash(), hash);
  EXPECT_EQ(stored("security_refresh_credential"), "rcr_first");  // trimmed
  // The length is that of the trimmed text: "rcr_first" has 9 characters, while the answer carried
  // 11.
  EXPECT_EQ(logs.count("[KeyManager] Refresh credential saved (length=9)"), 1u);
  EXPECT_EQ(logs.count("rcr_first"), 0u);
}

TEST_F(KeyManagerLegacyRequestKeys, ConcurrentCallersShareOneRegistration) {
  install(keys);
  // QCoro tasks start running at the call, so all three are under way before the first waitFor.
  // The two loads share request 1, and the refresh makes request 2.
  auto first = keys.currentKey();
  auto second = keys.currentKey(true);
  auto refresh = keys.tryRefreshKey();  // waits for the running load, then registers anew
  EXPECT_EQ(test::waitFor(std::move(first)), panel.issuedKey(1));
  EXPECT_EQ(test::waitFor(std::move(second)), panel.issuedKey(1));
  EXPECT_TRUE(test::waitFor(std::move(refresh)));
  EXPECT_EQ(panel.requests().size(), 2u);
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(2));
}

TEST_F(KeyManagerLegacyRequestKeys, AHeldKeyServesThroughItsExpirySecondOnly) {
  install(keys);
  // The value is fixed here, so the second key arrives with the same expiry, by then one second
  // past. It is still returned, because the result of a registration is not checked for expiry.
  panel.setIssued({{"expires_at", now() + 60}});
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(1));
  // At second 60 the clock equals the expiry and the key still serves; at second 61 it has expired
  // and a new registration follows.
  clock.advance(60s);
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(1));
  clock.advance(1s);
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(2));
  EXPECT_EQ(panel.requests().size(), 2u);

  struct Row {
    std::optional<std::int64_t> expiresAt;
    bool expired;
  };
  // Covers no expiry, which does not lapse, and one second on either side of the boundary; only an
  // expiry before the current second counts as expired.
  for (const Row& row : {Row{std::nullopt, false}, Row{now() - 1, true}, Row{now(), false}, Row{now() + 1, false}})
    EXPECT_EQ((KeyRecord{"kid", KeySource::remote, 0, row.expiresAt}.isExpired(now())), row.expired);
}

TEST_F(KeyManagerLegacyRequestKeys, RefreshSendsTheCredentialAndAnInvalidOneIsDroppedOnce) {
  install(keys);
  test::waitFor(store().write("security_refresh_credential", "rcr_old"));
  // One 4007 is scripted, so the retry finds the queue empty and is issued a key along with the
  // new credential.
  panel.thenCode(4007);
  panel.setIssued({{"refresh_credential", "rcr_new"}});
  EXPECT_TRUE(test::waitFor(keys.tryRefreshKey()));
  auto bodies = panel.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["refresh_credential"], "rcr_old");
  EXPECT_FALSE(bodies[1].contains("refresh_credential"));
  EXPECT_EQ(stored("security_refresh_credential"), "rcr_new");
  EXPECT_EQ(logs.count("[KeyManager] 4007 invalid refresh credential"), 1u);
  EXPECT_EQ(panelSide.contexts.size(), 1u);  // the retry keeps the request context

  // Now the retry is refused as well. The first 4007 clears "rcr_new" and the second, met without
  // a credential, ends the refresh with false, which brings the total to four requests.
  panel.thenCode(4007);
  panel.thenCode(4007);
  EXPECT_FALSE(test::waitFor(keys.tryRefreshKey()));
  EXPECT_EQ(panel.requests().size(), 4u);
  EXPECT_EQ(stored("security_refresh_credential"), std::nullopt);
  EXPECT_EQ(logs.count("[KeyManager] Failed to refresh key: Exception: Key registration error: invalid refresh "
                       "credential (4007) persisted on credential-less retry"),
            1u);
  // The shared prefix covers the old and the new credential at once.
  EXPECT_EQ(logs.count("rcr_"), 0u);
}

TEST_F(KeyManagerLegacyRequestKeys, AnswerFailuresTable) {
  LegacyRequestKeys& legacy = install(keys);
  struct Row {
    LegacyKeyPanel::Answer answer;
    const char* error;
  };
  // The rows follow the client's checks in order: status, code, shape of the body, shape of the
  // data, and last the length of the opened key. A refusal without a message reads "null".
  const Row rows[] = {
      {[](const json&) { return HttpResponse::json(500, "{}"); }, "Exception: Key registration failed: 500"},
      {[](const json&) { return HttpResponse::json(200, R"({"code":1001})"); },
       "Exception: Key registration error: null"},
      {[](const json&) { return HttpResponse::json(200, R"({"code":1001,"message":"kaput"})"); },
       "Exception: Key registration error: kaput"},
      {[](const json&) { return HttpResponse::json(200, "[]"); }, "FormatException: Invalid response format"},
      {[](const json&) { return HttpResponse::json(200, R"({"code":0,"data":"x"})"); },
       "FormatException: Invalid data format"},
      {[](const json& body) {
         // The 16 bytes are sealed correctly, so decryption succeeds and only the length check can
         // fail. The answer has no "expires_at", and it still gets as far as that check.
         const std::string sealed = sealTo(body["public_key"].get<std::string>(), Bytes(16, 7));
         return HttpResponse::json(200, json{{"code", 0}, {"data", {{"encrypted_key", sealed}, {"key_id", "k"}}}}.dump());
       },
       "Exception: Key registration returned a 16-byte AES key; expected 32"},
  };
  for (const Row& row : rows) {
    panel.then(row.answer);
    try {
      (void)test::waitFor(legacy.registerKeyOnCandidates(0, 5s));
      ADD_FAILURE() << row.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(errorText(e), row.error);
    }
  }
  // storeKey runs only after the length check, so none of the rows gets as far as writing a key.
  EXPECT_EQ(stored("security_master_key"), std::nullopt);  // nothing half-stored
}

TEST_F(KeyManagerLegacyRequestKeys, RateLimitWaitsAndRetriesOrFailsWhenNoRetryIsLeft) {
  LegacyRequestKeys& legacy = install(keys);
  // With no retries allowed, the first 429 is already the last attempt and fails without a wait.
  panel.thenStatus(429);
  try {
    (void)test::waitFor(legacy.registerKeyOnCandidates(0, 5s));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(errorText(e), "Exception: Key exchange rate limited after 0 retries");
  }

  panel.thenStatus(429);
  auto retried = legacy.registerKeyOnCandidates(3, 5s);
  // The wait starts right after this line is written.
  ASSERT_TRUE(test::waitUntil([&] { return logs.count("Key exchange rate limited (429), retrying in ") == 1; }));
  // The shortest possible wait is 5000 ms, so at 4999 ms no retry can have gone out, whatever the
  // random part. The two requests are the 429 of the first half and this one.
  clock.advance(4999ms);
  EXPECT_EQ(panel.requests().size(), 2u);  // at least 5 s
  // This brings the total to 7500 ms, just past the longest wait of 7499 ms. The two 429 answers
  // issued nothing, so the key is number 1.
  clock.advance(2501ms);                  // at most 5 s + 2499 ms
  EXPECT_EQ(test::waitFor(std::move(retried)), panel.issuedKey(1));
  EXPECT_EQ(panel.requests().size(), 3u);
  EXPECT_EQ(logs.count("ms (attempt 1/3)"), 1u);
}

TEST_F(KeyManagerLegacyRequestKeys, OnlyTransportFailuresMoveOnToTheNextCandidate) {
  ClosedPort refused;
  LegacyKeyPanel second{ca};
  LegacyRequestKeysOptions options;
  options.legacyEndpoint = second.url();
  LegacyRequestKeys& legacy = install(keys, options);
  // Each source supplies one host: the field gives the closed port, the node list the panel and
  // the legacy endpoint the second panel. The expected list shows their order.
  legacy.setRegistrationBaseUrl(refused.url());
  middleware.addNode(panel.url());
  EXPECT_EQ(legacy.candidateBaseUrls(), (std::vector<std::string>{refused.url(), panel.url(), second.url()}));

  EXPECT_EQ(test::waitFor(legacy.registerKeyOnCandidates(0, 5s)), panel.issuedKey(1));
  EXPECT_EQ(logs.count("[KeyManager] key/register transport failure on candidate 1/3: "), 1u);
  EXPECT_EQ(logs.count("[KeyManager] key/register succeeded on candidate 2/3 after 1 transport failure(s) on prior "
                       "candidates"),
            1u);
  expectKeyManagerLinesRedacted();
  const auto& trace = panelSide.contexts.back()->attemptTrace();
  // The count comes from the noted send failure on the closed port; the success that followed adds
  // nothing to it.
  EXPECT_EQ(trace.failedAttempts(), 1);
  EXPECT_FALSE(trace.reachedServer());  // a refused connection reached no server

  // The field and the node now name the same host, which is listed once, so the second panel would
  // be next if the loop went on.
  legacy.setRegistrationBaseUrl(panel.url());
  panel.thenStatus(500);  // not a transport failure: the loop ends on the first candidate
  EXPECT_THROW((void)test::waitFor(legacy.registerKeyOnCandidates(0, 5s)), AppException);
  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_EQ(logs.count("key/register exhausted"), 0u);
}

TEST_F(KeyManagerLegacyRequestKeys, AFailedRegistrationFallsBackToTheStoredThenALocalKey) {
  ClosedPort refused;
  LegacyRequestKeys& legacy = install(keys);
  legacy.setRegistrationBaseUrl(refused.url());
  const Bytes local = test::waitFor(keys.currentKey());
  EXPECT_EQ(logs.count("[KeyManager] Failed to fetch key from API: "), 1u);
  // A refused connection is a transport failure but not a failed name lookup, hence 1 and 0.
  EXPECT_EQ(logs.count("key/register exhausted 1 candidates with 1 transport failure(s) (0 DNS-class)"), 1u);
  expectKeyManagerLinesRedacted();
  ASSERT_EQ(local.size(), 32u);
  const KeyRecord record = *keys.currentKeyRecord();
  EXPECT_EQ(record.source, KeySource::local);
  EXPECT_EQ(record.expiresAt, std::nullopt);
  const std::string prefix = "local_" + std::to_string(now()) + "_";
  EXPECT_EQ(record.keyId.rfind(prefix, 0), 0u);
  // The 16 characters after the prefix are the hex form of 8 random bytes.
  EXPECT_EQ(record.keyId.size(), prefix.size() + 16);
  EXPECT_EQ(stored("security_master_key"), base64Encode(local));

  // With a panel to ask a local key is not reused; without one it is.
  legacy.setRegistrationBaseUrl(std::nullopt);
  // No base URL is configured here, so the held local key is good enough and no registration
  // replaces it.
  EXPECT_EQ(test::waitFor(keys.currentKey()), local);
  // With a base URL only a key from the panel counts, so the local key is passed over and the
  // panel is asked.
  legacy.setRegistrationBaseUrl(panel.url());
  EXPECT_EQ(test::waitFor(keys.currentKey()), panel.issuedKey(1));
}

TEST_F(KeyManagerLegacyRequestKeys, StoredKeyAndRecordTable) {
  LegacyRequestKeys& legacy = install(keys);
  const Bytes key(32, 0x42);
  const json remote = KeyRecord{"kid_a", KeySource::remote, 10, std::nullopt}.toJson();
  const json older = KeyRecord{"kid_b", KeySource::derived, 11, 99}.toJson();
  struct Row {
    std::optional<std::string> keyText, keyId, keyInfo;
    std::optional<std::string> loadedId;  // none: no key; "!": the load fails
  };
  // A record without a key, or with a key that is not base64, loads as none. An unknown source or
  // a missing "key_id" makes the load throw even though the key itself is fine.
  const Row rows[] = {
      {std::nullopt, remote.dump(), std::nullopt, std::nullopt},
      {"not base64!", remote.dump(), std::nullopt, std::nullopt},
      {base64Encode(key), remote.dump(), std::nullopt, "kid_a"},
      {base64Encode(key), remote.dump(), older.dump(), "kid_b"},  // the older location wins
      {base64Encode(key), R"({"key_id":"x","source":"elsewhere","created_at":1})", std::nullopt, "!"},
      {base64Encode(key), R"({"source":"local","created_at":1})", std::nullopt, "!"},
  };
  for (const Row& row : rows) {
    // Each row sets or removes all three entries, so nothing is left over from the row before.
    for (auto [entry, value] : {std::pair{"security_master_key", row.keyText}, std::pair{"security_key_id", row.keyId},
                                std::pair{"security_key_info", row.keyInfo}}) {
      if (value) test::waitFor(store().write(entry, *value));
      else test::waitFor(store().remove(entry));
    }
    std::optional<KeyRecord> record;
    if (row.loadedId == std::string("!")) {
      EXPECT_THROW((void)test::waitFor(legacy.loadStoredKey(&record)), FormatException);
      continue;
    }
    const auto loaded = test::waitFor(legacy.loadStoredKey(&record));
    EXPECT_EQ(loaded.has_value(), row.loadedId.has_value());
    if (row.loadedId) {
      EXPECT_EQ(*loaded, key);
      EXPECT_EQ(record->keyId, *row.loadedId);
    }
  }
  // No hash was stored at the start, so the first row that loads a key computed it. The failing
  // rows throw before they reach the hash.
  EXPECT_EQ(stored("security_aes_key_hash"), hexEncode(CryptoService::sha256(key)));
}

TEST_F(KeyManagerLegacyRequestKeys, NoRequestWithoutADeviceIdOrOverPlainHttp) {
  LegacyRequestKeys& legacy = install(keys);
  test::waitFor(store().remove("device_id"));
  // The missing device id yields none rather than an error.
  EXPECT_EQ(test::waitFor(legacy.registerKeyOnCandidates(0, 5s)), std::nullopt);
  EXPECT_EQ(panel.requests().size(), 0u);
  test::waitFor(store().write("device_id", kDeviceId));

  test::HttpServer plain;
  plain.on("POST", "/api/v2/key/register", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  // The plain server is the only candidate at this point, and skipping it leaves an empty list,
  // which is an error.
  legacy.setRegistrationBaseUrl(plain.url(""));
  try {
    (void)test::waitFor(legacy.registerKeyOnCandidates(0, 5s));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "key registration requires an https base URL");
  }
  // registerKeyV2 checks the scheme itself, so a direct call that bypasses the candidate filter is
  // refused too.
  EXPECT_THROW(
      (void)test::waitFor(legacy.registerKeyV2(plain.url(""), 0, false, 5s, panelSide.createRequestContext("t"))),
      StateError);
  middleware.addNode(panel.url());  // a later https candidate is still tried
  EXPECT_EQ(test::waitFor(legacy.registerKeyOnCandidates(0, 5s)), panel.issuedKey(1));
  EXPECT_EQ(plain.requests().size(), 0u);
  // One line for each of the two walks over the candidates; the direct call throws without
  // logging.
  EXPECT_EQ(logs.count("[KeyManager] key/register skips a base URL that is not https"), 2u);
}

TEST_F(KeyManagerLegacyRequestKeys, V3ModesRefuseTheLegacyPathBeforeAnyRequest) {
  // A separate manager in a V3 mode; the fixture's own legacy one stays unused here.
  KeyManager v3(ClientBootstrapTransportMode::v3Required, clock);
  LegacyRequestKeys& legacy = install(v3);
  using Call = std::function<QCoro::Task<void>()>;
  // The lambdas are coroutines that reach their captures through the lambda object, so they live
  // in named variables that outlast each waitFor.
  const Call obtain = [&]() -> QCoro::Task<void> { (void)co_await legacy.obtainLegacyKey(panel.url(), false); };
  const Call refresh = [&]() -> QCoro::Task<void> { (void)co_await legacy.refreshLegacyKey(); };
  const Call registration = [&]() -> QCoro::Task<void> { (void)co_await legacy.registerKeyOnCandidates(3, 5s); };
  for (const Call* call : {&obtain, &refresh, &registration}) {
    try {
      // The guard throws inside the coroutine, so the error surfaces here, where the task is
      // waited for.
      test::waitFor((*call)());
      ADD_FAILURE();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "v3_key_lifecycle_unavailable");
    }
  }
  EXPECT_EQ(legacy.registrationBaseUrl(), std::nullopt);  // the airport's trusted origin, none here
  EXPECT_FALSE(test::waitFor(v3.tryRefreshKey()));        // the identity path, not the legacy one
  // The panel was reachable and configured the whole time, so a zero count shows that the guard
  // acted before any request.
  EXPECT_EQ(panel.requests().size(), 0u);
  EXPECT_EQ(stored("security_master_key"), std::nullopt);
}

}  // namespace
}  // namespace kq
