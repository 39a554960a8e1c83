/*
 * Drives the API route and its document store through a service whose clock, resolver, store and
 * HTTP client are replaced, over several variants of the native core. The first tests check the
 * core's request and reply texts alone. The next group takes documents signed by a test panel
 * through acceptance, loading and refresh, and the last group scripts the fate of each relay entry
 * through its server name, then reads back what the fake core was handed. Rig ties these together:
 * a test fills its maps, usually calls settle() so that the first refresh is over, sends, and
 * compares requests, forgotten hosts and budgets. Time moves only when a test advances the fake
 * clock, so limits can be checked to the millisecond.
 */
#include "client/net/api_reality_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/native_library.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/api_reality_native.h"
#include "client/net/net_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "client/core/testing/core_variant.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Not the build's airport: the service must use the one it is given.
constexpr const char* kAirport = "AIRPORT_0123456789AB";
// The one origin listed in the route tests' documents; a request to another origin must be
// declined.
constexpr const char* kOrigin = "https://api.reality.test";
const std::string kApiUrl = std::string(kOrigin) + "/api/v3/client/query";

// Strips the padding whether or not the encoder adds it: 32 bytes encode to 44 characters with one
// '=' at the end, so a key comes out as 43.
std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Filler of a given length; the tests use 32 bytes as a key and 64 as a signature where the fake
// core does the checking and the content does not matter.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t value = 7) { return std::vector<std::uint8_t>(n, value); }

// The unit of a document's "expires_at". The fraction of a second is cut off.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Entry n of a document; its server name is the fake core's script for it.
json entry(const std::string& script, int n) {
  // The number is part of both names: the address must equal hostOf(n), and a server name such as
  // "unsent.2" tells apart entries that share a script.
  return {{"address", "relay" + std::to_string(n) + ".reality.test"},
          {"server_name", script + "." + std::to_string(n)},
          {"public_key", unpadded(base64UrlEncode(bytes(32)))},
          {"short_id", "ab"},
          {"port", 8443},
          {"fingerprint", "chrome"}};
}

// Entries are numbered from 1, so scripts[0] belongs to relay1 and hostOf(1).
json entries(const std::vector<std::string>& scripts) {
  json list = json::array();
  for (std::size_t i = 0; i < scripts.size(); ++i) list.push_back(entry(scripts[i], static_cast<int>(i) + 1));
  return list;
}

// Must build the same name as entry(), because the resolver map and the list of forgotten hosts
// are keyed by it.
std::string hostOf(int n) { return "relay" + std::to_string(n) + ".reality.test"; }

// Builds the unsigned payload. Its dump() is the exact text that gets signed, so two payloads that
// differ by one second of expiry are different texts even at the same revision.
json payload(const std::string& airport, std::int64_t revision, std::int64_t expiresAt, json entryList,
             std::vector<std::string> origins, std::optional<bool> httpsFallback = std::nullopt) {
  // The JSON library reads a brace list as an object only when every element is a pair led by a
  // string. The outer list therefore becomes an object, while the single string under "platforms"
  // stays an array.
  json p = {{"enabled", true},
            {"entries", std::move(entryList)},
            {"expires_at", expiresAt},
            {"origins", std::move(origins)},
            {"platforms", {std::string(net_settings::kPlatformName)}},
            {"revision", revision},
            {"schema", "api-transport@1"},
            {"scope", airport}};
  // Without a value the field is left out altogether, which lets a test cover the default as well
  // as an explicit true or false.
  if (httpsFallback) p["https_fallback"] = *httpsFallback;
  return p;
}

// Packs a signed document and its key the way ApiRealityServiceParts expects them. The key is
// passed as base64 text and goes in unchanged.
std::string bundleOf(const json& signedDocument, const std::string& publicKey) {
  const std::string text = json{{"document", signedDocument}, {"public_key", publicKey}}.dump();
  return base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A document the fake core's check says yes to.
json fakeSigned(const json& p) { return {{"payload", p.dump()}, {"signature", base64Encode(bytes(64))}}; }

// The default client of a Rig: the refresh's HTTPS attempt fails at once, so no test reaches the
// network unless it brings its own factory.
class FailingHttpClient : public PlatformHttpClient {
 public:
  QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest) override {
    throw SocketException("Connection refused");
    // Not reached, but it makes send() a coroutine: the exception is then kept in the task and
    // raised where the caller awaits it, like a real network error, and not at the call itself.
    co_return PlatformHttpResponse{};
  }
  QCoro::Task<std::optional<std::string>> readBody() override { co_return std::nullopt; }
  void close() override {}
};

// Hands out a new client on each call, so no two attempts share one.
PlatformHttpClientFactory failingHttp() {
  return [] { return std::make_shared<FailingHttpClient>(); };
}

// One service over a core variant, an in-memory store, a scripted resolver and a FakeClock.
class Rig {
 public:
  Rig(const std::string& variant, std::string airport, std::string bundle, PlatformHttpClientFactory http = failingHttp())
      : core_(variant) {
    // The service keeps references to the clock and the core, and its callbacks capture this Rig.
    // All of these must outlive it, which the order of the members ensures.
    service_ = std::make_unique<ApiRealityService>(ApiRealityServiceParts{
        .clock = clock,
        .core = core_.core(),
        .airportId = std::move(airport),
        .transportBundle = std::move(bundle),
        .resolveHost = [this](std::string host) { return resolve(std::move(host)); },
        .forgetHost = [this](const std::string& host) { forgotten.push_back(host); },
        .readStored = [this](std::string key) { return read(std::move(key)); },
        .writeStored = [this](std::string key, json value) { return write(std::move(key), std::move(value)); },
        .httpClients = std::move(http)});
  }
  // Work a test leaves behind (a refresh it started, a late core reply) finishes first: it still
  // refers to the service.
  ~Rig() {
    // Held replies must be let go first, or the wait below would not see the workers finish. The
    // library path is tested before the lookup because hook() dereferences it.
    if (core().libraryPath() && hook<void (*)()>("fake_reality_release")) release();
    // Zero workers is not the end yet: their results may still be queued for this thread, so the
    // events are drained afterwards, while the service still exists.
    test::waitUntil([] { return workersInFlight() == 0; });
    test::drainEvents();
  }
  // The callbacks given to the service hold this object's address, so a copy would leave them
  // pointing at the wrong Rig.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ApiRealityService& service() { return *service_; }
  ZuvavOroz& core() { return core_.core(); }

