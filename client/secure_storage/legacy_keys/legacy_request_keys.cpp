/*
 * Obtains a 32-byte request key by registering the client's RSA public key with one of several
 * base URLs, and keeps the key, its record, its hash and a refresh credential in the secure store.
 * obtainLegacyKey works down from the held key to a registration, the stored key and a fresh local
 * key, while refreshLegacyKey takes the registration step alone. Both run registerKeyOnCandidates,
 * which picks the hosts and calls registerKeyV2 for the exchange with one of them. A refused
 * credential sends registerKeyV2 back into registerKeyOnCandidates once, without it.
 */
#include "client/secure_storage/legacy_keys/legacy_request_keys.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "client/foundation/classify/failure_recognition.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/text/strings.h"
#include "client/net/middleware_manager.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/legacy_keys/legacy_key_answer.h"
#include "client/secure_storage/secure_storage.h"
#include "client/telemetry/log_redactor.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr const char* kMasterKeyEntry = "security_master_key";
constexpr const char* kKeyRecordEntry = "security_key_id";
constexpr const char* kOlderKeyRecordEntry = "security_key_info";
constexpr const char* kKeyHashEntry = "security_aes_key_hash";
constexpr const char* kRefreshCredentialEntry = "security_refresh_credential";
constexpr const char* kRegisterPath = "/api/v2/key/register";
constexpr std::array<int, 3> kRateLimitSteps = {5, 15, 45};  // seconds

// The registration's own failures are plain exceptions that carry these texts.
AppException registrationFailure(const std::string& text) { return AppException("Exception: " + text); }

std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

bool isHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Recognises a failed name lookup by its lowercased error text. The result only feeds a count in
// the closing log line; isConnectFailure alone decides whether the next candidate is tried.
bool isDnsClass(const std::exception_ptr& failure) {
  std::string text = errorText(failure);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("failed host lookup") != std::string::npos || text.find("errno = 7") != std::string::npos ||
         text.find("errno=7") != std::string::npos;
}

// Joins four random bytes into a big-endian number and reduces it to 0 up to bound - 1, so bound
// must not be 0. Bytes 0, 0, 10, 0 give 2560, which a bound of 2500 turns into 60.
std::uint32_t secureRandomBelow(std::uint32_t bound) {
  const auto bytes = secureRandomBytes(4);
  const std::uint32_t value = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                              (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
  return value % bound;
}

// Erases the private exponent and both primes when the scope ends, by co_return or by exception.
// It holds a reference, so the key has to be declared before it.
struct PrivateKeyWipe {
  RsaPrivateKey& key;
  ~PrivateKeyWipe() {
    wipe(key.privateExponent);
    wipe(key.p);
    wipe(key.q);
  }
};

}  // namespace

LegacyRequestKeys::LegacyRequestKeys(LegacyRequestKeysParts parts, LegacyRequestKeysOptions options)
    : parts_(parts), options_(std::move(options)) {}

std::int64_t LegacyRequestKeys::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
}

void LegacyRequestKeys::refuseOutsideLegacyMode() const {
  if (parts_.keyManager.transportMode() != ClientBootstrapTransportMode::legacy)
    throw StateError("v3_key_lifecycle_unavailable");
}

std::optional<std::string> LegacyRequestKeys::registrationBaseUrl() const {
  if (parts_.keyManager.transportMode() != ClientBootstrapTransportMode::legacy) return parts_.panel.trustedApiOrigin();
  if (auto field = nonEmptyTrimmed(registrationBaseUrl_)) return field;
  if (auto selected = nonEmptyTrimmed(parts_.middleware.currentUrl())) return selected;
  return nonEmptyTrimmed(options_.legacyEndpoint);
}

bool LegacyRequestKeys::apiReachable(const std::optional<std::string>& baseUrl) const {
  return baseUrl || !options_.defaultBaseUrls.empty() || parts_.middleware.currentUrl();
}

// With a base URL given, only a key the panel issued counts, so a local key does not hold off a
// new registration. Without one, any unexpired key will do. A key without a record is refused, as
// its expiry and source are unknown.
std::optional<Bytes> LegacyRequestKeys::usableHeldKey(bool baseUrlGiven) const {
  const auto& record = parts_.keyManager.currentKeyRecord();
  auto key = parts_.keyManager.heldRequestKey();
  if (!key || !record || record->isExpired(nowSeconds())) return std::nullopt;
  if (baseUrlGiven && record->source != KeySource::remote) return std::nullopt;
  return key;
}

