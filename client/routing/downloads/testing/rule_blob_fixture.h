#pragma once
// The parts a rule blob request reads, over real instances: a TLS loopback origin trusted through
// a test CA, which the airport service adopts through a real bootstrap; the secure store in a
// temporary folder with the device id and the client identity key bundle; a held client key; the
// session data cache; all under the fake clock.
//
//   test::RuleBlobFixture f;   // signed in with "token-ada", key "key-1"
//   f.adoptOrigin();           // the origin becomes the trusted V3 origin
//   f.origin.on("GET", "/blob", ...);
//   test::waitFor(AuthApi::fetchV3Blob(f.api, {...}));
#include <zlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/net/address_hint_http_client.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/panel/airport_service.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/testing/identity_key_client.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq::test {

inline constexpr const char* kTestDeviceId = "device-1";
inline constexpr const char* kTestKeyId = "key-1";
inline constexpr const char* kTestToken = "token-ada";

// gzip of the bytes, as a server that compresses would send them.
inline std::string gzipped(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

class RuleBlobFixture {
 public:
  RuleBlobFixture() {
    clock.setNow(std::chrono::system_clock::now());
    signIn(kTestToken);
    holdKey(kTestKeyId);
  }

  SecureStorage& store() { return *client.store.store; }
  std::string originUrl() const { return origin.url(""); }

  // The session token of the client identity key bundle, as a sign-in commits it; none: signed
  // in without one.
  void signIn(std::optional<std::string> token) {
    nlohmann::ordered_json entry = {{"airport", kTestAirportId}, {"device", kTestDeviceId}, {"account_owner", "7"}};
    if (token) entry["session_token"] = *token;
    const nlohmann::ordered_json document = {{"storage_version", 2},
                                             {"entries", {{scopedEntryKey(kTestAirportId, kTestDeviceId), entry}}}};
    ASSERT_TRUE(kq::test::waitFor(store().writeIdentitySlot(kKeyBundleSlot, document, false, std::nullopt)));
  }
  void holdKey(const std::string& keyId) {
    client.keys.holdRequestKey(Bytes(32, 7), KeyRecord{keyId, KeySource::remote, 0, std::nullopt});
  }
  // The origin serves the bootstrap document and becomes the airport's trusted V3 origin.
  void adoptOrigin() {
    origin.on("GET", "/api/v3/client/bootstrap",
              [document = validBootstrapDocument(originUrl())](const HttpRequest&) { return jsonAnswer(document); });
    ASSERT_TRUE(kq::test::waitFor(airports.initGuarded()).ok);
    ASSERT_EQ(airports.trustedApiOrigin(), originUrl());
  }
  // The requests that reached the origin, without the bootstrap's.
  std::vector<HttpRequest> blobRequests() const {
    std::vector<HttpRequest> out;
    for (auto& request : origin.requests())
      if (request.path.rfind("/api/v3/client/bootstrap", 0) != 0 && request.path.rfind("/api/v3/client/contract", 0) != 0)
        out.push_back(request);
    return out;
  }

  FakeClock clock;
  TempDir dir;
  TestCa ca;
  HttpServer origin{TlsServerOptions{.certificate = ca.issue()}};
  IdentityKeyClient client{{originUrl(), ca.certificate().certPem, kTestAirportId}, dir.file("prefs.json"), clock,
                           kTestDeviceId};
  ApiConfig credentials{{ClientBootstrapTransportMode::v3Required, store(), client.store.prefs, client.keys}};
  SessionDataCache sessions{clock};
  PlatformHttpClientDefaults http{client.tls};
  NoApiRealityRoute reality;
  AirportService airports{store(), clock, [this] {
                            AirportService::Options options;
                            options.transportMode = ClientBootstrapTransportMode::v3Required;
                            options.defaultAirportId = kTestAirportId;
                            options.bootstrap = {{originUrl()}, AddressHintHttpClient::factory(http, reality, clock)};
                            options.resolveProviderSelection = [](std::optional<nlohmann::ordered_json>, std::string,
                                                                  std::string) -> QCoro::Task<nlohmann::ordered_json> {
                              co_return nlohmann::ordered_json{{"decision", "use_v3"}, {"reason_code", "ok"}};
                            };
                            options.retryDelays = {};
                            return options;
                          }()};
  // Hosts whose URLs may see the session token.
  std::vector<std::string> allowlist = {originUrl()};
  RuleBlobApi api{clock,        credentials, sessions, airports, store(), client.keys,
                  ClientBootstrapTransportMode::v3Required, [this] { return allowlist; }, http};
};

}  // namespace kq::test
