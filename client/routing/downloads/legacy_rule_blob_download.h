#pragma once
// The legacy transport's download of a rule blob by the URL the panel names. The session token is
// sent only over https to a host of the built-in API endpoints or the middleware nodes.
#include <cstddef>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/routing/downloads/binary_body_response.h"
#include "client/routing/downloads/rule_blob_api.h"

namespace kq {

// The uri's host, lower-cased, is one of the allow-list's hosts; false for a host-less or malformed uri.
bool isMiddlewareAllowlistedHost(const RuleBlobApi& api, const std::string& uri);

namespace VantelV2Api {

inline constexpr std::size_t kRoutingRulesBodyLimit = 67108864;  // 64 MiB, after decompression

// GET without redirects: RuleBlobNotModified on 304, HttpException outside 2xx or above the limit,
// TimeoutException when the head takes 15 s or the body stalls for 30 s between pieces.
QCoro::Task<BinaryBodyResponse> fetchRoutingRulesBinaryBody(RuleBlobApi& api, std::string url,
                                                            std::optional<std::string> ifNoneMatch);

}  // namespace VantelV2Api
}  // namespace kq
