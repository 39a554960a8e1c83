// The encrypted envelope of panel requests and answers:
//   signing key  = ASCII(lower-hex(SHA-256(key)))
//   request/answer = {"encrypted_data", "iv", "tag", "timestamp", "signature"}, standard base64,
//   signature = lower-hex(HMAC-SHA-256(signing key, encrypted_data | iv | tag | decimal timestamp)).
// Each call works on its own CryptoService and copy of the key and keeps nothing.
#include <cmath>
#include <set>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"
#include "client/panel/encrypted_http_client.h"
#include "client/telemetry/relay_response_contracts.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Counted in UTF-8 bytes, not characters; exactly 4096 still passes.
constexpr std::size_t kMaxRelayMessageBytes = 4096;

// The two flags tell the caller what kind of refusal it was: a stale timestamp sets only
// clockSkew, a timestamp that is not a number sets both, and the other refusals set only
// integrityFailure.
[[noreturn]] void refuse(const char* message, bool clockSkew, bool integrityFailure) {
  EncryptedHttpException::Fields fields;
  fields.message = message;
  fields.code = 500;
  fields.clockSkew = clockSkew;
  fields.integrityFailure = integrityFailure;
  throw EncryptedHttpException(std::move(fields));
}

[[noreturn]] void refuseIntegrity(const char* message) { refuse(message, false, true); }

