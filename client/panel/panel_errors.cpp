/*
 * Turns failed panel answers into exceptions at three levels. raiseForCode throws for a top-level
 * code, while innerAnswerFailure and httpAnswerFailure build an exception and return it for the
 * caller to raise. All three take reason words through one closed list, so a word outside it never
 * reaches a caller as a reason. No state is shared apart from that constant list.
 */
#include "client/panel/panel_errors.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Built on the first call and then reused. A word the panel adds later is dropped until it is
// listed here.
const std::set<std::string, std::less<>>& knownReasonWords() {
  static const std::set<std::string, std::less<>> words{
      "header_missing", "body_malformed", "timestamp_stale", "relay_timestamp_stale", "key_invalid_scope",
      "key_unknown", "key_expired", "key_deactivated", "key_scope_mismatch", "key_material_invalid",
      "device_removed", "airport_inactive", "airport_mismatch", "signature_invalid", "replay", "replay_stale",
      "decrypt_failed", "protocol_version", "rate_limited", "busy", "storage_unavailable", "deadline_exceeded",
      "session_missing", "session_malformed", "session_missing_or_expired", "session_scope_mismatch",
      "session_invalid_credentials", "session_authority_mismatch", "session_unsupported", "action_not_admitted",
      "panel_session_expired", "account_source_changed", "account_inactive", "account_identity_unavailable",
      "session_account_mismatch", "receipt_conflict", "auth_result_expired", "session_changed",
      "key_not_refreshable", "key_authority_revoked", "key_receipt_superseded", "credential_unknown",
      "credential_revoked", "credential_missing", "proof_required", "auth_cooldown", "maintenance_hold",
      "internal_error", "upstream_unavailable", "response_too_large", "encode_failed", "response_invalid",
      "upstream_http_error", "upstream_unreachable", "url_blocked", "feature_disabled", "unsupported_panel",
      "params_invalid", "event_too_large", "preauth_event_type_not_allowed", "crash_field_too_long",
      "fallback_unavailable"};
  return words;
}

// Null when the value is no object or lacks the key; a member holding JSON null still gives a
// pointer. The pointer refers into the given object and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string answerMessage(const json& answer) {
  const json* message = member(answer, "message");
  return message && message->is_string() ? message->get<std::string>() : "Unknown error";
}

}  // namespace

std::optional<std::string> knownReason(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // "Characters" of the wire rules are UTF-16 units.
  if (utf16Length(text) > 64) return std::nullopt;
  // Trimmed only after the length test, so padding counts: a 14-character word with 51 spaces
  // around it has 65 characters and is refused.
  std::string word = trimmed(text);
  if (!knownReasonWords().count(word)) return std::nullopt;
  return word;
}

std::optional<std::string> relayErrorReason(const json& body) {
  if (!body.is_object()) return std::nullopt;
  // An unknown word at the top does not end the search; the reason under "error" and "ext" is
  // tried next.
  if (const json* reason = member(body, "reason")) {
    if (auto word = knownReason(*reason)) return word;
  }
  const json* error = member(body, "error");
  const json* ext = error ? member(*error, "ext") : nullptr;
  if (ext && ext->is_object()) {
    if (const json* reason = member(*ext, "reason")) return knownReason(*reason);
  }
  return std::nullopt;
}

std::optional<std::string> innerErrorReason(const json& inner) {
  if (const json* reason = member(inner, "reason")) {
    if (auto word = knownReason(*reason)) return word;
  }
  // "d" is tried before "data", and an unknown word in the first still lets the second answer.
  for (const char* holder : {"d", "data"}) {
    const json* object = member(inner, holder);
    if (!object || !object->is_object()) continue;
    if (const json* reason = member(*object, "reason")) {
      if (auto word = knownReason(*reason)) return word;
    }
  }
  return std::nullopt;
}

