#include "client/support/cs_image_transport.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"
#include "client/panel/encrypted_http_client.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuseReply(const char* message, bool clockSkew = false) {
  EncryptedHttpException::Fields fields;
  fields.message = message;
  fields.code = 500;
  fields.clockSkew = clockSkew;
  fields.integrityFailure = !clockSkew;
  throw EncryptedHttpException(std::move(fields));
}

Json parseObject(const std::string& text, const char* refusal) {
  if (!isValidUtf8(text)) refuseReply(refusal);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) refuseReply(refusal);
  return value;
}

// The integer part of a JSON number; none for one no int64 holds.
std::optional<std::int64_t> integerSeconds(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(wide);
  }
  const double raw = std::trunc(value.get<double>());
  if (!std::isfinite(raw) || std::fabs(raw) >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(raw);
}

}  // namespace

std::string CsImageTransport::proofMessage(std::string_view label, const std::vector<std::string>& fields) {
  std::string message(label);
  message.push_back('\0');
  for (const std::string& field : fields) {
    if (field.size() > 0xFFFFFFFFull) throw StateError("proof field too long");
    const auto length = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
    message.append(field);
  }
  return message;
}

std::string CsImageTransport::proof(std::string_view label, const std::vector<std::string>& fields, const Bytes& key) {
  return hexEncode(CryptoService::hmacSha256(EncryptedHttpClient::signingKeyOf(key), proofMessage(label, fields)));
}

Json CsImageTransport::openReply(const std::string& bytes, const Bytes& key, const Clock& clock) {
  const Json envelope = parseObject(bytes, "客服图片响应格式无效");
  const auto member = [&](const char* name) -> const Json* {
    auto it = envelope.find(name);
    return it == envelope.end() ? nullptr : &*it;
  };
  const Json* stamp = member("timestamp");
  const Json* data = member("encrypted_data");
  const Json* iv = member("iv");
  const Json* tag = member("tag");
  if (!stamp || !stamp->is_number() || !data || !data->is_string() || !iv || !iv->is_string() || !tag ||
      !tag->is_string())
    refuseReply("客服图片加密响应字段无效");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::optional<std::int64_t> timestamp = integerSeconds(*stamp);
  if (!timestamp || (*timestamp > now ? *timestamp - now : now - *timestamp) > kFreshnessSeconds)
    refuseReply("客服图片响应已过期", true);

  CryptoService crypto;
  crypto.setMasterKey(key);
  const Json* signature = member("signature");
  EncryptedHttpClient::verifyResponseSignature(
      EncryptedHttpClient::signingKeyOf(key), signature ? *signature : Json(),
      EncryptedHttpClient::signingText(data->get_ref<const std::string&>(), iv->get_ref<const std::string&>(),
                                       tag->get_ref<const std::string&>(), *timestamp));

  const auto ciphertext = base64Decode(data->get_ref<const std::string&>());
  const auto nonce = base64Decode(iv->get_ref<const std::string&>());
  const auto tagBytes = base64Decode(tag->get_ref<const std::string&>());
  if (!ciphertext || !nonce || !tagBytes || tagBytes->size() != CryptoService::kGcmTagSize)
    refuseReply("客服图片响应解密失败");
  std::string text;
  try {
    text = toText(crypto.decrypt(AesGcmBox{*ciphertext, *nonce, *tagBytes, *timestamp}));
  } catch (const std::exception&) {
    refuseReply("客服图片响应解密失败");
  }
  return parseObject(text, "客服图片响应解密失败");
}

}  // namespace kq
