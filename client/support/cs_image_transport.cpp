/*
 * Sends and fetches chat images over HTTPS at the panel's V3 origin, each request carrying an HMAC
 * proof over the identity and the request's own fields. Both directions resolve the account's
 * scope for the caller's login generation, check it again before sending and after the answer, and
 * share one exchange with a time limit and a cap on the answer. An upload first reserves an
 * operation record and signs with the token and key kept in it. Its encrypted answer is opened and
 * decides whether the record is settled or stays for a retry. A download's body is returned as it
 * came.
 */
#include "client/support/cs_image_transport.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <QtCore/QUrl>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/text_units.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/client_mutation_record.h"
#include "client/panel/client_mutation_store.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_errors.h"
#include "client/panel/request_scope.h"
#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Refuses a reply that did arrive but can't be accepted. The code 500 is set here and is not the
// panel's status. A stale time is reported as clock skew and every other refusal as an integrity
// failure, so the two flags exclude each other.
[[noreturn]] void refuseReply(const char* message, bool clockSkew = false) {
  EncryptedHttpException::Fields fields;
  fields.message = message;
  fields.code = 500;
  fields.clockSkew = clockSkew;
  fields.integrityFailure = !clockSkew;
  throw EncryptedHttpException(std::move(fields));
}

// Checks the encoding first, then parses with exceptions turned off, so that broken text gives a
// discarded value and ends in the caller's refusal, not in a JSON exception. What it returns is an
// object in every case.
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
  // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12. The value must be a number, since
  // get<double> throws for other types; both callers check that first.
  const double raw = std::trunc(value.get<double>());
  // 9.0e18 lies just below the int64 limit of about 9.22e18, so the cast that follows stays in
  // range; a NaN or infinity is caught by isfinite.
  if (!std::isfinite(raw) || std::fabs(raw) >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(raw);
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// For an answer that is too large httpStatus stays empty: the failure was decided here, and the
// code passed in is not a status the panel sent.
[[noreturn]] void refuseAnswer(const char* message, int code, bool tooLarge) {
  EncryptedHttpException::Fields fields;
  fields.message = message;
  fields.code = code;
  fields.httpStatus = tooLarge ? std::nullopt : std::optional<int>(code);
  fields.bodyTooLarge = tooLarge;
  throw EncryptedHttpException(std::move(fields));
}

// A number written as text, such as "5", counts as no number and gives the fallback; 2.7 gives 2.
std::int64_t integerOr(const Json& value, std::int64_t fallback) {
  if (!value.is_number()) return fallback;
  return integerSeconds(value).value_or(fallback);
}

// The answer's headers with lower-case names, lines of one name joined with ", ".
HttpHeaderLines lowerCaseHeaders(const HttpHeaderLines& lines) {
  HttpHeaderLines out;
  for (const auto& [name, value] : lines) {
    const std::string lower = QString::fromStdString(name).toLower().toStdString();
    // A linear search keeps the names in the order of their first appearance. "X-A: 1" followed by
    // "x-a: 2" becomes the single line "x-a: 1, 2".
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& line) { return line.first == lower; });
    if (it == out.end()) {
      out.emplace_back(lower, value);
    } else {
      it->second += ", " + value;
    }
  }
  return out;
}

}  // namespace

CsImageTransport::CsImageTransport(CsImageTransportParts parts) : parts_(std::move(parts)) {}

// Collects what one request needs and fails before anything is sent if a part is missing. An
// unknown mode is refused like the legacy one.
QCoro::Task<CsImageScope> CsImageTransport::resolveScope(std::int64_t generation) {
  const std::optional<ClientBootstrapTransportMode> mode = parts_.mode();
  if (!mode || *mode == ClientBootstrapTransportMode::legacy) throw ProviderV3ContractIncompatibility("client_v3_required");
  const std::optional<std::string> origin = parts_.origin();
  const std::string airportId = parts_.airportId();
  // The wait lets an account change slip in, so the login generation is compared only after it.
  // Origin and airport were read before it, which is why both callers run checkScope straight
  // after this method.
  const CsImageIdentity identity = co_await parts_.identity();
  if (!given(origin) || !given(identity.deviceId) || !given(identity.sessionToken) || !given(identity.accountOwner) ||
      !given(identity.keyId) || generation != parts_.loginGeneration())
    throw StateError("V3 客服图片作用域不可用");
  // The session token will go to this origin, so it must be a bare https origin: no user info,
  // query or fragment, and no path but "/". A path such as "/api" is refused, since send sets the
  // path itself.
  const QUrl url(QString::fromStdString(*origin), QUrl::StrictMode);
  const QString path = url.path();
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.hasQuery() || url.hasFragment() || !(path.isEmpty() || path == QStringLiteral("/")))
    throw StateError("V3 客服图片来源不受信任");
  co_return CsImageScope{*origin,           airportId,        *identity.deviceId, *identity.accountOwner,
                         *identity.sessionToken, *identity.keyId, identity.key,       generation};
}

