#pragma once
// Moves an installation whose device id is a known collided id to one the panel issues. The
// security start-up runs two passes, each at most once per process: the resume pass only finishes
// a migration already on record, the full pass may also start one. Every step that changes the
// identity runs under a cross-process lock file and the key manager's exclusive section, and is
// journalled first (DeviceIdMigrationRecord), so a crash at any point is followed by the same step
// again. No error of a pass reaches the start-up. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/device/migration/device_id_migration_answer.h"
#include "client/device/migration/device_id_migration_record.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/platform/flush_on.h"
#include "client/foundation/records/device_records.h"
#include "client/net/rhttp_client.h"

namespace kq {

class DeviceFingerprint;
class KeyManager;
class SecureStorage;

// What the migration reads of, and does to, the services around it; filled by the device wiring.
struct DeviceIdMigrationLinks {
  std::function<bool()> legacyTransport;
  // The current airport id, the built-in default when none is set.
  std::function<std::string()> airportId;
  // The trusted V3 API origin of the bootstrap; none without one.
  std::function<std::optional<std::string>()> apiOrigin;
  // Identity authentication actions queued or running.
  std::function<int()> authOperationsInFlight;
  std::function<bool()> adoptionDeferred;
  std::function<QCoro::Task<HttpResponseData>(std::string url, nlohmann::ordered_json body, HttpHeaders headers,
                                              std::chrono::milliseconds limit)>
      postJson;
  std::function<QCoro::Task<std::string>()> deviceName;
  // The holders of the old identity in memory, reset by the switch.
  std::function<void(const std::string& newDeviceId)> adoptMigratedId;
  std::function<void()> nextLoginGeneration;
  std::function<void()> resetEncryptedSession;
  // The account's re-login with the saved credentials bound to this session digest.
  std::function<QCoro::Task<std::string>(std::string sessionDigest)> reloginForMigration;
};

// The migration's key pair: the public key as base64 DER SubjectPublicKeyInfo.
struct MigrationKeyPair {
  std::string publicKey;
  RsaKeyPair pair;

  static MigrationKeyPair generate();
  // FormatError "invalid migration RSA public key" or "migration RSA key pair mismatch"; the
  // private key's decoding errors pass through.
  static MigrationKeyPair restore(KeyManager& keys, const std::string& privateKey, const std::string& publicKey);
};

class DeviceIdMigration {
 public:
  static constexpr const char* kLockFileName = "device_id_migration.lock";
  static constexpr const char* kMigratePath = "/api/v3/client/device/migrate";
  static constexpr std::int64_t kDoneRecordSeconds = 604'800;
  static constexpr std::chrono::seconds kRequestLimit{12};

  DeviceIdMigration(SecureStorage& store, KeyManager& keys, const DeviceFingerprint& fingerprint,
                    std::filesystem::path supportDir, Clock& clock, DeviceIdMigrationLinks links);
  DeviceIdMigration(const DeviceIdMigration&) = delete;
  DeviceIdMigration& operator=(const DeviceIdMigration&) = delete;
  static DeviceIdMigration& instance();
  static void setProductionLinks(std::function<DeviceIdMigrationLinks()> links);

  // --- the passes ---
  QCoro::Task<DeviceIdMigrationRun> runResumePass();
  QCoro::Task<DeviceIdMigrationRun> runFullPass();
  QCoro::Task<DeviceIdMigrationRun> decide(bool allowNew);
  std::optional<std::string> blockedReason() const;
  QCoro::Task<std::optional<std::string>> identityBlockers(std::string airport, std::string deviceId,
                                                           bool credentialRequired = true);
  // The step under the lock file and the key manager's exclusive section; "lock_busy" without the lock.
  QCoro::Task<DeviceIdMigrationRun> withLocks(std::function<QCoro::Task<DeviceIdMigrationRun>()> step);
  QCoro::Task<void> refreshFromDisk();
  // The sealed values of "device_id", the key bundle and the record in the preferences file equal
  // those in memory; a missing or unreadable file counts as unchanged.
  bool unchangedOnDisk() const;
  QCoro::Task<void> dropDoneRecord(DeviceIdMigrationRecord record, bool force = false);
  QCoro::Task<DeviceIdMigrationRun> skip(std::string reason, std::optional<std::string> kind = std::nullopt);
  DeviceIdMigrationRun passFailed(std::exception_ptr error);

  // --- for the device-id decision ---
  // The key bundle's device ids of the current airport; empty on any failure but a locked store.
  QCoro::Task<std::vector<std::string>> bundleIdsForAirport();
  // The machine's candidate ids with a finished migration of this airport followed (its new id
  // alone when among them) and known collided ids dropped (all kept when none else is left).
  QCoro::Task<std::vector<std::string>> resolveCandidates(std::vector<std::string> ids);

  // --- the request and its answer ---
  QCoro::Task<DeviceIdMigrationRun> migrateStep(std::string airport, std::string deviceId, std::string kind);
  QCoro::Task<DeviceIdMigrationRecord> prepareRecord(std::string airport, std::string deviceId, std::string kind,
                                                     nlohmann::ordered_json bundleEntry, std::int64_t attempts);
  QCoro::Task<DeviceIdMigrationAnswer> sendMigrate(DeviceIdMigrationRecord record, std::string airport,
                                                   std::string deviceId, std::optional<std::string> sessionToken,
                                                   std::int64_t timeOffset = 0);
  QCoro::Task<HttpResponseData> postV3(std::string path, HttpHeaders headers, nlohmann::ordered_json body);
  QCoro::Task<DeviceIdMigrationRun> recordFailure(DeviceIdMigrationRecord record, DeviceIdMigrationOutcome outcome);
  std::optional<DeviceIdMigrationRecord> acceptAnswer(const DeviceIdMigrationRecord& record,
                                                      const MigrationKeyPair& keys, const nlohmann::ordered_json& data,
                                                      const std::string& oldDeviceId,
                                                      const std::optional<std::string>& sessionToken) const;

  // --- the switch and the re-login ---
  QCoro::Task<DeviceIdMigrationRun> applyMigration(std::string airport);
  std::optional<nlohmann::ordered_json> buildMigratedBundleEntry(const DeviceIdMigrationRecord& record,
                                                                 const std::string& airport,
                                                                 const std::string& newDeviceId) const;
  QCoro::Task<void> reloginAfterMigration();

  bool resumeRan() const { return resumeRan_; }
  bool fullRan() const { return fullRan_; }

 private:
  const DeviceIdMigrationLinks& links() const;
  std::int64_t now() const;
  // The passes are awaited to their end, so their writes flush on workers: the UI thread keeps
  // turning through the many durable writes of a step.
  static constexpr FlushOn kFlush = FlushOn::worker;
  QCoro::Task<std::optional<DeviceIdMigrationRecord>> readRecord();
  QCoro::Task<void> writeRecord(std::optional<DeviceIdMigrationRecord> record);
  QCoro::Task<std::optional<std::string>> currentDeviceId();
  QCoro::Task<void> removeBundleEntry(std::string airport, std::string deviceId);

  SecureStorage& store_;
  KeyManager& keys_;
  const DeviceFingerprint& fingerprint_;
  std::filesystem::path supportDir_;
  Clock& clock_;
  mutable DeviceIdMigrationLinks links_;
  mutable std::function<DeviceIdMigrationLinks()> linkSource_;
  bool resumeRan_ = false;
  bool fullRan_ = false;
};

}  // namespace kq
