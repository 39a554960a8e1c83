#pragma once
// What the engine's own log says about each proxied connection. The engine numbers every
// connection it accepts and names that number in each line about it: the routing decision names
// the outbound and the destination, and a connection that ends in an error says so with the error
// chain. A connection that ends cleanly leaves no line, and no line carries byte counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv {

// The parts of one engine log line: "<date> <time> [<Severity>] [<connection>] <caller>: <message>".
struct EngineLogLine {
  std::string_view severity;  // "Debug", "Info", "Warning" or "Error"
  std::uint32_t connection = 0;  // 0 when the line names no connection
  std::string_view caller;    // as "app/dispatcher"
  std::string_view message;
};
std::optional<EngineLogLine> splitEngineLogLine(std::string_view line);

// 0 for "debug" up to 3 for "error", 4 for "none" (and anything else): a line is shown at a
// configured level when its severity's rank is at least the level's.
int logLevelRank(std::string_view level);

struct FlowLogEvent {
  enum class Kind { routed, ended };
  Kind kind = Kind::routed;
  std::uint32_t connection = 0;
  // routed: the outbound's installed tag (empty for the default route, which the line does not
  // name), the network ("tcp"/"udp") and the destination host.
  std::string outboundTag;
  std::string network;
  std::string targetHost;
  std::string closeReason;  // ended: see closeReasonOf
};

// The flow event of one engine line, or none when the line is about something else.
std::optional<FlowLogEvent> parseFlowLogLine(std::string_view line);

// The close reason of an error chain: "outbound_connect_refused", "outbound_connect_timeout",
// "outbound_connect_failed", "tls_handshake_failed", "protocol_handshake_failed", "closed" for a
// peer that simply went away, else "error".
std::string closeReasonOf(std::string_view chain);

}  // namespace zuv