  // Goes through the public form of request(), where a refresh is allowed and the current document
  // is used. It is a plain function, so the URL is parsed before it returns and the caller's
  // string need not outlive the call.
  QCoro::Task<std::optional<ApiRealityResponse>> send(const std::string& url, microseconds timeout,
                                                      std::optional<microseconds> connect,
                                                      ApiRealityRequestOptions options = {},
                                                      HttpHeaders headers = {}, std::string method = "POST") {
    return service_->request(HttpUri::parse(url), std::move(method), connect, std::move(headers), timeout,
                             std::move(options));
  }

  // Loads the documents and lets a first refresh fail, so that none starts during the test.
  void settle() {
    // The order matters: the refresh needs the loaded document's origins and entries. Its failure
    // sets the next refresh at least 30 s ahead, and the fake clock stands still until a test
    // moves it.
    test::waitFor(service_->loadBuiltInDocument());
    test::waitFor(service_->fetchTransportConfig());
    // The failed refresh may have reported hosts of its own; tests expect only those of their own
    // requests.
    forgotten.clear();
    // Remembers how many requests the core has already recorded, so handed() starts after them. A
    // core without the hook has no record and counts as 0.
    settled_ = hook<int (*)()>("fake_reality_calls") ? realityCalls() : 0;
  }

  // The fake core's record of the requests it was handed since settle(), without the fetches.
  std::vector<json> carried() const {
    // Requests are told apart by path, so a refresh that becomes due in the middle of a test does
    // not disturb the counts of ordinary requests.
    std::vector<json> list;
    for (const json& request : handed()) {
      if (request["path"].get<std::string>().find("/transport-config/") == std::string::npos) list.push_back(request);
    }
    return list;
  }
  // The complement of carried(). Without a settle() before it, this also includes the very first
  // refresh.
  std::vector<json> fetches() const {
    std::vector<json> list;
    for (const json& request : handed()) {
      if (request["path"].get<std::string>().find("/transport-config/") != std::string::npos) list.push_back(request);
    }
    return list;
  }
  // The core's total count, not reduced by what came before settle(). The core must export the
  // hook, as the result of the lookup is called unchecked.
  int realityCalls() const { return hook<int (*)()>("fake_reality_calls")(); }
  // Lets replies of "hold-" scripts go. Tests call it after moving the clock, so that the service
  // sees the time as already spent.
  void release() const { hook<void (*)()>("fake_reality_release")(); }

  // Declared before the service, so it is destroyed after it.
  test::FakeClock clock;
  // Addresses by host. A host that is missing here resolves to an empty list, which the route
  // treats as a failed entry.
  std::map<std::string, std::vector<std::string>> dns;
  // Hosts in the order in which their entries failed, so it also shows the order of attempts that
  // did not get as far as the core.
  std::vector<std::string> forgotten;
  std::map<std::string, json> stored;
  // Counts completed writes only; a write refused through failWrites is not included.
  int writes = 0;
  bool failWrites = false;

 private:
  // A test hook of the fake core, or null.
  template <typename F>
  F hook(const char* name) const {
    // The cast is unchecked, so F must match the exported function exactly. The core must have a
    // library path; callers that may lack one test for it first.
    return reinterpret_cast<F>(NativeLibrary::open(*core_.core().libraryPath()).find(name));
  }
  std::vector<json> handed() const {
    std::vector<json> list;
    auto request = hook<const char* (*)(int)>("fake_reality_request");
    // The core returns null past its last request, which ends the loop. Each text is parsed at
    // once into a value of its own.
    for (int i = settled_; const char* text = request(i); ++i) list.push_back(json::parse(text));
    return list;
  }
  QCoro::Task<std::vector<std::string>> resolve(std::string host) {
    auto it = dns.find(host);
    // An unknown host gives an empty list and not an error, so tests make an entry fail simply by
    // leaving its host out.
    co_return it == dns.end() ? std::vector<std::string>{} : it->second;
  }
  QCoro::Task<std::optional<json>> read(std::string key) {
    auto it = stored.find(key);
    co_return it == stored.end() ? std::nullopt : std::optional<json>(it->second);
  }
  QCoro::Task<void> write(std::string key, json value) {
    // Thrown before the count and the map change, so a failed write leaves no trace in the store.
    // As write() is a coroutine, the error reaches the service at its await.
    if (failWrites) throw StateError("Secure storage write failed");
    ++writes;
    stored[key] = std::move(value);
    co_return;
  }

  // Mutable because the const hook() needs the non-const core(). It stands before service_, so the
  // service is destroyed while its core still exists.
  mutable test::CoreVariant core_;
  std::unique_ptr<ApiRealityService> service_;
  // Index of the first recorded request that belongs to the test; 0 until settle() runs.
  int settled_ = 0;
};

// --- the request and the reply of the native core ---