// Must run after each wait whose result belongs to the account; it throws if the origin, airport
// or login has changed meanwhile. An origin that has become unknown counts as changed too.
void CsImageTransport::checkScope(const CsImageScope& scope) const {
  // The token and key are not compared: a key refresh in between is the same account.
  const std::optional<std::string> origin = parts_.origin();
  if (origin != scope.origin || parts_.airportId() != scope.airportId ||
      parts_.loginGeneration() != scope.loginGeneration)
    throw UserDataSupersededException();
}

QCoro::Task<std::string> CsImageTransport::exchange(CsImageScope scope, std::string sessionUuid, Exchange request) {
  // Created outside the try block so that the handler can still read its request id and attach it
  // to whatever failed.
  auto context = RequestContext::create(scope.airportId + "/" + std::to_string(scope.loginGeneration) + "/" + scope.keyId,
                                        nullptr, parts_.clock);
  try {
    // The 20 seconds cover the whole of send, from gathering the headers to the last piece of the
    // body. The co_await has to stand inside the try block, or failures of the awaited task would
    // bypass the handler.
    co_return co_await withTimeout(send(scope, sessionUuid, std::move(request), context), std::chrono::seconds(20),
                                   parts_.clock);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    attachRequestIdToError(failure, context->ridRecord());
    std::rethrow_exception(failure);
  }
}

QCoro::Task<std::string> CsImageTransport::send(CsImageScope scope, std::string sessionUuid, Exchange request,
                                                std::shared_ptr<RequestContext> context) {
  QUrl url(QString::fromStdString(scope.origin));
  url.setPath(QString::fromLatin1(kPath));
  PlatformHttpRequest http;
  http.method = request.method;
  http.url = url.toString(QUrl::FullyEncoded).toStdString();
  // The token and proof must not follow a redirect to another address. A 3xx answer therefore
  // comes back as it is and fails the status check below.
  http.followRedirects = false;
  http.persistentConnection = false;
  http.headers = {{"authorization", "Bearer " + scope.sessionToken}, {"x-airport-id", scope.airportId},
                  {"x-device-id", scope.deviceId},                    {"x-key-id", scope.keyId},
                  {"x-cs-session-uuid", sessionUuid},                 {"x-cs-image-proof", request.proof}};
  for (auto& [name, value] : co_await parts_.envelopeHeaders())
    http.headers.emplace_back(QString::fromStdString(name).toLower().toStdString(), value);
  http.headers.emplace_back("x-kq-request-id", context->requestId());
  // A seq marks a download and a record marks an upload; each caller sets just one of the two.
  if (request.seq) http.headers.emplace_back("x-cs-seq", std::to_string(*request.seq));
  if (request.record) {
    if (request.body.size() > kMaxUploadBodyBytes) throw StateError("客服图片上传体超出限制");
    http.headers.emplace_back("x-client-operation-receipt", "completed-v1");
    // The operation's id and creation time come from the record and are covered by the proof too,
    // so sending the same record again repeats the same operation under the same key.
    http.headers.emplace_back("idempotency-key", request.record->operationId);
    http.headers.emplace_back("x-client-operation-created-at", std::to_string(request.record->operationCreatedAt));
    http.headers.emplace_back("content-type", "application/octet-stream");
    // The length has to be taken before the body is moved away in the next step.
    http.headers.emplace_back("content-length", std::to_string(request.body.size()));
    http.body = std::move(request.body);
  }
  const std::shared_ptr<PlatformHttpClient> client = parts_.http();
  // Closes the client on each way out, be it the finished body, a refused answer or an exception,
  // and holds its own reference until then.
  struct Close {
    std::shared_ptr<PlatformHttpClient> client;
    ~Close() { client->close(); }
  } closeOnExit{client};
  const PlatformHttpResponse answer = co_await client->send(std::move(http));
  context->markSent();
  // Runs before the status check, so the headers of a failed answer are noted as well.
  parts_.noteAnswerHeaders(lowerCaseHeaders(answer.headers));
  if (answer.status < 200 || answer.status > 299) refuseAnswer("客服图片请求失败", answer.status, false);
  // Refuses by the declared length before reading any of the body. That length may be absent or
  // too small, so the loop below counts for itself.
  if (answer.contentLength && *answer.contentLength > static_cast<std::int64_t>(request.limit))
    refuseAnswer("客服图片响应超出限制", 500, true);
  std::string body;
  while (std::optional<std::string> piece = co_await client->readBody()) {
    // Checked before appending, so the text held does not exceed the limit: with a limit of 100
    // and 90 bytes held, a piece of 10 still fits and one of 11 is refused.
    if (body.size() + piece->size() > request.limit) refuseAnswer("客服图片响应超出限制", 500, true);
    body += *piece;
  }
  co_return body;
}

