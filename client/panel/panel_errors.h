#pragma once
// How a failed panel answer becomes an EncryptedHttpException: the top-level code table, the failed
// inner answer and the non-200 answer, with the readers of reason words, operation receipts and
// retry hints. The readers never throw: a value of the wrong shape gives none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/http_header_lines.h"

namespace kq {

// Answer headers as the HTTP client hands them over: every line, in order.
using AnswerHeaders = HttpHeaderLines;

inline constexpr std::size_t kMaxKeptErrorBody = 65536;

std::optional<std::string> knownReason(const nlohmann::ordered_json& value);
std::optional<std::string> relayErrorReason(const nlohmann::ordered_json& body);
std::optional<std::string> innerErrorReason(const nlohmann::ordered_json& inner);
std::optional<OperationReceipt> operationReceiptOf(const nlohmann::ordered_json& value);
// Exactly one value of 1 to 9 digits; 0 counts as 1, more than 300 as 300.
std::optional<int> parseRetryAfter(const std::vector<std::string>& values);
std::optional<int> retryAfterForCode(int code, const AnswerHeaders& headers, int status);

// A non-zero top-level "code" of a 200 answer; raises DeviceLimitException for 3001 and
// DeviceKickedException for 3002, an EncryptedHttpException otherwise.
[[noreturn]] void raiseForCode(int code, const nlohmann::ordered_json& answer);
// A decrypted inner answer whose "c" is not 0 (absent counts as -1).
EncryptedHttpException innerAnswerFailure(const nlohmann::ordered_json& inner, const AnswerHeaders& headers, int status);
// An answer with another status than 200.
EncryptedHttpException httpAnswerFailure(int status, const std::string& body, const AnswerHeaders& headers);

}  // namespace kq
