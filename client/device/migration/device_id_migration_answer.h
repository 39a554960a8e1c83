#pragma once
// Reading the panel's answer to a device-id migration request: what the answer means for the
// journal, when the next attempt may run, the secrets it carries, and the server's clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/device_enums.h"
#include "client/foundation/text/http_header_lines.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {

class DeviceFingerprint;

struct DeviceIdMigrationOutcome {
  DeviceIdMigrationAction action = DeviceIdMigrationAction::replay;
  std::optional<std::int64_t> code;
  std::optional<int> http;

  bool operator==(const DeviceIdMigrationOutcome&) const = default;
};

struct DeviceIdMigrationAnswer {
  DeviceIdMigrationOutcome outcome;
  std::optional<nlohmann::ordered_json> data;
  std::int64_t serverClockOffset = 0;
};

struct MigrationSecrets {
  Bytes clientKey;  // 32 bytes
  std::string refreshCredential;
};

// The service's refresh credentials all begin so.
inline constexpr std::string_view kRefreshCredentialPrefix = "rcr_";

// The action an answer asks for; the body is the decoded JSON object (none when it was not one)
// and text its first characters as received.
DeviceIdMigrationOutcome deviceIdMigrationOutcome(int status, const std::optional<nlohmann::ordered_json>& body,
                                                  std::string_view text);
// The wait before the next attempt after `attempts` failures of this action.
std::chrono::seconds migrationRetrySchedule(DeviceIdMigrationAction action, std::int64_t attempts);
// "Authorization" only for a token the panel can take as one: 1 to 128 visible ASCII characters.
std::vector<std::pair<std::string, std::string>> bearerHeaders(const std::optional<std::string>& token);
// 32 lower-case hex digits, not the old id and not a known collided id.
bool isValidNewDeviceId(const nlohmann::ordered_json& newId, std::string_view oldId,
                        const DeviceFingerprint& fingerprint);
// Unix seconds of an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime); none
// for anything else. A two-digit year more than 50 years ahead of `nowSeconds` is of the past century.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t nowSeconds);
// The last "Date" header's time minus now; 0 without a readable one.
std::int64_t serverClockOffset(const HttpHeaderLines& headers, std::int64_t nowSeconds);
// Both secrets opened with the migration private key (RSA-OAEP, SHA-256); none unless the key is
// 32 bytes and the credential strict UTF-8 of at most 128 characters with the service's prefix.
std::optional<MigrationSecrets> decryptMigrationSecrets(const RsaPrivateKey& key, const std::string& encryptedKey,
                                                        const std::string& encryptedCredential);

}  // namespace kq