QCoro::Task<std::int64_t> CsImageTransport::upload(std::string sessionUuid, std::string bytes, std::int64_t generation) {
  // Comes first, so that an empty or oversized image reserves no operation.
  if (bytes.empty() || bytes.size() > kMaxImageBytes) throw StateError("客服图片大小超出限制");
  CsImageScope scope = co_await resolveScope(generation);
  checkScope(scope);
  Json params = Json::object();
  params["session_uuid"] = sessionUuid;
  // The operation is described by the image's hash and size, not by its bytes. Both are taken here
  // because the bytes are moved into the request later.
  params["sha256"] = sha256Hex(bytes);
  params["size_bytes"] = static_cast<std::int64_t>(bytes.size());
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup("cs.send_image");
  if (!entry) throw ProviderV3ContractIncompatibility("client_v3_action_unsupported");
  const ClientMutationStore store(parts_.journal, scope.airportId, scope.deviceId, parts_.clock);
  // Reserved before the request goes out, so that an upload whose answer gets lost still has its
  // record.
  const ClientMutationRecord record =
      co_await store.reserveOperation(scope.accountOwner, scope.airportId, scope.key, scope.keyId, scope.sessionToken,
                                      *entry, scope.deviceId, params);
  checkScope(scope);
  if (record.authorityKey.empty() || record.authoritySessionToken.empty())
    throw StateError("persisted V3 client authority unavailable");
  // The record's token and key replace the current ones for the headers, the proof and the opening
  // of the answer, so all three agree even if the record was reserved under an earlier key.
  // checkScope compares none of these and still works.
  scope.sessionToken = record.authoritySessionToken;
  scope.keyId = record.authorityKeyId;
  scope.key = record.authorityKey;
  Exchange request;
  request.method = "POST";
  // The order of the fields is part of the signed message and must not change on one side alone.
  // The hash at the end ties the proof to the image, which is sent as a plain body.
  request.proof = proof(parts_.uploadLabel,
                        {scope.airportId, scope.deviceId, scope.keyId, scope.sessionToken, record.operationId,
                         std::to_string(record.operationCreatedAt), sessionUuid, params["sha256"].get<std::string>()},
                        scope.key);
  request.record = &record;
  request.body = std::move(bytes);
  request.limit = kUploadAnswerLimit;
  const std::string answer = co_await exchange(scope, sessionUuid, std::move(request));
  // If the account changed while the upload ran, this throws before the answer is opened, and the
  // record stays unsettled.
  checkScope(scope);
  const Json reply = openReply(answer, scope.key, parts_.clock);
  // A missing code, or one that is no number, becomes -1 and so counts as a failure, not as the
  // success code 0.
  const std::int64_t code = reply.contains("c") ? integerOr(reply["c"], -1) : -1;
  if (code == 0) {
    // Settled before the seq is read: the upload has succeeded even if the answer names no seq, in
    // which case 0 is returned.
    co_await store.settleOperation(record);
    const Json data = reply.contains("d") && reply["d"].is_object() ? reply["d"] : Json::object();
    co_return data.contains("seq") ? integerOr(data["seq"], 0) : 0;
  }
  // A refusal alone doesn't end the operation. The record is settled only if the receipt matches
  // it; without such a receipt it stays.
  const std::optional<OperationReceipt> receipt =
      reply.contains("operation_receipt") ? operationReceiptOf(reply["operation_receipt"]) : std::nullopt;
  // 4091: the panel still runs the first attempt; the record stays for the retry.
  if (code != 4091 && receipt && receiptMatches(*receipt, record)) co_await store.settleOperation(record);
  EncryptedHttpException::Fields fields;
  fields.message = reply.contains("m") && reply["m"].is_string() ? reply["m"].get<std::string>() : "客服图片上传失败";
  fields.code = static_cast<int>(code);
  fields.isBusinessError = true;
  fields.operationReceipt = receipt;
  fields.reason = innerErrorReason(reply);
  throw EncryptedHttpException(std::move(fields));
}