std::optional<OperationReceipt> operationReceiptOf(const json& value) {
  const json* state = member(value, "state");
  const json* id = member(value, "id");
  const json* createdAt = member(value, "created_at");
  // The pointers are tested before they are read, so a missing member or a value that is no object
  // ends here.
  if (!state || *state != "completed" || !id || !id->is_string() || !createdAt || !createdAt->is_number_integer())
    return std::nullopt;
  const auto& idText = id->get_ref<const std::string&>();
  if (idText.empty() || utf16Length(idText) > 64) return std::nullopt;
  // An unsigned value past the signed range is no usable creation time either.
  if (createdAt->is_number_unsigned() && createdAt->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  const auto created = createdAt->get<std::int64_t>();
  if (created <= 0) return std::nullopt;
  return OperationReceipt{idText, created};
}

std::optional<int> parseRetryAfter(const std::vector<std::string>& values) {
  if (values.size() != 1) return std::nullopt;
  const std::string text = trimmed(values.front());
  // Nine digits at most keep the sum below within a 32-bit int: 999999999 fits, while ten digits
  // could overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int seconds = 0;
  for (char c : text) {
    // Signs, points and exponents are refused, so "-1" and "1e3" give no hint.
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::clamp(seconds, 1, 300);
}

std::optional<int> retryAfterForCode(int code, const AnswerHeaders& headers, int status) {
  // A hint counts only for these three codes inside a 200 answer; 4029 with status 429 gives none.
  // For other statuses httpAnswerFailure keeps the raw header lines.
  if (status != 200 || (code != 4213 && code != 4029 && code != 5000)) return std::nullopt;
  return parseRetryAfter(headerValueIgnoreCase(headers, "retry-after"));
}

void raiseForCode(int code, const json& answer) {
  const std::string message = answerMessage(answer);
  std::string text;
  switch (code) {
    case 1001: text = "密钥无效: " + message; break;
    case 1002: text = "RSA key error: " + message; break;
    case 1003:
      appLog("[EncryptedHttp] 1003 replay rejected (server-side dedupe). If this fires after our retry rewrite, retry "
             "path is reusing the same encrypted body — investigate _postJsonWithMiddlewareFailover. message=" +
             message);
      text = "请求已处理,请勿重复提交: " + message;
      break;
    case 1004: text = "解密失败: " + message; break;
    case 2001: text = "Server connection failed: " + message; break;
    case 2002: text = "认证失败: " + message; break;
    case 2003: text = "请求过于频繁: " + message; break;
    // The two device codes throw at once, so they carry only the message, without the code or a
    // relay reason.
    case 3001: throw DeviceLimitException(message);
    case 3002: throw DeviceKickedException(message);
    case 3003: text = "Device not found: " + message; break;
    case 4001: text = "Invalid parameters: " + message; break;
    case 4002: text = "Service disabled: " + message; break;
    case 5001: text = "Key configuration error: " + message; break;
    // A code outside the table passes the panel's message on without a prefix, so 1005 with "m"
    // gives "m".
    default: text = message;
  }
  EncryptedHttpException::Fields fields;
  fields.message = std::move(text);
  fields.code = code;
  fields.relayReason = relayErrorReason(answer);
  throw EncryptedHttpException(std::move(fields));
}

EncryptedHttpException innerAnswerFailure(const json& inner, const AnswerHeaders& headers, int status) {
  EncryptedHttpException::Fields fields;
  const json* c = member(inner, "c");
  // An absent code or one that is not an integer becomes -1. It is set before the retry hint,
  // which depends on it.
  fields.code = c && c->is_number_integer() ? c->get<int>() : -1;
  const json* m = member(inner, "m");
  fields.message = m && m->is_string() ? m->get<std::string>() : "请求失败";
  // Set only for inner answers; the other two failure kinds leave it off.
  fields.isBusinessError = true;
  if (const json* receipt = member(inner, "operation_receipt")) fields.operationReceipt = operationReceiptOf(*receipt);
  fields.reason = innerErrorReason(inner);
  fields.retryAfterSeconds = retryAfterForCode(fields.code, headers, status);
  return EncryptedHttpException(std::move(fields));
}

EncryptedHttpException httpAnswerFailure(int status, const std::string& body, const AnswerHeaders& headers) {
  EncryptedHttpException::Fields fields;
  fields.code = status;
  fields.httpStatus = status;
  // Exactly 65536 bytes are kept. One byte more drops the body and also skips the search for a
  // reason.
  if (body.size() > kMaxKeptErrorBody) {
    fields.bodyTooLarge = true;
    fields.message = "HTTP " + std::to_string(status) + ", response body exceeds 64 KiB";
  } else {
    fields.body = body;
    fields.message = "HTTP " + std::to_string(status);
    // Parsing without exceptions lets a body that is not JSON, such as an HTML page, come through
    // as plain text with no reason.
    const json decoded = json::parse(body, nullptr, false);
    if (!decoded.is_discarded()) fields.relayReason = relayErrorReason(decoded);
  }
  // The field stays unset when the header is absent, so callers can tell that from a value they
  // cannot use.
  if (auto values = headerValueIgnoreCase(headers, "retry-after"); !values.empty())
    fields.retryAfterHeader = std::move(values);
  return EncryptedHttpException(std::move(fields));
}

}  // namespace kq
