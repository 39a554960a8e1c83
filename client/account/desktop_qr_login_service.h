#pragma once
// Desktop QR sign-in, the desktop's side: "qr.init" opens a QR sign-in session on the panel,
// "qr.status" (signed with the session's channel secret) polls it until a signed-in phone has
// confirmed it and the answer carries the desktop's new session token. Both actions are pre-auth
// durable operations: each carries an operation record that is also its idempotency key, and the
// records, the session and its QR text live in a journal in the identity slot
// "security_desktop_qr_login_operation", so that a client stopped halfway resumes the same
// operation and the same QR session instead of opening new ones.
//
// A session is bound to the device id, the airport id, the airport configuration generation and
// the login generation it was made under; any change ends it (DesktopQrBindingChanged). Journal
// steps of every service in the process run one after another. The channel secret and the
// session token never reach a log. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/account_enums.h"
#include "client/foundation/errors/account_exceptions.h"

namespace kq {

class AirportService;
class EncryptedHttpClient;
class SecureStorage;
class ZuvavOroz;

inline constexpr const char* kDesktopQrJournalSlot = "security_desktop_qr_login_operation";

struct DesktopQrBinding {
  std::string airportId;
  std::string deviceId;
  std::int64_t loginGeneration = 0;
  std::int64_t configGeneration = 0;
};

struct DesktopQrSession {
  std::string sid;
  std::string qrContent;
  std::string airportId;
  std::int64_t expiresInSeconds = 0;
  std::string channelSecret;  // signs status queries only: never shown, never logged
  std::string deviceId;
  std::int64_t loginGeneration = 0;
  std::int64_t configGeneration = 0;

  DesktopQrBinding binding() const { return {airportId, deviceId, loginGeneration, configGeneration}; }
};

struct DesktopQrLoginStatus {
  DesktopQrLoginStatusKind kind = DesktopQrLoginStatusKind::pending;
  std::string sessionToken;                                     // only when confirmed
  nlohmann::ordered_json userInfo = nlohmann::ordered_json::object();  // only when confirmed
};

struct QrOperationRecord {
  std::string id;  // lower-case UUID v4: also the idempotency key
  std::int64_t createdAt = 0;
  bool operator==(const QrOperationRecord&) const = default;
};

// What the service asks of the rest of the application.
struct QrLoginDependencies {
  std::function<QCoro::Task<bool>()> refreshKey;  // true when the client key was re-validated
  std::function<QCoro::Task<std::string>()> getDeviceId;
  std::function<QCoro::Task<std::string>()> getDeviceName;
  std::function<std::string()> platform;
  std::function<std::string()> middlewareUrl;
};

struct DesktopQrLoginServiceParts {
  EncryptedHttpClient& http;
  AirportService& airport;
  ZuvavOroz& core;
  SecureStorage& store;
  Clock& clock;
  std::function<std::int64_t()> loginGeneration;  // of the session data cache
};

// A failure as the caller shows it (a task cannot carry an exception_ptr as its value).
struct QrMappedError {
  std::exception_ptr error;
};

enum class QrBindingStrength { full, session, adopted, completion };

// The fixed texts of the key error; a re-validated key is the one case worth a new QR code.
inline constexpr const char* kQrKeyRevalidatedMessage = "设备密钥已重新验证，请重新生成二维码";
inline constexpr const char* kQrKeyLostMessage = "设备密钥已失效，自动恢复未成功，请重启应用后重试";
inline constexpr const char* kQrBindingChangedMessage = "二维码所属设备、机场或登录代际已变化，请重新生成";
bool qrKeyRevalidated(const DesktopQrKeyError& error);

// The QR text the panel made for (sid, airport, secret) is one a confirming device accepts and
// leaks nothing: a "confirm-desktop" link with "sid" and "airport" once each, no path, port, user
// information or fragment, and no trace of the channel secret.
bool isBoundQrContent(const std::string& text, const std::string& sid, const std::string& airportId,
                      const std::string& channelSecret);
// The status answer's "d": its word trimmed and lower-cased; a confirmation must carry a 64
// lower-hex token for `airportId`.
DesktopQrLoginStatus readQrStatusAnswer(const nlohmann::ordered_json& data, const std::string& airportId);
// Lower-case hex HMAC-SHA-256 under the channel secret of sid + ":" + ts.
std::string qrStatusSignature(const std::string& channelSecret, const std::string& sid, std::int64_t ts);

class DesktopQrLoginService {
 public:
  static constexpr std::int64_t kDefaultExpiresInSeconds = 180;
  static constexpr const char* kPreAuthPath = "/api/v3/client/pre-auth/query";

  DesktopQrLoginService(DesktopQrLoginServiceParts parts, QrLoginDependencies dependencies);
  DesktopQrLoginService(const DesktopQrLoginService&) = delete;
  DesktopQrLoginService& operator=(const DesktopQrLoginService&) = delete;

  QCoro::Task<DesktopQrSession> createSession(std::string airportId);
  QCoro::Task<DesktopQrLoginStatus> queryStatus(DesktopQrSession session);
  // After the sign-in completed: the session's journal entry goes.
  QCoro::Task<void> clearCompleted(DesktopQrSession session);
  QCoro::Task<void> checkBinding(DesktopQrBinding binding, QrBindingStrength strength);
  QCoro::Task<bool> isBindingValid(DesktopQrBinding binding);

 private:
  QCoro::Task<DesktopQrBinding> bind(std::string airportId);
  QCoro::Task<nlohmann::ordered_json> sendInit(DesktopQrBinding binding, std::string deviceName,
                                               std::string platform, QrOperationRecord record);
  QCoro::Task<nlohmann::ordered_json> sendStatus(DesktopQrSession session, QrOperationRecord record);
  QCoro::Task<nlohmann::ordered_json> post(std::string action, nlohmann::ordered_json params,
                                           DesktopQrBinding binding, QrOperationRecord record, std::int64_t ts);
  QCoro::Task<void> checkRouteAdvertised(std::string action, DesktopQrBinding binding);
  QCoro::Task<QrMappedError> mapError(std::exception_ptr error, std::string prefix);

  // Journal steps, each on the process-wide chain.
  QCoro::Task<QrOperationRecord> reserveInitOperation(std::string airportId, std::string deviceId);
  QCoro::Task<std::optional<nlohmann::ordered_json>> readEntry(std::string airportId, std::string deviceId);
  QCoro::Task<void> confirmInitWinner(std::string airportId, std::string deviceId, QrOperationRecord record);
  QCoro::Task<void> commitSession(std::string airportId, std::string deviceId, nlohmann::ordered_json entry);
  QCoro::Task<QrOperationRecord> reserveStatusOperation(std::string airportId, std::string deviceId,
                                                        std::string sid);
  QCoro::Task<void> clearEntry(std::string airportId, std::string deviceId, std::optional<std::string> sid,
                               std::optional<std::string> initId, std::optional<std::string> statusId);

  std::int64_t nowSeconds() const;

  DesktopQrLoginServiceParts parts_;
  QrLoginDependencies deps_;
  // Private to this instance: airport U+001F device → qr.init record; "status:" + airport U+001F
  // device U+001F sid → qr.status record.
  std::map<std::string, QrOperationRecord> records_;
};

}  // namespace kq
