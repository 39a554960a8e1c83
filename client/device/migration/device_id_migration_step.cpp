// One migration step: the operation journalled before any byte is sent, the request, and the
// answer either scheduled for another attempt or stored as committed and switched to.
#include "client/device/migration/device_id_migration.h"

#include "client/account/relogin_credentials.h"
#include "client/device/device_fingerprint.h"
#include "client/foundation/async/worker.h"
#include "client/secure_storage/identity_text.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

using nlohmann::ordered_json;
using Action = DeviceIdMigrationAction;

namespace {

// The same slot name as kSwitchBundle: the step reads the old entry where the switch writes the
// new one, so the two strings must stay equal.
constexpr const char* kStepBundle = "security_client_identity_key_bundle";
// Part of the stored request body, so an operation prepared before an app update and replayed
// after it still sends the version it was prepared with.
constexpr const char* kAppVersion = "1.2.52";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool isReplayNow(Action action) { return action == Action::replayNow || action == Action::replayNewTimestamp; }

}  // namespace

MigrationKeyPair MigrationKeyPair::generate() {
  RsaKeyPair pair = CryptoService::generateRsaKeyPair();
  // Encoded before the pair is moved into the result below. This text is what the request and the
  // record carry and what restore parses again.
  std::string publicKey = CryptoService::encodePublicKeySpki(pair.publicKey);
  return {std::move(publicKey), std::move(pair)};
}

MigrationKeyPair MigrationKeyPair::restore(KeyManager& keys, const std::string& privateKey,
                                           const std::string& publicKey) {
  const auto parsed = CryptoService::parsePublicKeySpki(publicKey);
  if (!parsed) throw FormatException("invalid migration RSA public key");
  RsaPrivateKey priv = keys.decodeRsaPrivateKey(privateKey);
  // The two halves are stored as separate texts. With different moduli, an answer encrypted to the
  // public key could not be opened with the private one, so the pair is refused before it is used.
  if (priv.modulus != parsed->modulus) throw FormatException("migration RSA key pair mismatch");
  return {publicKey, RsaKeyPair{*parsed, std::move(priv)}};
}