// The order is the priority of the hosts. A repeated URL keeps its first place, so a selected node
// that is also in the node list is tried once; the comparison is on the exact trimmed text.
std::vector<std::string> LegacyRequestKeys::candidateBaseUrls() const {
  std::vector<std::string> out;
  auto add = [&out](const std::optional<std::string>& url) {
    auto value = nonEmptyTrimmed(url);
    if (value && std::find(out.begin(), out.end(), *value) == out.end()) out.push_back(std::move(*value));
  };
  add(registrationBaseUrl_);
  add(parts_.middleware.currentUrl());
  for (const auto& node : parts_.middleware.nodes())
    if (node.isHealthy) add(node.url);
  for (const auto& node : parts_.middleware.nodes())
    if (!node.isHealthy) add(node.url);
  add(options_.legacyEndpoint);
  for (const auto& url : options_.defaultBaseUrls) add(url);
  return out;
}

// A fast call gives up on the first 429 and uses the 12-second timeout; otherwise there are three
// retries and 20 seconds. A registration that yields none, for want of a candidate or a device id,
// falls through just like a failed one.
QCoro::Task<Bytes> LegacyRequestKeys::obtainLegacyKey(std::optional<std::string> baseUrl, bool fast) {
  refuseOutsideLegacyMode();
  if (auto held = usableHeldKey(baseUrl.has_value())) co_return std::move(*held);
  if (apiReachable(baseUrl)) {
    std::optional<Bytes> registered;
    try {
      registered = co_await registerKeyOnCandidates(fast ? 0 : kRetries, fast ? kFastTimeout : kTimeout);
    } catch (...) {
      appLog("[KeyManager] Failed to fetch key from API: " + LogRedactor::redact(std::current_exception()));
    }
    if (registered) co_return std::move(*registered);
  }
  std::optional<KeyRecord> record;
  if (auto stored = co_await loadStoredKey(&record)) {
    if (record) {
      // The key is held before its fitness is checked. If it proves expired, or not from the panel
      // although a base URL was given, createLocalKey puts a new key in its place.
      parts_.keyManager.holdRequestKey(*stored, *record);
      if (!record->isExpired(nowSeconds()) && (!baseUrl || record->source == KeySource::remote))
        co_return std::move(*stored);
    }
    wipe(*stored);
  }
  co_return co_await createLocalKey();
}

QCoro::Task<bool> LegacyRequestKeys::refreshLegacyKey() {
  // Stands outside the try block, so a wrong transport mode reaches the caller as an error and not
  // as false.
  refuseOutsideLegacyMode();
  std::optional<Bytes> key;
  try {
    key = co_await registerKeyOnCandidates(kRetries, kTimeout);
  } catch (...) {
    appLog("[KeyManager] Failed to refresh key: " + LogRedactor::redact(std::current_exception()));
    co_return false;
  }
  if (!key) co_return false;
  wipe(*key);  // held by the key manager
  co_return true;
}

QCoro::Task<std::optional<Bytes>> LegacyRequestKeys::registerKeyOnCandidates(int retries, milliseconds timeout,
                                                                             std::shared_ptr<KeyRequestContext> context,
                                                                             bool credentialLess) {
  refuseOutsideLegacyMode();
  const std::vector<std::string> all = candidateBaseUrls();
  // No candidate at all gives none, while a list without a single https URL raises an error
  // further down.
  if (all.empty()) co_return std::nullopt;
  std::vector<std::string> candidates;
  for (const auto& url : all) {
    if (isHttpsUrl(url)) candidates.push_back(url);
    else appLog("[KeyManager] key/register skips a base URL that is not https: " + LogRedactor::redact(url));
  }
  if (candidates.empty()) throw StateError("key registration requires an https base URL");
  // One context serves the whole registration, across the candidates and the retry after a refused
  // credential, which passes its own in.
  if (!context) context = parts_.panel.createRequestContext(parts_.panel.airportId() + "/v2_key_register");

  const std::size_t count = candidates.size();
  int failures = 0;
  int dnsFailures = 0;
  std::exception_ptr last;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string position = std::to_string(i + 1) + "/" + std::to_string(count);
    try {
      std::optional<Bytes> key = co_await registerKeyV2(candidates[i], retries, credentialLess, timeout, context);
      if (failures > 0)
        appLog("[KeyManager] key/register succeeded on candidate " + position + " after " + std::to_string(failures) +
               " transport failure(s) on prior candidates");
      co_return key;
    } catch (...) {
      last = std::current_exception();
    }
    attachRequestIdToError(last, context->ridRecord());
    // Only a failure to connect leads to the next host. A bad status, a refusing code or a
    // malformed answer came from a server that was reached, so the loop stops and the error is
    // rethrown.
    if (!isConnectFailure(last)) break;
    ++failures;
    if (isDnsClass(last)) ++dnsFailures;
    if (i + 1 == count) break;
    appLog("[KeyManager] key/register transport failure on candidate " + position + ": " + LogRedactor::redact(last) +
           ". Trying next candidate.");
  }
  if (failures > 0)
    appLog("[KeyManager] key/register exhausted " + std::to_string(count) + " candidates with " +
           std::to_string(failures) + " transport failure(s) (" + std::to_string(dnsFailures) + " DNS-class)");
  std::rethrow_exception(last);
}