QCoro::Task<std::optional<std::string>> CsImageTransport::download(std::string sessionUuid, std::int64_t seq,
                                                                   std::int64_t generation) {
  // A seq of zero or below names no stored image, so none is returned without asking the panel.
  if (seq <= 0) co_return std::nullopt;
  const CsImageScope scope = co_await resolveScope(generation);
  checkScope(scope);
  Exchange request;
  request.method = "GET";
  // Signed with the current token and key, as a download reserves no operation; session and seq
  // stand where an upload has its operation fields.
  request.proof = proof(parts_.downloadLabel,
                        {scope.airportId, scope.deviceId, scope.keyId, scope.sessionToken, sessionUuid, std::to_string(seq)},
                        scope.key);
  request.seq = seq;
  request.limit = kDownloadLimit;
  std::string body = co_await exchange(scope, sessionUuid, std::move(request));
  checkScope(scope);
  // A successful answer with an empty body means that there is no image.
  if (body.empty()) co_return std::nullopt;
  co_return body;
}

// Builds the label, a zero byte, then each field behind its length in four bytes. The lengths keep
// the borders apart: "ab","c" and "a","bc" would otherwise give the same message.
std::string CsImageTransport::proofMessage(std::string_view label, const std::vector<std::string>& fields) {
  std::string message(label);
  message.push_back('\0');
  for (const std::string& field : fields) {
    if (field.size() > 0xFFFFFFFFull) throw StateError("proof field too long");
    const auto length = static_cast<std::uint32_t>(field.size());
    // Writes the highest byte first: a length of 300 becomes the bytes 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
    message.append(field);
  }
  return message;
}

// The HMAC uses a signing key derived from the given key, not that key itself, the same way
// openReply checks the panel's signature.
std::string CsImageTransport::proof(std::string_view label, const std::vector<std::string>& fields, const Bytes& key) {
  return hexEncode(CryptoService::hmacSha256(EncryptedHttpClient::signingKeyOf(key), proofMessage(label, fields)));
}

// Checks in a fixed order: the fields' types, the age, the signature, then the decryption. The
// time is part of the signed text, so changing it to pass the age check makes the signature fail.
Json CsImageTransport::openReply(const std::string& bytes, const Bytes& key, const Clock& clock) {
  const Json envelope = parseObject(bytes, "客服图片响应格式无效");
  // The pointer leads into the envelope and holds only as long as that object lives; null stands
  // for a missing field.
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
  // The distance counts both ways: with now at 1000, stamps of 970 and 1030 are both 30 seconds
  // off. A distance of exactly kFreshnessSeconds still passes.
  if (!timestamp || (*timestamp > now ? *timestamp - now : now - *timestamp) > kFreshnessSeconds)
    refuseReply("客服图片响应已过期", true);

  CryptoService crypto;
  crypto.setMasterKey(key);
  // A missing signature is handed on as JSON null, so the verifier decides on it like on any other
  // value. The signature covers the base64 texts as received, so it is checked before they are
  // decoded.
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
  // Whatever the decryption throws becomes the same refusal as bad base64 or a wrong tag length,
  // so callers meet one kind of failure.
  try {
    text = toText(crypto.decrypt(AesGcmBox{*ciphertext, *nonce, *tagBytes, *timestamp}));
  } catch (const std::exception&) {
    refuseReply("客服图片响应解密失败");
  }
  return parseObject(text, "客服图片响应解密失败");
}

}  // namespace kq
