/*
 * Reads engine log lines one at a time and keeps nothing between calls. parseFlowLogLine has
 * splitEngineLogLine cut a line into views and then goes by the caller: a dispatcher line becomes
 * a routed event, while a failed outbound or an ended inbound becomes an ended event whose reason
 * closeReasonOf picks from the error text. A line that does not fit gives an empty optional, not
 * an error. The views point into the text passed in, which must outlive them; a FlowLogEvent owns
 * its strings.
 */
#include "native/zuvavoroz/flow_log.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zuv {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text between `before` and the next "]" after it, e.g. the tag of "detour [proxy]".
std::optional<std::string_view> bracketAfter(std::string_view text, std::string_view before) {
  size_t at = text.find(before);
  if (at == std::string_view::npos) return std::nullopt;
  at += before.size();
  size_t end = text.find(']', at);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(at, end - at);
}

// "tcp:host:port" (the host of IPv6 addresses in brackets) into its network and host.
bool splitDestination(std::string_view destination, FlowLogEvent& into) {
  // The first colon ends the network and the last one starts the port, so the colons of an IPv6
  // host stay in between: "tcp:[::1]:443" is cut at 3 and 9, and "[::1]" becomes "::1". With a
  // single colon there is no port and the text is refused.
  size_t colon = destination.find(':');
  size_t port = destination.rfind(':');
  if (colon == std::string_view::npos || port == colon) return false;
  std::string_view network = destination.substr(0, colon);
  if (network != "tcp" && network != "udp") return false;
  std::string_view host = destination.substr(colon + 1, port - colon - 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  into.network = std::string(network);
  into.targetHost = std::string(host);
  return true;
}

std::optional<FlowLogEvent> routedEvent(const EngineLogLine& line) {
  FlowLogEvent event;
  std::optional<std::string_view> destination;
  if (auto tag = bracketAfter(line.message, "detour [")) {
    event.outboundTag = std::string(*tag);
    // The destination closes the line; an IPv6 host has brackets of its own inside it.
    size_t at = line.message.find("] for [");
    size_t end = line.message.rfind(']');
    // 7 is the length of "] for [". Requiring `end` to lie beyond it refuses an empty destination,
    // and a line whose last "]" is the tag's own.
    if (at != std::string_view::npos && end > at + 7) destination = line.message.substr(at + 7, end - at - 7);
  } else if (startsWith(line.message, "default route for ")) {
    destination = line.message.substr(std::string_view("default route for ").size());
  }
  if (!destination || !splitDestination(*destination, event)) return std::nullopt;
  event.connection = line.connection;
  return event;
}

}  // namespace

std::optional<EngineLogLine> splitEngineLogLine(std::string_view line) {
  size_t open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find("] ", open);
  if (close == std::string_view::npos) return std::nullopt;
  EngineLogLine out;
  out.severity = line.substr(open + 1, close - open - 1);
  static constexpr std::array<std::string_view, 4> kSeverities = {"Debug", "Info", "Warning", "Error"};
  if (std::find(kSeverities.begin(), kSeverities.end(), out.severity) == kSeverities.end()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  if (startsWith(rest, "[")) {
    size_t end = rest.find("] ");
    // `end` is the index of the closing bracket, so 2 to 11 means one to ten digits. Ten digits
    // cannot overflow the 64-bit sum; the check after the loop then refuses what exceeds 32 bits.
    if (end == std::string_view::npos || end < 2 || end > 11) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : rest.substr(1, end - 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id > UINT32_MAX) return std::nullopt;
    out.connection = static_cast<std::uint32_t>(id);
    rest = rest.substr(end + 2);
  }
  // Only the first ": " separates; those further on, common in error chains, stay in the message.
  size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  out.caller = rest.substr(0, colon);
  out.message = rest.substr(colon + 2);
  return out;
}

int logLevelRank(std::string_view level) {
  static constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warning", "error"};
  for (size_t i = 0; i < kLevels.size(); ++i) {
    std::string_view name = kLevels[i];
    // The sizes are compared first because std::equal takes its length from `level` and would run
    // past a shorter name. The names are lowercase already, so only `level` is folded: "Warning"
    // gives 2.
    if (level.size() == name.size() &&
        std::equal(level.begin(), level.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return static_cast<int>(i);
    }
  }
  return 4;
}

std::optional<FlowLogEvent> parseFlowLogLine(std::string_view text) {
  std::optional<EngineLogLine> line = splitEngineLogLine(text);
  if (!line || line->connection == 0) return std::nullopt;
  if (line->caller == "app/dispatcher") return routedEvent(*line);
  // The outbound's line, when there is one, comes first and names the failure closest to it (the
  // engine names its caller twice there).
  const bool outboundFailed =
      line->caller == "app/proxyman/outbound" && (contains(line->message, "failed to process outbound traffic") ||
                                                  contains(line->message, "failed to process mux outbound traffic"));
  const bool inboundEnded = line->caller == "app/proxyman/inbound" && startsWith(line->message, "connection ends");
  if (!outboundFailed && !inboundEnded) return std::nullopt;
  FlowLogEvent event;
  event.kind = FlowLogEvent::Kind::ended;
  event.connection = line->connection;
  event.closeReason = closeReasonOf(line->message);
  return event;
}

std::string closeReasonOf(std::string_view chain) {
  std::string lower(chain);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool dialing = contains(lower, "dial") || contains(lower, "failed to find an available destination");
  // The order of these tests matters, as one chain can match several: "dial tcp: connection
  // refused" also contains "dial" and would otherwise end as "outbound_connect_failed".
  if (contains(lower, "connection refused")) return "outbound_connect_refused";
  // A timeout counts as a connect timeout only beside a sign of dialing; a bare "i/o timeout" on
  // an open connection falls through to "error".
  if (dialing && (contains(lower, "i/o timeout") || contains(lower, "timed out") || contains(lower, "deadline exceeded"))) {
    return "outbound_connect_timeout";
  }
  if (dialing || contains(lower, "no route to host") || contains(lower, "network is unreachable")) {
    return "outbound_connect_failed";
  }
  // Has to precede the plain "handshake" test below, which "tls handshake" would match too.
  if (contains(lower, "tls:") || contains(lower, "tls handshake") || contains(lower, "x509:")) return "tls_handshake_failed";
  if (contains(lower, "failed to read header") || contains(lower, "handshake")) return "protocol_handshake_failed";
  // Comes after the header test, so that "failed to read header > EOF" is a protocol failure and
  // not a peer that went away.
  if (contains(lower, "eof") || contains(lower, "context canceled") || contains(lower, "closed pipe") ||
      contains(lower, "use of closed network connection")) {
    return "closed";
  }
  return "error";
}

}  // namespace zuv