TEST(ApiRealityNative, RequestCarriesTheEntryTheCallAndTheClampedTimeLimits) {
  const ApiTransportEntry relay{"relay.test", 8443, "cdn.test", "key", "ab", "chrome"};
  // One address of each family: the port is appended directly to IPv4, while IPv6 needs brackets
  // to keep its colons apart from the port's.
  const std::vector<std::string> addresses{"192.0.2.1", "2001:db8::1"};
  const HttpUri url = HttpUri::parse("https://api.test:8443/api/v3/client/query?x=1");
  const HttpHeaders headers{{"X-Airport-ID", kAirport}};
  const std::string scope = kAirport, method = "POST", body = "{}";
  struct Case {
    microseconds remaining;
    std::int64_t timeoutMs;
  };
  // 60 s is cut to the upper limit of 30000 ms; 500 µs would round down to 0 and is raised to 1;
  // 12345678 µs loses its fraction and gives 12345.
  for (const Case& c : {Case{60s, 30000}, Case{microseconds(500), 1}, Case{microseconds(12345678), 12345}}) {
    const json request = buildRealityRequest({.entry = relay,
                                              .addresses = addresses,
                                              .url = url,
                                              .scope = scope,
                                              .method = method,
                                              .headers = headers,
                                              .body = body,
                                              .remaining = c.remaining,
                                              .attemptRemaining = 2999999us,
                                              .deadlineUnixMs = 1767225620000,
                                              .transportConfigFetch = false});
    EXPECT_EQ(request["timeout_ms"], c.timeoutMs) << c.remaining.count();
    const json sent = json::parse(*realityRequestText(request));
    // Compared as text, which pins the order of the keys too. The relay's own host name does not
    // appear, only its resolved addresses. The connect limit of 2999999 µs is cut to 2999 ms, and
    // the body "{}" becomes "e30=".
    EXPECT_EQ(sent.dump(),
              R"({"profile":{"server_name":"cdn.test","public_key":"key","short_id":"ab","fingerprint":"chrome"},)"
              R"("addresses":["192.0.2.1:8443","[2001:db8::1]:8443"],"authority":"api.test:8443",)"
              R"("scope":"AIRPORT_0123456789AB","method":"POST","path":"/api/v3/client/query?x=1",)"
              R"("headers":{"X-Airport-ID":"AIRPORT_0123456789AB"},"timeout_ms":)" +
                  std::to_string(c.timeoutMs) +
                  R"(,"connect_timeout_ms":2999,"deadline_unix_ms":1767225620000,)"
                  R"("max_response_bytes":16777216,"body_base64":"e30="})");
  }
  // One byte over the limit gives no text at all. The request side reports this by an empty
  // result, whereas the reply side throws.
  EXPECT_FALSE(realityRequestText(json{{"body", json::binary(std::vector<std::uint8_t>(kRealityBodyLimit + 1))}}));
}