QCoro::Task<std::optional<Bytes>> LegacyRequestKeys::registerKeyV2(std::string baseUrl, int retries,
                                                                   bool credentialLess, milliseconds timeout,
                                                                   std::shared_ptr<KeyRequestContext> context) {
  refuseOutsideLegacyMode();
  // The key, the device id and the refresh credential never travel in the clear.
  if (!isHttpsUrl(baseUrl)) throw StateError("key registration requires an https base URL");
  RsaKeyPair pair = co_await parts_.keyManager.loadOrCreateRsaKeyPair();
  const PrivateKeyWipe wipePair{pair.privateKey};
  const std::optional<std::string> deviceId = nonEmptyTrimmed(co_await parts_.store.read("device_id"));
  if (!deviceId) co_return std::nullopt;
  std::optional<std::string> credential;
  if (!credentialLess) credential = co_await readRefreshCredential();
  const std::string publicKey = CryptoService::encodePublicKeySpki(pair.publicKey);
  const std::string url = baseUrl + kRegisterPath;
  const HttpHeaders extension = co_await parts_.panel.envelopeExtensionHeaders();

  // With 3 retries there can be four requests, for attempts 0 to 3. Body and headers are moved
  // into postJson, so each round builds them anew, with a fresh timestamp and request id.
  for (int attempt = 0;; ++attempt) {  // a 429 on the last attempt ends the loop with its failure
    const std::int64_t timestamp = nowSeconds();
    json body = json::object();
    body["device_id"] = *deviceId;
    body["public_key"] = publicKey;
    body["client_version"] = options_.clientVersion;
    body["platform"] = options_.platform;
    body["timestamp"] = timestamp;
    if (auto token = parts_.panel.signInToken()) body["qr_token"] = *token;
    if (credential) body["refresh_credential"] = *credential;
    HttpHeaders headers;
    setHeader(headers, "X-Device-ID", *deviceId);
    setHeader(headers, "X-Airport-ID", parts_.panel.airportId());
    for (const auto& [name, value] : extension) setHeader(headers, name, value);
    setHeader(headers, "X-KQ-Request-Id", context->requestId());

    HttpResponseData response;
    std::exception_ptr sendFailure;
    try {
      response = co_await parts_.http.postJson(url, std::move(body), std::move(headers), timeout);
    } catch (...) {
      sendFailure = std::current_exception();
    }
    if (sendFailure) {
      ApiAttemptTrace::noteError(context->attemptTrace(), sendFailure);
      std::rethrow_exception(sendFailure);
    }
    context->markSent();
    // Read before the status is looked at, so a 429 or an error answer also supplies the server's
    // time.
    ServerClock::instance().recordDateHeader(firstHeaderValue(response.headers, "date"), parts_.clock.now());

    if (response.status == 429) {
      if (attempt >= retries)
        throw registrationFailure("Key exchange rate limited after " + std::to_string(retries) + " retries");
      // Attempts 0, 1 and 2 take 5, 15 and 45 seconds; the capped index keeps later ones at 45.
      const int step = kRateLimitSteps[std::min<std::size_t>(static_cast<std::size_t>(attempt), kRateLimitSteps.size() - 1)];
      // Up to half a step is added at random, which spreads out clients that were limited
      // together. Step 5 gives 5000 to 7499 ms, step 45 gives 45000 to 67499 ms.
      const auto wait = milliseconds(step * 1000 + secureRandomBelow(static_cast<std::uint32_t>(step * 500)));
      appLog("[KeyManager] Key exchange rate limited (429), retrying in " + std::to_string(wait.count()) +
             "ms (attempt " + std::to_string(attempt + 1) + "/" + std::to_string(retries) + ")");
      co_await parts_.clock.sleep(wait);
      continue;
    }
    if (response.status != 200) throw registrationFailure("Key registration failed: " + std::to_string(response.status));

    LegacyKeyAnswer answer = parseLegacyKeyAnswer(response.body);
    if (answer.kind == LegacyKeyAnswer::Kind::invalidCredential) {
      // Cleared before both the throw and the retry, so a later registration does not send the
      // refused credential again.
      co_await clearRefreshCredential();
      if (credentialLess)
        throw registrationFailure(
            "Key registration error: invalid refresh credential (4007) persisted on credential-less retry");
      appLog("[KeyManager] 4007 invalid refresh credential — cleared local copy, retrying without credential");
      // The retry walks the whole candidate list again instead of staying on this host. Its
      // credentialLess flag ends the recursion, since a second 4007 takes the throw above.
      co_return co_await registerKeyOnCandidates(retries, timeout, context, true);
    }
    if (answer.kind == LegacyKeyAnswer::Kind::refused)
      throw registrationFailure("Key registration error: " + answer.message);

    if (answer.serviceConfig) co_await parts_.panel.applyConfigMap(std::move(*answer.serviceConfig));
    Bytes key = CryptoService::rsaOaepDecrypt(answer.encryptedKey, pair.privateKey);
    // Checked before storeKey, so a key of the wrong length is neither held nor written, and the
    // error names only its length.
    if (key.size() != 32) {
      const std::size_t length = key.size();
      wipe(key);
      throw registrationFailure("Key registration returned a " + std::to_string(length) +
                                "-byte AES key; expected 32");
    }
    const KeyRecord record{answer.keyId, KeySource::remote, timestamp, answer.expiresAt};
    co_await storeKey(key, record);
    if (answer.refreshCredential) {
      co_await saveRefreshCredential(answer.refreshCredential);
      wipe(*answer.refreshCredential);
    }
    co_return key;
  }
}

