#pragma once
// Request ids, trace ids and operation tags, and the side tables that attach a trace id and a
// request id to a failure object (any type can carry them without a field of its own).
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/foundation_enums.h"

namespace kq {

struct RequestIdRecord {
  std::string rid;  // 16 lower-case hex digits
  RidOrigin origin = RidOrigin::local;
  // {"op_id": first 10 characters, "rid", "rid_origin": "sent" | "local"}
  nlohmann::ordered_json fields() const;
  bool operator==(const RequestIdRecord&) const = default;
};

// Whether the text is exactly `n` lower-case hex digits (the shape of op ids, request ids, digests).
bool isLowerHex(std::string_view s, std::size_t n);
// 10 random lower-case hex digits.
std::string newOperationId();
// The operation id followed by 6 random hex digits; ArgumentError "not 10 lower-case hex digits".
std::string composeRequestId(std::string_view opId);
// A random version-4 UUID, canonical lower-case form.
std::string newTraceId();
// The prefix lower-cased, runs of other characters than a-z, 0-9, "_" and "-" made "-", edge dashes
// trimmed, cut to 48, then "-" and a UUID; the bare UUID when nothing remains.
std::string makeOperationTag(std::string_view prefix);
// "abcde-01234-56789f"; ArgumentError "not 16 lower-case hex digits" for anything else.
std::string formatRid(std::string_view rid);

// Replaces an earlier trace id of the failure. Never fails.
void attachTraceIdToError(const std::exception_ptr& failure, std::string traceId) noexcept;
// Keeps the first (innermost) record attached. Never fails.
void attachRequestIdToError(const std::exception_ptr& failure, RequestIdRecord record) noexcept;
std::optional<std::string> attachedTraceId(const std::exception_ptr& failure);
std::optional<RequestIdRecord> attachedRequestId(const std::exception_ptr& failure);

}  // namespace kq
