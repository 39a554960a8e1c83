#pragma once
// What the subscription service does with a source text and its content: the size-limited parse on
// a worker (with the UI-thread fallback for small content), the panel's expiry and quota signals,
// and the tests and log form of a subscription source text.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/node_enums.h"
#include "client/nodes/model/server_node.h"
#include "client/nodes/subscription_body.h"

namespace kq {

// Content is counted in UTF-16 units; both limits are inclusive.
inline constexpr std::size_t kSubscriptionWorkerLimitUnits = 20'971'520;   // 20 Mi
inline constexpr std::size_t kSubscriptionFallbackLimitUnits = 2'097'152;  // 2 Mi

// The parse that runs on the worker: the body rules with the node filter, lines to the debug output
// only (nowhere here).
std::vector<ServerNode> parseSubscriptionInWorker(const std::string& content);

// Runs parseSubscriptionInWorker off the UI thread; tests pass their own.
using SubscriptionParseRunner =
    std::function<QCoro::Task<std::vector<ServerNode>>(std::shared_ptr<const std::string> content)>;
SubscriptionParseRunner workerParseRunner();

// SubscriptionService::parseInWorker: refuses content above 20 Mi units, parses on the worker, and
// when the worker fails parses content of at most 2 Mi units on the UI thread. Never fails.
QCoro::Task<std::vector<ServerNode>> parseInWorker(std::string content, SubscriptionLog log = subscriptionAppLog,
                                                   SubscriptionParseRunner runner = workerParseRunner());

// A boolean as itself, a number when not zero, a text when it is "1", "true" or "yes" in any case.
bool isTruthyFlag(const nlohmann::ordered_json& value);
// The expiry or quota signal of the panel's "user.sub" data: its flags, else the placeholder
// nodes in its "raw" content (as written or base64-decoded).
std::optional<SubscriptionAccessReason> detectSubscriptionStatus(const nlohmann::ordered_json& data);

// Text that starts with a share-link scheme, or an http proxy link with user and password.
bool isShareLinkText(std::string_view text);
// Not a URI, a "link" path segment followed by another, or a secret-bearing query name.
bool isSensitiveSubscriptionUrl(std::string_view text);
// A plain https URL without user info that is not sensitive (and no raw or share-link text).
bool isPersistableSubscriptionUrl(std::string_view text);
// The text for log lines: every secret-bearing query value, the user info and the path segment
// after "link" become "***"; share-link text keeps only its scheme; text that is not a URI is
// replaced whole.
std::string redactSubscriptionToken(std::string_view text);

}  // namespace kq
