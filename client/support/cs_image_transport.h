#pragma once
// Chat images over the panel's V3 origin ("/api/v3/client/cs/image"): each request authorised by
// the session's bearer token, the key id and a keyed proof over the request's identity; the
// upload's answer an encrypted, signed envelope that is verified before it is opened.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"
#include "client/net/platform_http_client.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

class Clock;
class ClientMutationJournal;
struct ClientMutationRecord;
class RequestContext;

// What a request reads of the device and the key manager; a source's refusal passes through.
struct CsImageIdentity {
  std::optional<std::string> deviceId;
  std::optional<std::string> accountOwner;
  std::optional<std::string> sessionToken;
  std::optional<std::string> keyId;
  Bytes key;
};

struct CsImageTransportParts {
  std::function<std::optional<ClientBootstrapTransportMode>()> mode;
  std::function<std::optional<std::string>()> origin;  // the airport's trusted V3 origin
  std::function<std::string()> airportId;              // the effective airport id
  std::function<std::int64_t()> loginGeneration;
  std::function<QCoro::Task<CsImageIdentity>()> identity;
  ClientMutationJournal& journal;
  PlatformHttpClientFactory http;  // the app's TLS clients
  std::function<QCoro::Task<HttpHeaders>()> envelopeHeaders;
  // Every answer's headers (lower-case names), for the server clock.
  std::function<void(const HttpHeaderLines& headers)> noteAnswerHeaders;
  Clock& clock;
  std::string uploadLabel;
  std::string downloadLabel;
};

// The identity one request is made for; the session token and key of an upload are those frozen
// in its mutation record.
struct CsImageScope {
  std::string origin;
  std::string airportId;
  std::string deviceId;
  std::string accountOwner;
  std::string sessionToken;
  std::string keyId;
  Bytes key;
  std::int64_t loginGeneration = 0;
};

class CsImageTransport {
 public:
  static constexpr const char* kPath = "/api/v3/client/cs/image";
  static constexpr std::size_t kMaxImageBytes = 5242880;
  static constexpr std::size_t kMaxUploadBodyBytes = 5246976;  // 5 MiB + 4 KiB
  static constexpr std::size_t kUploadAnswerLimit = 65536;
  static constexpr std::size_t kDownloadLimit = 5242880;
  static constexpr std::int64_t kFreshnessSeconds = 300;

  // Lower-case hex HMAC-SHA-256 under the ASCII hex SHA-256 of `key` over the label, one zero
  // byte, then each field as a 4-byte big-endian length and its bytes.
  static std::string proof(std::string_view label, const std::vector<std::string>& fields, const Bytes& key);
  // The proof message itself (what proof signs).
  static std::string proofMessage(std::string_view label, const std::vector<std::string>& fields);

  // The decrypted answer object of an upload: its shape, its freshness and its signature are
  // checked before anything is decrypted. EncryptedHttpException code 500 on every refusal.
  static nlohmann::ordered_json openReply(const std::string& bytes, const Bytes& key, const Clock& clock);

  explicit CsImageTransport(CsImageTransportParts parts);

  // A durable client mutation: a repeat of the same image into the same session while the first
  // is pending reuses its operation id, creation time and authority. The seq, 0 when none.
  QCoro::Task<std::int64_t> upload(std::string sessionUuid, std::string bytes, std::int64_t generation);
  // None for seq 0 or less and for an empty body.
  QCoro::Task<std::optional<std::string>> download(std::string sessionUuid, std::int64_t seq, std::int64_t generation);

 private:
  struct Exchange {
    std::string method;
    std::string proof;
    std::optional<std::int64_t> seq;
    const ClientMutationRecord* record = nullptr;
    std::string body;
    std::size_t limit = 0;
  };

  QCoro::Task<CsImageScope> resolveScope(std::int64_t generation);
  void checkScope(const CsImageScope& scope) const;
  QCoro::Task<std::string> exchange(CsImageScope scope, std::string sessionUuid, Exchange request);
  QCoro::Task<std::string> send(CsImageScope scope, std::string sessionUuid, Exchange request,
                                std::shared_ptr<RequestContext> context);

  CsImageTransportParts parts_;
};

}  // namespace kq