// Checks that nothing stands in the way, then either hands a record that already names a new id to
// applyMigration, replays a prepared operation, or prepares a new one. The request goes out at
// most twice. A usable answer is written as a committed record and applied; everything else ends
// in recordFailure or skip. The caller's id is only an expectation and is compared with the stored
// one first.
QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::migrateStep(std::string airport, std::string deviceId,
                                                                 std::string kind) {
  co_await refreshFromDisk();
  if (auto reason = blockedReason()) co_return co_await skip(*reason, kind);
  const std::optional<std::string> current = co_await currentDeviceId();
  // An absent stored id is an empty optional, which is unequal to any string, so it also ends here
  // as changed.
  if (current != deviceId) co_return co_await skip("changed", kind);
  if (!unchangedOnDisk()) co_return co_await skip("changed_on_disk", kind);
  const auto blocker = co_await identityBlockers(airport, deviceId);
  if (blocker) co_return co_await skip(*blocker, kind);
  const std::optional<ordered_json> entry = co_await keys_.readScopedEntry(kStepBundle, airport, deviceId);
  if (!entry) co_return co_await skip("bundle_unreadable", kind);
  std::optional<DeviceIdMigrationRecord> record = co_await readRecord();
  // The answer for this airport is already stored, so the pass finishes the switch; going on would
  // prepare a new operation over that record.
  if (record && record->namesMigratedId(airport)) co_return co_await applyMigration(airport);

  std::optional<MigrationKeyPair> keys;
  // A prepared operation is replayed only for the same airport and old id, because both are part
  // of its request. Its private and public key are read without a check, as prepareRecord fills
  // both.
  if (record && record->state == DeviceIdMigrationState::prepared && record->airport == airport &&
      record->from == deviceId) {
    try {
      keys = MigrationKeyPair::restore(keys_, *record->privateKey, *record->publicKey);
    } catch (const std::exception&) {
      appLog("[DeviceIdMigration] prepared key pair unusable; preparing a new operation");
    }
    // The attempt count moves to the new operation, so losing the key pair does not restart the
    // retry schedule.
    if (!keys) record = co_await prepareRecord(airport, deviceId, kind, *entry, record->attempts);
  } else {
    // A backed-off record for the same old id passes on its count: after 2 failed attempts the
    // next failure is number 3. A record for another id starts again at 0.
    const std::int64_t attempts = record && record->from == deviceId ? record->attempts : 0;
    record = co_await prepareRecord(airport, deviceId, kind, *entry, attempts);
  }
  // A new pair is taken from its stored form rather than from memory, so a pair that cannot be
  // read back throws here, before any request goes out.
  if (!keys) keys = MigrationKeyPair::restore(keys_, *record->privateKey, *record->publicKey);

  std::optional<std::string> token;
  // The field may be null, as buildMigratedBundleEntry writes it. The type test comes before
  // get_ref, which throws on a value that is not a string.
  if (const auto it = entry->find("session_token"); it != entry->end() && it->is_string() &&
                                                    !it->get_ref<const std::string&>().empty())
    token = it->get<std::string>();

  DeviceIdMigrationAnswer answer = co_await sendMigrate(*record, airport, deviceId, token);
  if (isReplayNow(answer.outcome.action)) {
    // Only a timestamp complaint shifts the clock. With the server 300 seconds ahead, the resend
    // carries now() + 300; the other immediate replay keeps the local time.
    const std::int64_t offset = answer.outcome.action == Action::replayNewTimestamp ? answer.serverClockOffset : 0;
    answer = co_await sendMigrate(*record, airport, deviceId, token, offset);
    // A second request for an immediate resend is turned into a plain replay, which ends the loop
    // after two sends and leaves the operation to a later pass.
    if (isReplayNow(answer.outcome.action)) answer = {{Action::replay, answer.outcome.code, std::nullopt}, std::nullopt, 0};
  }
  // The store writes its whole file from memory: had another process written it while the request
  // was out, any write now would put this process's older copy over its work. The panel keeps the
  // answer for the prepared operation, so a later start takes it up again.
  if (!unchangedOnDisk()) {
    co_await refreshFromDisk();
    co_return co_await skip("changed_on_disk", kind);
  }
  if (answer.outcome.action != Action::commit) co_return co_await recordFailure(*record, answer.outcome);
  // A commit outcome without a data object, or with a field that acceptAnswer refuses, is handled
  // as an invalid response and backs off.
  std::optional<DeviceIdMigrationRecord> committed =
      answer.data ? acceptAnswer(*record, *keys, *answer.data, deviceId, token) : std::nullopt;
  if (!committed) co_return co_await recordFailure(*record, {Action::invalidResponse, 0, std::nullopt});
  // Written before the switch starts, because applyMigration reloads the store and works from the
  // record it reads there, not from this variable.
  co_await writeRecord(std::move(committed));
  store_.status().noteWarning("device_id_migration=committed");
  co_return co_await applyMigration(airport);
}

// Builds the request once and stores it with its key pair and operation id, so that later attempts
// repeat it. The arguments are taken by value because a coroutine can outlive the caller's
// temporaries while it is suspended.
QCoro::Task<DeviceIdMigrationRecord> DeviceIdMigration::prepareRecord(std::string airport, std::string deviceId,
                                                                      std::string kind, ordered_json bundleEntry,
                                                                      std::int64_t attempts) {
  // RSA-2048 generation takes long enough to stall the UI thread.
  auto generate = [] { return MigrationKeyPair::generate(); };
  MigrationKeyPair keys = co_await runOnWorker(generate, "kq-migration-rsa");
  ordered_json body = ordered_json::object();
  body["device_id"] = deviceId;
  body["public_key"] = keys.publicKey;
  body["refresh_credential"] = bundleEntry.value("refresh_credential", std::string());
  body["client_version"] = kAppVersion;
  body["platform"] = std::string(net_settings::kPlatformName);
  std::string name;
  if (links().deviceName) name = trimmed(co_await links().deviceName());
  // Measured in bytes after trimming. A name of 128 bytes is sent, one of 129 is left out rather
  // than cut, and the request then has no device_name at all.
  if (!name.empty() && name.size() <= 128) body["device_name"] = name;

  DeviceIdMigrationRecord record;
  record.state = DeviceIdMigrationState::prepared;
  record.airport = airport;
  record.from = deviceId;
  record.kind = kind;
  record.attempts = attempts;
  // The id and creation time are fixed here and sent as headers with each attempt; newly made
  // values would turn a replay into a different operation.
  record.operationId = newUuidV4();
  record.operationCreatedAt = now();
  record.publicKey = keys.publicKey;
  record.privateKey = keys_.encodeRsaPrivateKey(keys.pair.privateKey);
  record.immutableRequestBody = std::move(body);
  // On disk before any byte is sent: a crash or a lost answer replays this same operation.
  std::optional<DeviceIdMigrationRecord> prepared = record;
  co_await writeRecord(std::move(prepared));
  co_return record;
}

