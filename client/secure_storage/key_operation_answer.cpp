/*
 * Turns the panel's replies to a key registration or refresh into checked values, and builds the
 * text that a refresh proof covers. An accepted reply goes through acceptKeyAnswer, which unwraps
 * the secrets with the operation's RSA key, checks the record's members and either returns a
 * complete result or throws. Any other reply goes to rejectionOf, and rejectionDropsOperation then
 * judges the error it built. The functions share no state, and the current time comes in as an
 * argument.
 */
#include "client/secure_storage/key_operation_answer.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/key_labels.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Counted in UTF-16 units with the prefix included; a credential of exactly 128 units passes.
constexpr std::size_t kMaxRefreshCredential = 128;

// Text that is not Base64 and Base64 that decodes to nothing raise the same error, with the
// message the caller picked for its field.
Bytes unwrap(const std::string& base64Text, const RsaPrivateKey& privateKey, const char* missing) {
  std::optional<Bytes> wrapped = base64Decode(base64Text);
  if (!wrapped || wrapped->empty()) throw FormatException(missing);
  return CryptoService::rsaOaepDecrypt(*wrapped, privateKey);
}

std::string lowerAscii(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

AcceptedKeyAnswer acceptKeyAnswer(ClientIdentityOperationKind kind, const json& data, const RsaPrivateKey& privateKey,
                                  std::int64_t createdAt, std::int64_t now,
                                  std::optional<std::string> refreshCredential) {
  if (!data.is_object()) throw FormatException("missing encrypted key");
  const json& encryptedKey = valueAt(data, "encrypted_key");
  if (!encryptedKey.is_string()) throw FormatException("missing encrypted key");
  AcceptedKeyAnswer answer;
  answer.key = unwrap(encryptedKey.get<std::string>(), privateKey, "missing encrypted key");
  // Set up right after the unwrapping, so that every throw below wipes the key as well.
  WipeOnExit keyGuard(answer.key);
  // OAEP returns whatever length was wrapped, so the 32 bytes that AES-256 needs are checked here.
  if (answer.key.size() != 32) throw StateError("invalid V3 AES key length");

  // A registration replaces the credential argument with the one in the answer; any other kind
  // skips this block and passes the argument through to the result.
  if (kind == ClientIdentityOperationKind::register_) {
    const auto wrapped = data.find("encrypted_refresh_credential");
    if (wrapped == data.end() || !wrapped->is_string()) throw FormatException("missing encrypted refresh credential");
    Bytes plain = unwrap(wrapped->get<std::string>(), privateKey, "missing encrypted refresh credential");
    std::string credential = toText(plain);
    wipe(plain);
    // UTF-8 validity is tested first, so the length is counted only on well-formed text.
    if (!isValidUtf8(credential) || !credential.starts_with(key_labels::kRefreshCredentialPrefix) ||
        utf16Length(credential) > kMaxRefreshCredential) {
      wipe(credential);
      throw FormatException("invalid refresh credential");
    }
    refreshCredential = std::move(credential);
  }

  const auto keyId = data.find("key_id");
  const auto expiresAt = data.find("expires_at");
  // An absent or null expires_at gets past this type check but leaves the record without an
  // expiry, which the next check rejects.
  if (keyId == data.end() || !keyId->is_string() ||
      (expiresAt != data.end() && !expiresAt->is_null() && !expiresAt->is_number_integer()))
    throw FormatException("invalid key response");
  answer.record = ClientKeyRecord{keyId->get<std::string>(), ClientKeySource::remote, createdAt, std::nullopt};
  if (expiresAt != data.end() && expiresAt->is_number_integer()) answer.record.expiresAt = expiresAt->get<std::int64_t>();
  const auto algorithm = data.find("algorithm");
  // An answer must carry an expiry, unlike a stored record. With now = 1000, an expiry of 1000 is
  // accepted and 999 is rejected. A non-string algorithm simply compares unequal.
  if (answer.record.keyId.empty() || !answer.record.expiresAt || *answer.record.expiresAt < now ||
      algorithm == data.end() || *algorithm != "AES-256-GCM")
    throw FormatException("invalid key response");
  answer.refreshCredential = std::move(refreshCredential);
  // The key is copied, not moved, into a second object: keyGuard wipes answer.key on return, and
  // returning answer itself could let that wipe reach the caller's key.
  AcceptedKeyAnswer out{answer.key, std::move(answer.record), std::move(answer.refreshCredential)};
  return out;
}

KeyOperationRejectedError rejectionOf(ClientIdentityOperationKind kind, const json& answer) {
  std::optional<int> code;
  const json& c = valueAt(answer, "code");
  // The range is checked before the cast, which would otherwise fold a large number onto another
  // code: 4294968299 would become 1003.
  if (c.is_number_integer() && c.get<std::int64_t>() >= INT32_MIN && c.get<std::int64_t>() <= INT32_MAX)
    code = static_cast<int>(c.get<std::int64_t>());
  std::optional<std::string> detail;
  if (code == 1003) {
    const json& reason = valueAt(answer, "reason");
    // A recognised reason wins; the message is searched only when the reason is neither of the two
    // values, and in lower case so that its capitals don't matter.
    if (reason == "clock_skew") {
      detail = "clock_skew";
    } else if (reason == "key_proof_rejected") {
      detail = "key_proof";
    } else if (const json& text = valueAt(answer, "message"); text.is_string()) {
      const std::string message = lowerAscii(text.get<std::string>());
      if (message.find("invalid transport timestamp") != std::string::npos) detail = "clock_skew";
      else if (message.find("key proof rejected") != std::string::npos) detail = "key_proof";
    }
  }
  return KeyOperationRejectedError(kind, code, std::move(detail));
}

bool rejectionDropsOperation(const KeyOperationRejectedError& error) {
  static constexpr std::array<int, 6> kDropped = {4001, 4003, 4007, 4090, 4101, 4102};
  // An error without a code can be dropped only through isRejectedRefreshProof.
  return error.isRejectedRefreshProof() ||
         (error.code() && std::find(kDropped.begin(), kDropped.end(), *error.code()) != kDropped.end());
}

std::optional<std::string> buildRefreshTranscript(const std::string& airportId, const std::string& deviceId,
                                                  const std::string& currentKeyId, const std::string& publicKeyText,
                                                  const std::string& operationId, std::int64_t createdAt,
                                                  std::int64_t timestamp) {
  // Every input is checked before any text is built, so a caller gets either a full transcript or
  // none.
  if (!isIdentityText(airportId, PendingKeyOperation::kAirportIdBytes) ||
      !isIdentityText(deviceId, PendingKeyOperation::kDeviceIdBytes) ||
      !isIdentityText(currentKeyId, PendingKeyOperation::kKeyIdBytes) || publicKeyText.empty() ||
      publicKeyText.size() > PendingKeyOperation::kPublicKeyBytes || !isCanonicalUuid(operationId) || createdAt <= 0 ||
      timestamp <= 0)
    return std::nullopt;
  std::string transcript(key_labels::kRefreshTranscript);
  transcript.push_back('\0');
  // The order is part of the format, and both times go in as decimal text. The length prefixes
  // keep neighbouring fields apart: "ab","c" and "a","bc" would otherwise join to the same bytes.
  for (const std::string& field : {airportId, deviceId, currentKeyId, publicKeyText, operationId,
                                   std::to_string(createdAt), std::to_string(timestamp)})
    appendLengthPrefixed(transcript, field);
  return transcript;
}

}  // namespace kq
