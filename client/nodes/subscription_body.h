#pragma once
// Subscription bodies: a clash-style document or share links (possibly one base64 block), turned
// into the nodes the client can connect to, in body order. Also the node filter every parse ends
// with. Pure apart from the filter's log line, so it runs on a worker or on the UI thread.
#include <functional>
#include <string_view>
#include <vector>

#include "client/nodes/model/server_node.h"

namespace kq {

// Where the subscription code writes its lines, without the "[Sub] " tag; empty: nowhere.
using SubscriptionLog = std::function<void(std::string_view line)>;
// The UI thread's log: appLog with the "[Sub] " tag.
void subscriptionAppLog(std::string_view line);

// The protocol is one of the twelve supported names, compared exactly.
bool isSupportedProtocol(const ServerNode& node);
// The name carries a traffic, expiry, reset or website notice rather than naming a server.
bool isSubscriptionInfoNode(const ServerNode& node);
// Unsupported protocols are dropped with a log line; information entries silently.
bool shouldDropNode(const ServerNode& node, const SubscriptionLog& log);

// A body that starts with "#" or holds "proxies:" or "port:" is read as a clash-style document
// first; when that gives no node, as share links. Never throws.
std::vector<ServerNode> parseSubscriptionBody(std::string_view body, const SubscriptionLog& log);

}  // namespace kq