// Sends one attempt and always comes back with an outcome: an exception from the transport, or
// from reading the answer, becomes a replay. The record must be a prepared one, since its id,
// creation time and body are read without a check.
QCoro::Task<DeviceIdMigrationAnswer> DeviceIdMigration::sendMigrate(DeviceIdMigrationRecord record,
                                                                    std::string airport, std::string deviceId,
                                                                    std::optional<std::string> sessionToken,
                                                                    std::int64_t timeOffset) {
  HttpHeaders headers = {{"idempotency-key", *record.operationId},
                         {"x-client-operation-created-at", std::to_string(*record.operationCreatedAt)},
                         {"X-Airport-ID", airport},
                         {"X-Device-ID", deviceId}};
  for (auto& header : bearerHeaders(sessionToken)) headers.push_back(std::move(header));
  // The timestamp goes into a copy, so the stored body stays the same from one attempt to the next
  // while each send carries a current time.
  ordered_json body = *record.immutableRequestBody;
  body["timestamp"] = now() + timeOffset;
  std::exception_ptr failure;
  try {
    const HttpResponseData response = co_await postV3(kMigratePath, std::move(headers), std::move(body));
    std::optional<ordered_json> decoded;
    // With exceptions off, bad JSON gives a discarded value. That and JSON that is no object leave
    // decoded empty, and the outcome is judged from the status and the text alone.
    auto doc = ordered_json::parse(response.body, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) decoded = std::move(doc);
    // At most the first 512 bytes, shortened so that no UTF-8 character is split: if a three-byte
    // character starts at offset 511, the text ends after 511 bytes.
    const std::string text = response.body.substr(0, wholeUtf8PrefixLength(response.body.substr(0, 512)));
    DeviceIdMigrationAnswer answer;
    answer.outcome = deviceIdMigrationOutcome(response.status, decoded, text);
    if (decoded) {
      const auto data = decoded->find("data");
      if (data != decoded->end() && data->is_object()) answer.data = ordered_json(*data);
    }
    answer.serverClockOffset = serverClockOffset(response.headers, now());
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  appLog("[DeviceIdMigration] no answer (" + errorTypeName(failure) + ")");
  co_return DeviceIdMigrationAnswer{{Action::replay, std::nullopt, std::nullopt}, std::nullopt, 0};
}

QCoro::Task<HttpResponseData> DeviceIdMigration::postV3(std::string path, HttpHeaders headers, ordered_json body) {
  const auto origin = links().apiOrigin ? links().apiOrigin() : std::nullopt;
  // The body carries the refresh credential and the header the session token: TLS or nothing.
  if (!origin || !origin->starts_with("https://") || !links().postJson) throw StateError("V3 middleware unavailable");
  co_return co_await links().postJson(*origin + path, std::move(body), std::move(headers),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
}

// Counts the attempt, sets the time of the next one and stores both before reporting. It serves
// failed requests and, from applyMigration, a committed answer that can no longer be opened.
QCoro::Task<DeviceIdMigrationRun> DeviceIdMigration::recordFailure(DeviceIdMigrationRecord record,
                                                                   DeviceIdMigrationOutcome outcome) {
  const std::int64_t attempts = record.attempts + 1;
  // The schedule gets the count with this failure included: a first replay at 1,700,000,000 is
  // number 1 and waits 600 seconds, until 1,700,000,600.
  const std::int64_t next = now() + migrationRetrySchedule(outcome.action, attempts).count();
  // For these outcomes the same operation can still succeed, so it stays prepared with its id and
  // keys. The others back off, and the next attempt prepares a new operation.
  const bool keep = outcome.action == Action::replay || outcome.action == Action::replayNow ||
                    outcome.action == Action::replayNewTimestamp || outcome.action == Action::rateLimited;
  std::optional<DeviceIdMigrationRecord> failed;
  if (keep) failed = record.rescheduled(attempts, next);
  else failed = record.backoff(attempts, next);
  co_await writeRecord(std::move(failed));
  const std::string wire(enumWire(outcome.action));
  store_.status().noteWarning("device_id_migration=" + wire);
  ordered_json fields = {{"kind", record.kind.value_or("")}, {"outcome", wire}};
  if (outcome.code) fields["code"] = *outcome.code;
  if (outcome.http) fields["http"] = *outcome.http;
  fields["attempts"] = attempts;
  co_await store_.recordStorageEvent("device_id_migration_failed", std::move(fields), kFlush);
  co_return DeviceIdMigrationRun{"attempt:" + wire, outcome.action};
}

// Checks the answer field by field and returns a committed copy of the record, or nothing at the
// first field that fails. It stores nothing itself; migrateStep writes the result.
std::optional<DeviceIdMigrationRecord> DeviceIdMigration::acceptAnswer(const DeviceIdMigrationRecord& record,
                                                                       const MigrationKeyPair& keys,
                                                                       const ordered_json& data,
                                                                       const std::string& oldDeviceId,
                                                                       const std::optional<std::string>& sessionToken) const {
  if (!data.is_object()) return std::nullopt;
  const auto field = [&data](const char* key) -> const ordered_json* {
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  const ordered_json* newId = field("new_device_id");
  if (!newId || !isValidNewDeviceId(*newId, oldDeviceId, fingerprint_)) return std::nullopt;
  const ordered_json* keyId = field("key_id");
  // The limit of 64 counts UTF-16 units, so a character outside the basic plane takes two of them.
  if (!keyId || !keyId->is_string() || keyId->get_ref<const std::string&>().empty() ||
      utf16Length(keyId->get_ref<const std::string&>()) > 64)
    return std::nullopt;
  const ordered_json* expires = field("expires_at");
  // An expiry equal to the present second is already refused, and so is a number with a fraction
  // part.
  if (!expires || !expires->is_number_integer() || expires->get<std::int64_t>() <= now()) return std::nullopt;
  const ordered_json* algorithm = field("algorithm");
  // No type test is needed: a JSON value that is not a string simply compares unequal to the text.
  if (!algorithm || *algorithm != "AES-256-GCM") return std::nullopt;
  const ordered_json* encryptedKey = field("encrypted_key");
  const ordered_json* encryptedCredential = field("encrypted_refresh_credential");
  if (!encryptedKey || !encryptedKey->is_string() || !encryptedCredential || !encryptedCredential->is_string())
    return std::nullopt;
  auto secrets = decryptMigrationSecrets(keys.pair.privateKey, encryptedKey->get<std::string>(),
                                         encryptedCredential->get<std::string>());
  if (!secrets) return std::nullopt;
  // Decryption here only proves that the secrets open and are well formed. The record keeps the
  // encrypted values, and buildMigratedBundleEntry decrypts them again during the switch.
  wipe(secrets->clientKey);

  DeviceIdMigrationRecord committed = record;
  committed.state = DeviceIdMigrationState::committed;
  committed.nextAttemptAt = 0;
  // A digest is kept in place of the token; reloginAfterMigration later hands it to the re-login
  // to tell which session was sent.
  committed.sessionDigest = sessionToken ? std::optional<std::string>(reloginSessionDigest(*sessionToken))
                                         : std::nullopt;
  committed.newDeviceId = newId->get<std::string>();
  committed.response = ordered_json{{"key_id", *keyId},
                                    {"expires_at", *expires},
                                    {"algorithm", "AES-256-GCM"},
                                    {"encrypted_key", *encryptedKey},
                                    {"encrypted_refresh_credential", *encryptedCredential}};
  committed.doneAt.reset();
  committed.relogin = DeviceIdMigrationRelogin::none;
  // A missing flag, or one of another type such as the text "true", counts as false and does not
  // reject the answer.
  const auto flag = [&data](const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
  };
  committed.sessionProven = flag("session_proven");
  committed.slotInherited = flag("slot_inherited");
  return committed;
}

}  // namespace kq