TEST(ApiRealityNative, ReplyBodiesAreDecodedWithinTheLimit) {
  // Takes any JSON value as the body, so that cases can pass a number where a text is expected.
  const auto reply = [](const json& body) {
    return json{{"response", {{"status", 200}, {"headers", json::object()}, {"body_base64", body}}}}.dump();
  };
  const json parsed = parseRealityReply(reply("aGk="));
  // Parsing replaces the base64 field by a binary "body"; callers must not look for the original
  // field afterwards.
  EXPECT_FALSE(parsed["response"].contains("body_base64"));
  const auto& body = parsed["response"]["body"].get_binary();
  EXPECT_EQ(std::string(body.begin(), body.end()), "hi");
  const json error = {{"error", {{"code", "connect_timeout"}, {"may_have_sent", false}}}};
  // An error reply has no body to decode and passes through unchanged.
  EXPECT_EQ(parseRealityReply(error.dump()), error);

  // This text is exactly as long as that of a body at the limit: 16777216 and 16777217 bytes both
  // need 5592406 groups of three, hence 22369624 characters. Only the decoded size can reveal the
  // extra byte, which is why this case has a message of its own.
  const std::string overLimit = base64Encode(std::vector<std::uint8_t>(kRealityBodyLimit + 1));
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The overlong text exceeds the limit by four characters, a whole base64 group, so its length is
  // the only thing wrong with it.
  for (const Case& c : std::vector<Case>{
           {"body over 16 MiB", reply(overLimit), "API response body exceeds limit"},
           {"body text too long", reply(std::string(kRealityBodyBase64Limit + 4, 'A')), "Invalid API response body"},
           {"body not a text", reply(5), "Invalid API response body"},
           {"body missing", json{{"response", {{"status", 200}}}}.dump(), "Invalid API response body"},
           {"body not base64", reply("a!=="), "Invalid API response body"},
       }) {
    // Caught by hand because the message matters: it shows which check refused the reply. Getting
    // past the call without an exception is a failure as well.
    try {
      parseRealityReply(c.text);
      ADD_FAILURE() << c.name;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
  // Valid JSON that is not an object and text that is not JSON end in the same exception type, so
  // callers need one handler.
  EXPECT_THROW(parseRealityReply("[1]"), FormatException);
  EXPECT_THROW(parseRealityReply("{"), FormatException);
}

// --- acceptance, with signatures checked by the stand-in core over the test panel's documents ---

class ApiRealityServiceDocuments : public ::testing::Test {
 protected:
  // One panel serves the whole suite. What it serves carries over from test to test, so a test
  // that fetches must sign the document it expects first.
  static void SetUpTestSuite() { panel_ = new test::TestPanel(); }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }

  // Takes the key out of the panel's own bundle, so that the documents signed by sign() pass the
  // core's check.
  static std::string panelKey() {
    const auto text = *base64Decode(panel_->transportBundle());
    return json::parse(std::string(text.begin(), text.end()))["public_key"].get<std::string>();
  }
  // The panel signs (and from now on serves) the payload.
  static json sign(const json& p) { return panel_->control("/transport-document", {{"payload", p.dump()}}); }
  // One entry, bound to the panel's airport and first origin. Tests vary the revision, the expiry
  // and the fallback rule, on which their outcomes depend.
  static json doc(std::int64_t revision, std::int64_t expiresAt, std::optional<bool> httpsFallback = std::nullopt) {
    return payload(panel_->airportId(), revision, expiresAt, entries({"relay"}), {panel_->origins()[0]},
                   httpsFallback);
  }

  // Owned by the suite's set-up and tear-down; valid only between the two.
  static test::TestPanel* panel_;
};

test::TestPanel* ApiRealityServiceDocuments::panel_ = nullptr;

TEST_F(ApiRealityServiceDocuments, AcceptanceTakesOnlySignedCurrentNewerDocuments) {
  test::FakeClock clock;
  // Read from a separate clock. The expiry times fit only because the Rig's clock starts at the
  // same moment.
  const std::int64_t now = unixSeconds(clock.now());
  const json base = doc(5, now + 86400);
  const json builtIn = sign(base);
  // Refused means the call returned false; raised means it threw a format error. In both cases the
  // current document must stay.
  enum class Outcome { taken, refused, raised };
  // The defaults describe a refused document: no change, and the built-in revision 5 still
  // current. The document is a function, so it is signed only when its case runs.
  struct Case {
    std::string name;
    std::function<json()> document;
    bool requireCurrent = true;
    Outcome outcome = Outcome::refused;
    int changes = 0;  // further changes after the built-in document
    std::int64_t revision = 5;
    bool keyMissing = false;
  };
  const std::vector<Case> cases{
      {"newer current document", [&] { return sign(doc(6, now + 86400)); }, true, Outcome::taken, 1, 6},
      {"no signing key", [&] { return sign(doc(6, now + 86400)); }, true, Outcome::refused, 0, 0, true},
      {"not an object", [] { return json::array({1}); }},
      {"payload not a text",
       [&] {
         json d = sign(doc(6, now + 86400));
         // The content stays the same but is now an object. The signature covers a text, so an
         // object cannot be checked and is refused.
         d["payload"] = json::parse(d["payload"].get<std::string>());
         return d;
       }},
      {"signature missing",
       [&] {
         json d = sign(doc(6, now + 86400));
         d.erase("signature");
         return d;
       }},
      {"signature of 129 characters",
       [&] {
         json d = sign(doc(6, now + 86400));
         // 129 characters cannot be valid base64, yet the result is a refusal and not the raised
         // error of the next case: the length is judged before anything is decoded.
         d["signature"] = std::string(129, 'A');
         return d;
       }},
      {"signature not base64",
       [&] {
         json d = sign(doc(6, now + 86400));
         // Short enough to pass the length check, so the failure comes from decoding and is
         // raised.
         d["signature"] = "!!!!";
         return d;
       },
       true, Outcome::raised},
      {"signature of another payload",
       [&] {
         json d = sign(doc(6, now + 86400));
         // A genuine signature by the right key, but over the text of revision 7, so the core's
         // check must say no to revision 6.
         d["signature"] = sign(doc(7, now + 86400))["signature"];
         return d;
       }},
      {"signed payload that breaks the rules", [&] { return sign(doc(0, now + 86400)); }, true, Outcome::raised},
      {"expired fetched document", [&] { return sign(doc(6, now - 1)); }},
      {"expired document not fetched", [&] { return sign(doc(6, now - 1)); }, false, Outcome::taken, 1, 6},
      {"lower revision", [&] { return sign(doc(4, now + 86400)); }},
      {"same revision, same text", [&] { return builtIn; }, true, Outcome::taken, 0, 5},
      {"same revision, other text", [&] { return sign(doc(5, now + 86401)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so no revision or stored value leaks into the next. With an
    // empty bundle there is no key, and even a properly signed document is refused.
    Rig rig("", panel_->airportId(), c.keyMissing ? "" : bundleOf(builtIn, panelKey()));
    test::waitFor(rig.service().loadBuiltInDocument());
    // Loading the built-in document already counts as a change, so each case is measured from
    // here.
    const std::int64_t changesBefore = rig.service().documentChanges().value();
    const json document = c.document();
    std::optional<bool> taken;
    try {
      // Stays empty when a format error is thrown, which separates raised from refused below.
      // Another type of exception would fail the test.
      taken = test::waitFor(rig.service().acceptDocument(document, c.requireCurrent));
    } catch (const FormatException&) {
    }
    EXPECT_EQ(taken.has_value(), c.outcome != Outcome::raised);
    if (taken) {
      EXPECT_EQ(*taken, c.outcome == Outcome::taken);
    }
    EXPECT_EQ(rig.service().documentChanges().value() - changesBefore, c.changes);
    const auto current = rig.service().currentDocument();
    // 0 stands for no document at all, as in the case without a signing key.
    EXPECT_EQ(current ? current->revision() : 0, c.revision);
    // Only fetched documents that were taken are kept, exactly as received.
    const bool kept = c.outcome == Outcome::taken && c.requireCurrent;
    EXPECT_EQ(rig.stored.count("api_transport_" + panel_->airportId()), kept ? 1u : 0u);
    if (kept) {
      EXPECT_EQ(rig.stored["api_transport_" + panel_->airportId()], document);
    }
  }
}

TEST_F(ApiRealityServiceDocuments, FailedStoreWriteIsRaisedAndChangesNothing) {
  test::FakeClock clock;
  const std::int64_t now = unixSeconds(clock.now());
  Rig rig("", panel_->airportId(), bundleOf(sign(doc(5, now + 86400)), panelKey()));
  test::waitFor(rig.service().loadBuiltInDocument());
  const auto before = rig.service().currentDocument();
  rig.failWrites = true;
  // The new document is valid, so the store is the only thing that can stop it. The write has to
  // come before the change in memory, or the checks below would find revision 6.
  EXPECT_THROW(test::waitFor(rig.service().acceptDocument(sign(doc(6, now + 86400)), true)), StateError);
  // Compares pointers: the very same object must still be current, not an equal copy.
  EXPECT_EQ(rig.service().currentDocument(), before);
  // The one change is the built-in document's own load.
  EXPECT_EQ(rig.service().documentChanges().value(), 1);
}

TEST_F(ApiRealityServiceDocuments, ExpiredBuiltInAndStoredDocumentsAreTakenAtLoad) {
  test::FakeClock clock;
  const std::int64_t now = unixSeconds(clock.now());
  struct Case {
    std::string name;
    std::optional<json> stored;
    std::int64_t revision;
  };
  // Already expired by 10 s. Loading does not require a current document, since even an expired
  // one can carry the fetch of its successor.
  const json builtIn = sign(doc(3, now - 10));
  const std::vector<Case> cases{
      {"nothing stored", std::nullopt, 3},
      {"expired stored document of a higher revision", sign(doc(4, now - 5)), 4},
      {"stored document of a lower revision", sign(doc(2, now + 86400)), 3},
      {"stored value that is no document", json::array(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("", panel_->airportId(), bundleOf(builtIn, panelKey()));
    // Must be in place before the load, because the service reads the store in a load that runs
    // once.
    if (c.stored) rig.stored["api_transport_" + panel_->airportId()] = *c.stored;
    test::waitFor(rig.service().loadBuiltInDocument());
    ASSERT_TRUE(rig.service().currentDocument());
    EXPECT_EQ(rig.service().currentDocument()->revision(), c.revision);
    EXPECT_EQ(rig.writes, 0);  // the stored document is not written back
  }
}

TEST_F(ApiRealityServiceDocuments, WithoutABuiltInBundleEveryRequestIsDeclined) {
  Rig rig("", panel_->airportId(), "");
  // No document means nothing forbids HTTPS, so the answer is none and not an exception.
  const auto answer = test::waitFor(rig.send(panel_->origins()[0] + "/api/v3/client/query", 20s, 10s));
  EXPECT_FALSE(answer);
  EXPECT_FALSE(rig.service().currentDocument());
}

TEST_F(ApiRealityServiceDocuments, StandInCoreWithoutCarrierDeclinesEligibleRequests) {
  test::FakeClock clock;
  const std::int64_t now = unixSeconds(clock.now());
  for (const bool fallback : {true, false}) {
    SCOPED_TRACE(fallback);
    Rig rig("", panel_->airportId(), bundleOf(sign(doc(5, now + 86400, fallback)), panelKey()));
    // The entry needs an address; without one it would fail before the core is asked, and the test
    // would not show what it is about.
    rig.dns[hostOf(1)] = {"127.0.0.1"};
    rig.settle();
    // The same request ends in one of two ways: none where the document allows HTTPS, an exception
    // where it forbids it.
    auto sending = rig.send(panel_->origins()[0] + "/api/v3/client/query", 20s, 10s);
    if (fallback) {
      EXPECT_FALSE(test::waitFor(std::move(sending)));
    } else {
      EXPECT_THROW(test::waitFor(std::move(sending)), ApiRealityFallbackDisabledException);
    }
    // The attempt counts as a failure of the entry in both cases, so its cached addresses are
    // dropped once.
    EXPECT_EQ(rig.forgotten, std::vector<std::string>{hostOf(1)});
  }
}

// --- refresh ---

TEST_F(ApiRealityServiceDocuments, RefreshFetchesTheNewerDocumentOverHttpsAndStoresIt) {
  // The panel's certificate comes from its own authority, so the client must be given that root
  // for the handshake to succeed.
  SecureSocketContextProvider roots(panel_->caPem());
  PlatformHttpClientDefaults defaults(roots);
  test::FakeClock clock;
  const std::int64_t now = unixSeconds(clock.now());
  // Must be signed before the newer document: the panel serves whatever it signed last.
  const json builtIn = sign(doc(1, now - 10));
  const json newer = sign(doc(2, now + 86400));  // what the panel serves from now on
  Rig rig("", panel_->airportId(), bundleOf(builtIn, panelKey()), QtPlatformHttpClient::factory(defaults));
  rig.dns[hostOf(1)] = {"127.0.0.1"};
  std::vector<std::int64_t> heard;
  // Added before the first request, because that request triggers the load. The listener therefore
  // hears 1 for the built-in document and 2 for the fetched one.
  rig.service().documentChanges().addListener([&](std::int64_t count) { heard.push_back(count); });

  // The only document has expired: the request waits for the refresh, then goes on with the new one.
  const auto answer = test::waitFor(rig.send(panel_->origins()[0] + "/api/v3/client/query", 20s, 10s));
  EXPECT_FALSE(answer);
  ASSERT_TRUE(rig.service().currentDocument());
  EXPECT_EQ(rig.service().currentDocument()->revision(), 2);
  EXPECT_EQ(rig.stored["api_transport_" + panel_->airportId()], newer);
  EXPECT_EQ(heard, (std::vector<std::int64_t>{1, 2}));
  // Exact, without jitter: after a success the wait is kRefreshAfterSuccess, and the fake clock
  // has not moved.
  EXPECT_EQ(rig.service().nextRefreshAt(), rig.clock.now() + 6h);
}

TEST(ApiRealityServiceRefresh, FailedRefreshesBackOffWithinTheirBounds) {
  Rig rig("none", kAirport, "");  // no document: no origin to fetch from, so every refresh fails
  struct Bound {
    int failure;
    std::chrono::seconds low, high;
  };
  // The lower bound doubles from 30 s and the upper one is half as much again, cut at 300 s. The
  // third failure gives 120 to 180 s; the fourth would reach 360 and stops at 300. From the fifth
  // on, the lower bound stays at 240.
  const std::vector<Bound> bounds{{1, 30s, 45s},   {2, 60s, 90s},   {3, 120s, 180s}, {4, 240s, 300s},
                                  {5, 240s, 300s}, {6, 240s, 300s}, {7, 240s, 300s}, {8, 240s, 300s}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.failure);
    test::waitFor(rig.service().fetchTransportConfig());
    ASSERT_TRUE(rig.service().nextRefreshAt());
    const auto due = *rig.service().nextRefreshAt();
    EXPECT_GE(due - rig.clock.now(), b.low);
    EXPECT_LE(due - rig.clock.now(), b.high);
    // Not due yet: nothing happens.
    rig.clock.advance(std::chrono::duration_cast<milliseconds>(due - rig.clock.now()) - 1ms);
    test::waitFor(rig.service().fetchTransportConfig());
    // An unchanged due time proves that no attempt was made, since another failure would have
    // moved it.
    EXPECT_EQ(rig.service().nextRefreshAt(), due);
    // Reaches the due time itself, which counts as due. Without this step the next round would
    // make no attempt and its failure would not be counted.
    rig.clock.advance(1ms);
  }
}

// --- the route, with a fake core that answers as each entry's server name scripts it ---

class ApiRealityServiceRoute : public ::testing::Test {
 protected:
  std::int64_t now() const { return unixSeconds(test::FakeClock().now()); }

  // Gives each script an entry that resolves to 192.0.2.n. A negative expiresIn makes a document
  // that has already expired. Returned by pointer because a Rig can be neither copied nor moved.
  std::unique_ptr<Rig> rig(const std::vector<std::string>& scripts, std::optional<bool> httpsFallback = std::nullopt,
                           std::int64_t expiresIn = 86400) {
    const json p = payload(kAirport, 1, now() + expiresIn, entries(scripts), {kOrigin}, httpsFallback);
    auto r = std::make_unique<Rig>("reality", kAirport, bundleOf(fakeSigned(p), base64Encode(bytes(32))));
    for (std::size_t i = 1; i <= scripts.size(); ++i) r->dns[hostOf(static_cast<int>(i))] = {"192.0.2." + std::to_string(i)};
    return r;
  }

  // The names keep the order of the attempts and carry the entry number, so one comparison checks
  // both.
  static std::vector<std::string> serverNames(const std::vector<json>& requests) {
    std::vector<std::string> names;
    for (const json& request : requests) names.push_back(request["profile"]["server_name"].get<std::string>());
    return names;
  }
};

TEST_F(ApiRealityServiceRoute, RequestsOutsideTheRouteAreDeclinedEvenWhenFallbackIsForbidden) {
  struct Case {
    std::string name;
    std::string url;
    HttpHeaders headers;
  };
  // Each case breaks one condition. The last header differs from the right airport by one
  // character, and its odd spelling shows that header names match regardless of case.
  const std::vector<Case> cases{
      {"origin not listed", "https://other.reality.test/api/v3/client/query", {}},
      {"path outside the client API", std::string(kOrigin) + "/api/v2/query", {}},
      {"user info", "https://user@api.reality.test/api/v3/client/query", {}},
      {"fragment", kApiUrl + "#part", {}},
      {"other airport", kApiUrl, {{"x-AIRPORT-id", "AIRPORT_0123456789AC"}}},
  };
  // The document forbids fallback, yet these requests get none and no exception: the prohibition
  // covers only requests that belong to the route.
  auto r = rig({"ok"}, false);
  r->settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(test::waitFor(r->send(c.url, 20s, 10s, {}, c.headers)));
  }
  EXPECT_TRUE(r->carried().empty());
  // The same document carries a request inside the route.
  EXPECT_TRUE(test::waitFor(r->send(kApiUrl, 20s, 10s, {}, {{"X-Airport-ID", kAirport}})));
}

TEST_F(ApiRealityServiceRoute, ExpiredDocumentIsNotUsedForOrdinaryRequests) {
  for (const bool fallback : {true, false}) {
    SCOPED_TRACE(fallback);
    // No settle() here: the request itself must load the expired document and attempt the refresh,
    // which fetches() then shows.
    auto r = rig({"ok"}, fallback, -10);
    auto sending = r->send(kApiUrl, 20s, 10s);
    if (fallback) {
      EXPECT_FALSE(test::waitFor(std::move(sending)));
    } else {
      EXPECT_THROW(test::waitFor(std::move(sending)), ApiRealityFallbackDisabledException);
    }
    EXPECT_TRUE(r->carried().empty());
    // The expired document still carried the refresh attempt.
    EXPECT_EQ(r->fetches().size(), 1u);
  }
}

TEST_F(ApiRealityServiceRoute, AttemptBudgets) {
  struct Case {
    std::string name;
    microseconds timeout;
    std::optional<microseconds> connect;
    bool configFetch;
    std::string firstScript;
    std::vector<std::int64_t> connectTimeoutsMs;  // of the first attempts
  };
  // In the first case 3.2 s of the 10 are gone when the second attempt starts, so 6.8 s remain and
  // it gets 2.2. With 2 s for eight entries each share is 225 ms, 1800 in total, so every entry
  // could have its turn. The fetch has no connect budget from the caller and runs under the
  // service's own kFetchTimeout.
  const std::vector<Case> cases{
      {"20 s with 10 s to connect, the first failing at 3.2 s", 20s, 10s, false, "hold-unsent-connect", {3000, 2200}},
      {"8 s with 4 s to connect", 8s, 4s, false, "unsent", {2400}},
      {"2 s to connect: fair shares", 20s, 2s, false, "unsent", {225}},
      {"the transport document fetch", 8s, std::nullopt, true, "unsent", {3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight entries, so that the budget must be shared among more candidates than one attempt
    // would suggest.
    std::vector<std::string> scripts(8, "unsent");
    scripts[0] = c.firstScript;
    auto r = rig(scripts);
    std::vector<json> requests;
    if (c.configFetch) {
      // The fetch itself is measured, so settle() is not used: it would spend the first refresh
      // and hide it from fetches().
      test::waitFor(r->service().loadBuiltInDocument());
      test::waitFor(r->service().fetchTransportConfig());
      requests = r->fetches();
      ASSERT_FALSE(requests.empty());
      // A configuration reply gets a far lower limit than the 16777216 bytes of an ordinary
      // request.
      EXPECT_EQ(requests[0]["max_response_bytes"], 100000);
    } else {
      r->settle();
      auto sending = r->send(kApiUrl, c.timeout, c.connect);
      if (c.firstScript.rfind("hold-", 0) == 0) {
        // The clock may move only once the core holds the first request. Advancing before the
        // release makes the service see 3.2 s spent when the failure arrives.
        ASSERT_TRUE(test::waitUntil([&] { return r->carried().size() == 1; }));
        r->clock.advance(3200ms);
        r->release();
      }
      EXPECT_FALSE(test::waitFor(std::move(sending)));
      requests = r->carried();
    }
    ASSERT_GE(requests.size(), c.connectTimeoutsMs.size());
    for (std::size_t i = 0; i < c.connectTimeoutsMs.size(); ++i) {
      EXPECT_EQ(requests[i]["connect_timeout_ms"], c.connectTimeoutsMs[i]) << i;
    }
    EXPECT_EQ(requests[0]["addresses"], json::array({"192.0.2.1:8443"}));
  }
}

TEST_F(ApiRealityServiceRoute, SuccessfulEntryIsTriedFirstUntilItFails) {
  // The suffixes only tell the entries apart; the two "unsent" ones fail in a way that lets the
  // next entry be tried.
  auto r = rig({"unsent-a", "unsent-b", "ok-c"});
  r->settle();
  ApiRealityRequestOptions options;
  options.body = R"({"q":1})";
  const auto first = test::waitFor(r->send(kApiUrl, 20s, 10s, options));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"q":1})");
  EXPECT_EQ(first->headers, (HttpHeaderLines{{"X-Fake", "yes"}}));
  EXPECT_EQ(serverNames(r->carried()), (std::vector<std::string>{"unsent-a.1", "unsent-b.2", "ok-c.3"}));

  ASSERT_TRUE(test::waitFor(r->send(kApiUrl, 20s, 10s)));
  EXPECT_EQ(serverNames(r->carried()).back(), "ok-c.3");
  // Three attempts for the first request and one for the second: the entry that worked was asked
  // at once.
  EXPECT_EQ(r->carried().size(), 4u);

  const auto addresses = r->dns[hostOf(3)];
  r->dns.erase(hostOf(3));  // the sticky entry fails: it has no addresses now
  r->forgotten.clear();
  EXPECT_FALSE(test::waitFor(r->send(kApiUrl, 20s, 10s)));
  // The remembered entry comes first, then the others in document order. Entry 3 fails for want of
  // addresses and so never reaches the core.
  EXPECT_EQ(r->forgotten, (std::vector<std::string>{hostOf(3), hostOf(1), hostOf(2)}));

  r->dns[hostOf(3)] = addresses;  // back in document order
  EXPECT_TRUE(test::waitFor(r->send(kApiUrl, 20s, 10s)));
  const auto names = serverNames(r->carried());
  // Its failure made the route forget entry 3, so although it works again the search starts from
  // the first entry.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"unsent-a.1", "unsent-b.2", "ok-c.3"}));
}

TEST_F(ApiRealityServiceRoute, FailedConnectsSuppressTheRouteForAMinute) {
  struct Case {
    bool fallback;
    std::size_t attemptsWhileSuppressed;
    std::size_t adapterGetAttempts;
  };
  // While suppressed, a document that allows fallback still permits one attempt, or none for a
  // call that prefers fallback. Where fallback is forbidden there is no other way, so both entries
  // are tried each time.
  for (const Case& c : {Case{true, 1, 0}, Case{false, 2, 2}}) {
    SCOPED_TRACE(c.fallback);
    auto r = rig({"unsent-connect", "unsent-connect"}, c.fallback ? std::nullopt : std::optional<bool>(false));
    r->settle();
    // Returns how many entries one call tried, after checking that it ended as the fallback rule
    // demands.
    auto call = [&](ApiRealityRequestOptions options, std::string method) -> std::size_t {
      const std::size_t before = r->carried().size();
      auto sending = r->send(kApiUrl, 20s, 10s, std::move(options), {}, std::move(method));
      if (c.fallback) {
        EXPECT_FALSE(test::waitFor(std::move(sending)));
      } else {
        EXPECT_THROW(test::waitFor(std::move(sending)), ApiRealityFallbackDisabledException);
      }
      return r->carried().size() - before;
    };
    ApiRealityRequestOptions post;
    post.body = "{}";
    ApiRealityRequestOptions adapterGet;
    adapterGet.preferFallbackWhenSuppressed = true;

    // Two attempts also show that the failed refresh in settle() did not suppress the route for
    // ordinary requests.
    EXPECT_EQ(call(post, "POST"), 2u);
    EXPECT_TRUE(r->service().isSuppressed());
    EXPECT_EQ(call(post, "POST"), c.attemptsWhileSuppressed);
    EXPECT_EQ(call(adapterGet, "GET"), c.adapterGetAttempts);
    // Exactly kSuppression later the pause is over. The refresh that failed in settle() is due by
    // now too, but carried() leaves its fetch out of the count.
    r->clock.advance(60s);
    EXPECT_FALSE(r->service().isSuppressed());
    EXPECT_EQ(call(post, "POST"), 2u);
  }
}

TEST_F(ApiRealityServiceRoute, FakeRangeAddressesCountAsNone) {
  auto r = rig({"ok", "ok"});
  r->settle();
  r->dns[hostOf(1)] = {"198.18.0.1"};
  r->dns[hostOf(2)] = {"198.19.255.254", "::ffff:198.18.3.4"};
  EXPECT_FALSE(test::waitFor(r->send(kApiUrl, 20s, 10s)));
  EXPECT_TRUE(r->carried().empty());
  EXPECT_EQ(r->forgotten, (std::vector<std::string>{hostOf(1), hostOf(2)}));
  // Entries without a usable address count like failed connects, so the route pauses although the
  // core was not asked.
  EXPECT_TRUE(r->service().isSuppressed());
}

TEST_F(ApiRealityServiceRoute, HintAddressesStandInForResolutionUpToFourOnTheFirstAttempt) {
  // Only the second entry answers, so one request shows the address lists of both a first and a
  // later attempt.
  json p = payload(kAirport, 1, now() + 86400, entries({"unsent", "ok"}), {kOrigin});
  p["address_hints"] = {{{"hosts", {hostOf(1), hostOf(2)}},
                         {"ips", {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14", "2001:db8::15", "192.0.2.16"}}}};
  Rig r("reality", kAirport, bundleOf(fakeSigned(p), base64Encode(bytes(32))));
  // The first host is left unresolved, so it depends on the hints. The second resolves to two
  // addresses, one of which is also a hint.
  r.dns[hostOf(2)] = {"192.0.2.2", "192.0.2.11"};
  r.settle();
  ASSERT_TRUE(test::waitFor(r.send(kApiUrl, 20s, 10s)));
  const auto requests = r.carried();
  ASSERT_EQ(requests.size(), 2u);
  // Six hints exist, but the first attempt takes only the first four.
  EXPECT_EQ(requests[0]["addresses"],
            json::array({"192.0.2.11:8443", "192.0.2.12:8443", "192.0.2.13:8443", "192.0.2.14:8443"}));
  EXPECT_EQ(requests[1]["addresses"], json::array({"192.0.2.2:8443", "192.0.2.11:8443", "192.0.2.12:8443",
                                                   "192.0.2.13:8443", "192.0.2.14:8443", "[2001:db8::15]:8443",
                                                   "192.0.2.16:8443"}));
}

TEST_F(ApiRealityServiceRoute, RepliesAfterTheRequestWasHandedOver) {
  // Uncertain means the request may have been acted upon, so neither another entry nor HTTPS may
  // repeat it.
  enum class Outcome { carried, declined, uncertain };
  struct Case {
    std::string name;
    std::vector<std::string> scripts;
    Outcome outcome;
    std::size_t handed;
    std::vector<std::string> forgotten;
    std::size_t bodyBytes = 2;
  };
  // Only a clear "not sent" lets the next entry try. Each reply that leaves doubt stops after one
  // handover and forgets no host. The oversized body is refused before handover, so both entries
  // fail without the core being asked.
  const std::vector<Case> cases{
      {"not sent: the next entry", {"unsent", "ok"}, Outcome::carried, 2, {hostOf(1)}},
      {"may have been sent", {"sent", "ok"}, Outcome::uncertain, 1, {}},
      {"sent or not unknown", {"unknown", "ok"}, Outcome::uncertain, 1, {}},
      {"status 99", {"status99", "ok"}, Outcome::uncertain, 1, {}},
      {"no reply text", {"null", "ok"}, Outcome::uncertain, 1, {}},
      {"slower than the budget", {"hold-ok", "ok"}, Outcome::uncertain, 1, {}},
      {"body over 16 MiB", {"ok", "ok"}, Outcome::declined, 0, {hostOf(1), hostOf(2)}, kRealityBodyLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig(c.scripts);
    r->settle();
    ApiRealityRequestOptions options;
    options.body = std::string(c.bodyBytes, 'x');
    auto sending = r->send(kApiUrl, 20s, 10s, std::move(options));
    if (c.scripts[0].rfind("hold-", 0) == 0) {
      ASSERT_TRUE(test::waitUntil([&] { return r->carried().size() == 1; }));
      // Uses up the whole timeout while the core still holds the reply, so the service must decide
      // without knowing what became of the request.
      r->clock.advance(20s);
    }
    std::optional<ApiRealityResponse> answer;
    bool uncertain = false;
    try {
      answer = test::waitFor(std::move(sending));
    } catch (const ApiRealityRequestUncertain&) {
      uncertain = true;
    }
    // Frees the held worker after the outcome is known; the late reply must not change it.
    r->release();
    EXPECT_EQ(uncertain, c.outcome == Outcome::uncertain);
    EXPECT_EQ(answer.has_value(), c.outcome == Outcome::carried);
    EXPECT_EQ(r->carried().size(), c.handed);
    EXPECT_EQ(r->forgotten, c.forgotten);
  }
}

}  // namespace
}  // namespace kq