// The key is held in memory first, so a store write that throws does not undo that. The parameter
// goes last to storeAesKeyHash, which wipes it.
QCoro::Task<void> LegacyRequestKeys::storeKey(Bytes key, KeyRecord record) {
  parts_.keyManager.holdRequestKey(key, record);
  co_await parts_.store.writeBytes(kMasterKeyEntry, key);
  co_await parts_.store.writeJson(kKeyRecordEntry, record.toJson());
  co_await storeAesKeyHash(std::move(key));
}

QCoro::Task<std::optional<Bytes>> LegacyRequestKeys::loadStoredKey(std::optional<KeyRecord>* record) {
  std::optional<Bytes> key = co_await parts_.store.readBytes(kMasterKeyEntry);
  if (!key) co_return std::nullopt;
  // The older entry wins when both exist, although storeKey writes only the newer one. A damaged
  // record makes fromJson throw, before the hash is looked at.
  std::optional<json> stored = co_await parts_.store.readJsonMap(kOlderKeyRecordEntry);
  if (!stored) stored = co_await parts_.store.readJsonMap(kKeyRecordEntry);
  std::optional<KeyRecord> parsed;
  if (stored) parsed = KeyRecord::fromJson(*stored);
  if (record) *record = parsed;
  const std::optional<std::string> hash = co_await parts_.store.read(kKeyHashEntry);
  if (hash && !hash->empty()) keyHash_ = *hash;
  else co_await storeAesKeyHash(*key);
  co_return key;
}

// The id joins the creation second with 16 hex digits from 8 random bytes, so keys made within one
// second still get different ids. The record has no expiry.
QCoro::Task<Bytes> LegacyRequestKeys::createLocalKey() {
  Bytes key = CryptoService::randomBytes(32);
  const std::int64_t now = nowSeconds();
  const KeyRecord record{"local_" + std::to_string(now) + "_" + hexEncode(secureRandomBytes(8)), KeySource::local, now,
                         std::nullopt};
  co_await storeKey(key, record);
  co_return key;
}

// Wipes its own copy of the key before the first await, so a caller that still needs the key
// passes an lvalue.
QCoro::Task<void> LegacyRequestKeys::storeAesKeyHash(Bytes key) {
  const std::string hash = hexEncode(CryptoService::sha256(key));
  wipe(key);
  keyHash_ = hash;
  co_await parts_.store.write(kKeyHashEntry, hash);
  appLog("[KeyManager] aes_key_hash computed and cached");
}

QCoro::Task<std::optional<std::string>> LegacyRequestKeys::readRefreshCredential() {
  std::optional<std::string> credential = co_await parts_.store.read(kRefreshCredentialEntry);
  if (credential && credential->empty()) co_return std::nullopt;
  co_return credential;
}

// None and blank text both remove the entry, which is how clearRefreshCredential works. Otherwise
// the trimmed text is stored, and only its length is logged, taken before the wipe.
QCoro::Task<void> LegacyRequestKeys::saveRefreshCredential(std::optional<std::string> credential) {
  std::string value = credential ? trimmed(*credential) : std::string();
  if (credential) wipe(*credential);
  if (value.empty()) {
    co_await parts_.store.remove(kRefreshCredentialEntry);
    appLog("[KeyManager] Refresh credential cleared");
    co_return;
  }
  const std::size_t length = value.size();
  co_await parts_.store.write(kRefreshCredentialEntry, value);
  wipe(value);
  appLog("[KeyManager] Refresh credential saved (length=" + std::to_string(length) + ")");
}

QCoro::Task<void> LegacyRequestKeys::clearRefreshCredential() { co_await saveRefreshCredential(std::nullopt); }

}  // namespace kq
