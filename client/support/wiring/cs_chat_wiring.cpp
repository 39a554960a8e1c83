/*
 * Connects the support chat to the process-wide session, airport, panel, storage and core objects.
 * `wireSupportChat` gives the chat service functions rather than values, so a new login or
 * transport mode is seen at the next call. Images go through one shared transport that is built on
 * first use, and uploads also run inside a request scope. `productionCsChatContext` separately
 * builds what the chat page reads about the device and the last connect failure.
 */
#include "client/support/wiring/cs_chat_wiring.h"

#include <chrono>
#include <utility>

#include "client/account/session/session_data_cache.h"
#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/device/device_fingerprint.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/panel/action_client.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/request_scope.h"
#include "client/panel/secure_client_mutation_journal.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/support/cs_chat_service.h"
#include "client/support/cs_image_labels.h"
#include "client/support/cs_image_transport.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Lets the callback in `readIdentity` hand back the key and its id as one value.
struct KeyAndId {
  Bytes key;
  std::string keyId;
};

QCoro::Task<CsImageIdentity> readIdentity() {
  CsImageIdentity identity;
  identity.deviceId = co_await SecureStorage::instance().read("device_id");
  identity.accountOwner = co_await KeyManager::instance().accountOwner();
  identity.sessionToken = co_await KeyManager::instance().sessionToken();
  // Key and id are taken in a single callback, so they belong together; two separate reads could
  // fall on either side of a key change. The lambda captures nothing, and its parameters are held
  // by value in the coroutine.
  std::function<QCoro::Task<KeyAndId>(Bytes, std::string)> take = [](Bytes key, std::string keyId) -> QCoro::Task<KeyAndId> {
    co_return KeyAndId{std::move(key), std::move(keyId)};
  };
  KeyAndId current = co_await KeyManager::instance().withIdentityKey(std::move(take));
  identity.key = std::move(current.key);
  identity.keyId = std::move(current.keyId);
  co_return identity;
}

// Built once, at the first image transfer, and never deleted, so it stays valid for callers until
// the process ends.
CsImageTransport& imageTransport() {
  static auto* transport = [] {
    // Static so that it lives on after the lambda that sets up the transport has returned.
    static SecureClientMutationJournal journal{SecureStorage::instance(), SecureStorageStatus::instance()};
    // Mode, origin, airport, login generation, identity and extension headers are passed as
    // functions and so can change between transfers. The labels are fixed when the transport is
    // built.
    return new CsImageTransport(CsImageTransportParts{
        [] { return AirportService::instance().transportMode(); },
        [] { return AirportService::instance().trustedApiOrigin(); },
        [] { return AirportService::instance().airportId(); },
        [] { return SessionDataCache::instance().generation(); },
        &readIdentity,
        journal,
        QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance()),
        [] { return EncryptedHttpClient::instance().envelopeExtensionHeaders(); },
        [](const HttpHeaderLines& headers) {
          // Pairs the server's `date` header with the local time at the moment the headers are
          // handled, so delaying this call would skew the pair.
          ServerClock::instance().recordDateHeader(firstHeaderValue(headers, "date"), std::chrono::system_clock::now());
        },
        Clock::system(),
        std::string(build::kCsImageUploadLabel),
        std::string(build::kCsImageDownloadLabel)});
  }();
  return *transport;
}

QCoro::Task<std::int64_t> uploadInScope(std::string uuid, std::string bytes, std::int64_t generation) {
  // The body owns the uuid and the bytes, so they last until the upload is started inside the
  // scope. It does not move them onwards, so calling it again would pass the same values.
  std::function<QCoro::Task<std::int64_t>(std::shared_ptr<RequestScope>)> body =
      [uuid = std::move(uuid), bytes = std::move(bytes), generation](std::shared_ptr<RequestScope>) {
        return imageTransport().upload(uuid, bytes, generation);
      };
  co_return co_await runInRequestScope<std::int64_t>(nullptr, std::move(body));
}

}  // namespace

void wireSupportChat() {
  CsChatSources sources;
  sources.accountUserId = [] { return SessionDataCache::instance().userId(); };
  sources.loginGeneration = [] { return SessionDataCache::instance().generation(); };
  sources.airportId = [] { return AirportService::instance().airportId(); };
  sources.query = [](std::string action, Json params) {
    return ActionClient::instance().query(std::move(action), std::move(params));
  };
  // True only when the mode is known, is not legacy, and an API origin is present. Before the
  // airport has a mode, the answer is therefore false.
  sources.v3Images = [] {
    const auto mode = AirportService::instance().transportMode();
    return mode && *mode != ClientBootstrapTransportMode::legacy && AirportService::instance().trustedApiOrigin();
  };
  sources.uploadImage = &uploadInScope;
  // Goes straight to the transport, without the request scope that uploads get. The caller passes
  // the login generation in both directions.
  sources.downloadImage = [](std::string uuid, std::int64_t seq, std::int64_t generation) {
    return imageTransport().download(std::move(uuid), seq, generation);
  };
  CsChatService::installProductionSources(std::move(sources));
}

CsChatContext productionCsChatContext() {
  CsChatContext context;
  context.loginGeneration = [] { return SessionDataCache::instance().generation(); };
  context.osVersion = [] { return DeviceFingerprint::instance().osVersion(); };
  context.networkType = [] { return DeviceFingerprint::instance().networkType(); };
  context.lastConnectFailure = [] {
    // Copied once, so all the fields below come from the same record even if another failure is
    // recorded meanwhile.
    const LastConnectFailure::Record record = LastConnectFailure::instance().current();
    CsConnectFailure failure;
    // The error class is filled in only for the state "failed". In any other state, such as
    // "disconnected", the message, code and time are still passed on.
    if (record.state == "failed") failure.errorClass = record.slug;
    failure.connectionStatus = record.state;
    failure.message = record.message;
    failure.code = record.code;
    failure.failedAt = record.at;
    return failure;
  };
  context.recentFlowsJson = [](std::int64_t limit) { return MirdCore::instance().recentFlowsJson(limit); };
  // Read once, when the context is made, unlike the functions above, which look up their values
  // when called.
  context.platform = PlatformProfile::instance().platformName();
  return context;
}

}  // namespace kq