// Upper- or lower-case digits; none for an odd length or a pair that is not hex.
std::optional<Bytes> decodeHexLoosely(std::string_view text) {
  // An empty text passes this test and yields empty bytes, not none, so callers must compare the
  // length themselves.
  if (text.size() % 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "5a" gives 5 << 4 | 10, which is 90.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::int64_t EncryptedHttpClient::envelopeTimestamp(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The HMAC key is the 64 ASCII characters of the hex text, not the 32 raw digest bytes.
Bytes EncryptedHttpClient::signingKeyOf(const Bytes& key) {
  return toBytes(hexEncode(CryptoService::sha256(key)));
}

// Joins the base64 texts as they stand in the envelope, without separators, so both sides must
// sign the encoded form and not the decoded bytes. The 20 reserved characters fit the longest
// int64, minus sign included.
std::string EncryptedHttpClient::signingText(std::string_view encryptedData, std::string_view iv, std::string_view tag,
                                             std::int64_t timestamp) {
  std::string text;
  text.reserve(encryptedData.size() + iv.size() + tag.size() + 20);
  text.append(encryptedData).append(iv).append(tag).append(std::to_string(timestamp));
  return text;
}

json EncryptedHttpClient::encryptRequestBody(const json& body, const Bytes& key, const Clock& clock) {
  return sealEnvelope(body, key, envelopeTimestamp(clock));
}

std::string EncryptedHttpClient::sealRequestText(const json& body, const Bytes& key, std::int64_t timestamp) {
  return sealEnvelope(body, key, timestamp).dump();
}

// The order matters: the body is encrypted first, and the signature is then computed over the
// encoded members and the same timestamp that goes into the envelope. dump() throws when a string
// in the body is not valid UTF-8.
json EncryptedHttpClient::sealEnvelope(const json& body, const Bytes& key, std::int64_t timestamp) {
  const std::string text = body.dump();
  CryptoService crypto;
  crypto.setMasterKey(key);
  const AesGcmBox box = crypto.encrypt(toBytes(text));
  json envelope;
  envelope["encrypted_data"] = base64Encode(box.ciphertext);
  envelope["iv"] = base64Encode(box.nonce);
  envelope["tag"] = base64Encode(box.tag);
  envelope["timestamp"] = timestamp;
  const std::string signed_ = signingText(envelope["encrypted_data"].get_ref<const std::string&>(),
                                          envelope["iv"].get_ref<const std::string&>(),
                                          envelope["tag"].get_ref<const std::string&>(), timestamp);
  envelope["signature"] = hexEncode(CryptoService::hmacSha256(signingKeyOf(key), signed_));
  return envelope;
}

void EncryptedHttpClient::verifyResponseSignature(const Bytes& signingKey, const json& signature,
                                                  std::string_view signingText) {
  if (!signature.is_string() || signature.get_ref<const std::string&>().empty()) {
    appLog("[EncryptedHttp] Response signature missing or not a string");
    refuseIntegrity("响应签名验证失败");
  }
  // Comparing decoded bytes lets the signature arrive in either letter case.
  const auto expected = decodeHexLoosely(signature.get_ref<const std::string&>());
  const Bytes actual = CryptoService::hmacSha256(signingKey, signingText);
  // Undecodable text and a wrong length are sorted out first, so the constant-time comparison gets
  // two buffers of equal size.
  if (!expected || expected->size() != actual.size() || !constantTimeEquals(actual, *expected)) {
    appLog("[EncryptedHttp] Response signature mismatch");
    refuseIntegrity("响应签名验证失败");
  }
}

// Checks run from cheap to costly: members, freshness, encodings and lengths, signature, then
// decryption and UTF-8. The timestamp is judged before the signature proves it, but the signature
// covers it, so a changed timestamp fails there.
std::string EncryptedHttpClient::decryptResponseEnvelope(const json& envelope, const Bytes& key, const Clock& clock) {
  if (!envelope.is_object()) refuseIntegrity("响应缺少加密字段");
  // The signature is not in this list; its absence is reported by verifyResponseSignature. The
  // presence test must come before the lookups below, because operator[] on a const json requires
  // the member to exist.
  for (const char* member : {"encrypted_data", "iv", "tag", "timestamp"})
    if (!envelope.contains(member)) refuseIntegrity("响应缺少加密字段");

  const json& stamp = envelope["timestamp"];
  if (!stamp.is_number()) refuse("响应 timestamp 字段类型无效", true, true);
  const std::int64_t now = envelopeTimestamp(clock);
  // A value no int64 can hold is far outside the window whatever it is.
  const double raw = stamp.is_number_float() ? std::trunc(stamp.get<double>()) : 0.0;
  // The bound lies a little below 2^63, about 9.22e18, so the cast to int64 further down is
  // defined for each float let through.
  const bool representable = !stamp.is_number_float() || std::fabs(raw) < 9.0e18;
  // Above INT64_MAX the conversion would wrap to a negative number.
  const bool unsignedHuge = stamp.is_number_unsigned() && stamp.get<std::uint64_t>() > std::uint64_t(INT64_MAX);
  // The 0 is only a filler for values that do not fit; the same two conditions make them stale
  // below whatever the clock says.
  const std::int64_t timestamp = !representable || unsignedHuge ? 0
                                 : stamp.is_number_float()      ? static_cast<std::int64_t>(raw)
                                                                : stamp.get<std::int64_t>();
  // The window is the same for the past and the future, and its edge still counts as fresh.
  const bool fresh = representable && !unsignedHuge &&
                     std::llabs(static_cast<long long>(now) - static_cast<long long>(timestamp)) <=
                         kFreshnessWindowSeconds;
  if (!fresh) {
    // Logs the raw JSON when the value did not fit, since timestamp is then just the filler 0.
    appLog("[EncryptedHttp] Response timestamp expired: response=" +
           (representable && !unsignedHuge ? std::to_string(timestamp) : stamp.dump()) + ", now=" +
           std::to_string(now));
    // Not marked as an integrity failure: a wrong local clock is enough to end up here.
    refuse("响应已过期，拒绝接受", true, false);
  }

  const json& iv = envelope["iv"];
  const json& tag = envelope["tag"];
  const json& data = envelope["encrypted_data"];
  if (!iv.is_string() || !tag.is_string() || !data.is_string()) refuseIntegrity("响应加密字段类型无效");
  const auto nonce = base64Decode(iv.get_ref<const std::string&>());
  const auto tagBytes = base64Decode(tag.get_ref<const std::string&>());
  auto ciphertext = base64Decode(data.get_ref<const std::string&>());
  if (!nonce || !tagBytes || !ciphertext) refuseIntegrity("响应加密字段编码无效");
  if (nonce->size() != CryptoService::kGcmNonceSize) refuseIntegrity("IV 长度无效");
  if (tagBytes->size() != CryptoService::kGcmTagSize) refuseIntegrity("Tag 长度无效");

  const auto signature = envelope.find("signature");
  // A missing signature is passed as JSON null and fails the string test. A float stamp is signed
  // by its truncated integer, so 1767225600.0 is checked as "1767225600".
  verifyResponseSignature(signingKeyOf(key), signature == envelope.end() ? json() : *signature,
                          signingText(data.get_ref<const std::string&>(), iv.get_ref<const std::string&>(),
                                      tag.get_ref<const std::string&>(), timestamp));

  CryptoService crypto;
  crypto.setMasterKey(key);
  std::string text;
  try {
    // Reached only with a matching signature. A failed decryption is turned into the same
    // exception type as the other refusals, so callers handle one type.
    text = toText(crypto.decrypt(AesGcmBox{std::move(*ciphertext), *nonce, *tagBytes, timestamp}));
  } catch (const CipherException&) {
    refuseIntegrity("响应解密验证失败");
  }
  if (!isValidUtf8(text)) refuseIntegrity("响应解密验证失败");
  return text;
}

// Returns quietly when the opened text is a well-formed success or error answer for the operation,
// and throws FormatException otherwise. An operation without a contract is refused before the text
// is parsed.
void EncryptedHttpClient::checkRelayEnvelope(const std::string& operation, const std::string& text) {
  const auto& contracts = relayResponseContracts();
  const auto contract = contracts.find(operation);
  if (contract == contracts.end()) throw FormatException("no Quib response contract for " + operation);
  const json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) throw FormatException("relay envelope is not JSON");
  if (answer.is_object()) {
    static const std::set<std::string> relayEnvelopeKeys{"v", "c", "d", "m", "reason", "rid"};
    // The member set is closed: an unknown name is refused, not ignored.
    for (const auto& [name, value] : answer.items())
      if (!relayEnvelopeKeys.count(name)) throw FormatException("relay envelope members invalid");
    for (const char* required : {"v", "c", "d", "m"})
      if (!answer.contains(required)) throw FormatException("relay envelope members invalid");
    for (const char* optional : {"reason", "rid"})
      if (answer.contains(optional) && !answer[optional].is_string())
        throw FormatException("relay envelope members invalid");
    // These lookups rely on the check above that all four members are present.
    const json& v = answer["v"];
    const json& c = answer["c"];
    const json& m = answer["m"];
    const json& d = answer["d"];
    // The version must be the integer 2; 2.0 is a float in JSON terms and falls through to the
    // final throw.
    if (v.is_number_integer() && v.get<std::int64_t>() == 2 && c.is_number_integer() && m.is_string() &&
        m.get_ref<const std::string&>().size() <= kMaxRelayMessageBytes) {
      // Non-negative integers decode as unsigned; only the sign matters here.
      const std::int64_t signedCode = c.is_number_unsigned() ? 0 : c.get<std::int64_t>();
      // Reduces the code to -1, 0 or 1 without converting large unsigned values:
      // 18446744073709551615 gives 1, where a cast to int64 would give -1.
      const int code = c.is_number_unsigned() ? (c.get<std::uint64_t>() > 0 ? 1 : 0)
                                              : (signedCode < 0 ? -1 : signedCode > 0 ? 1 : 0);
      const bool emptyMessage = m.get_ref<const std::string&>().empty();
      if (code == 0) {
        // Success needs an empty message as well as a payload that the operation's contract
        // accepts.
        if (!emptyMessage || !contract->second(d)) throw FormatException("relay success payload invalid");
        return;
      }
      // An error needs a positive code, an object as payload and a message; a negative code is
      // refused whatever else it carries.
      if (code > 0 && d.is_object() && !emptyMessage) return;
      throw FormatException("relay error envelope invalid");
    }
  }
  throw FormatException("relay envelope invalid");
}

}  // namespace kq
