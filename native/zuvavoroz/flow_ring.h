#pragma once
// The core's record of proxied connections ("flows"), fed by the engine's log lines: a flow opens
// when the engine routes it and closes when the engine reports its end; the flows still open when
// the session ends close with it (reason "session_ended", no duration: when they really ended is
// not known). Closed flows wait in a bounded ring as close summaries until the client says they
// were uploaded; the lane monitors read the newest of them, uploaded or not. Thread-safe: the
// engine's output reader feeds it while the client queries it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "native/zuvavoroz/flow_log.h"

namespace zuv {

class FlowRing {
 public:
  static constexpr size_t kClosedCapacity = 4096;
  static constexpr size_t kOpenCapacity = 4096;
  static constexpr size_t kMaxAcknowledged = 500;

  static FlowRing& instance();

  // A new engine session: flows from now on carry its connection session id (none when empty).
  void beginSession(std::string connectionSessionId);
  // The session's engine stopped: its open flows close at `nowMs`.
  void endSession(std::int64_t nowMs);
  // One engine output line, seen at `nowMs` (Unix milliseconds). Flows to `ignoredOutbound` (the
  // core's own API) are not flows of the user's; a flow of the default route (whose line names no
  // outbound) is the `defaultOutbound`'s, the engine's first outbound.
  void onEngineLine(std::string_view line, std::int64_t nowMs, std::string_view ignoredOutbound,
                    std::string_view defaultOutbound = {});

  // {"flows": the newest `limit` close summaries, oldest first}.
  nlohmann::ordered_json recent(size_t limit) const;
  // {"flows": the oldest `limit` summaries not yet acknowledged, "dropped": summaries (and open
  // flows) the bounds pushed out before their upload, "pending": all not yet acknowledged}.
  nlohmann::ordered_json pending(size_t limit) const;
  // [{"flow_id", "record_revision"}, ...] of 1 to 500 entries: the number of summaries newly
  // acknowledged; -1 (nothing changed, `error` says why) for anything else.
  int acknowledge(std::string_view listJson, std::string& error);
  // Test builds: a JSON array of 1 to 4096 close summaries, each with a text "flow_id" and an
  // integer "record_revision", joins the ring as closed flows would (same bounds, same drops). The
  // number added; -1 (nothing changed, `error` says why) for anything else.
  int push(std::string_view summariesJson, std::string& error);

 private:
  struct Open {
    std::string flowId;
    std::int64_t startMs = 0;
    std::string outboundTag, network, targetHost;
  };
  struct Closed {
    nlohmann::ordered_json summary;
    std::string flowId;
    bool acknowledged = false;
  };

  void closeLocked(std::uint32_t connection, std::int64_t nowMs, const std::string& reason, bool measured);
  void appendClosedLocked(nlohmann::ordered_json summary, std::string flowId);
  std::string newFlowId();

  mutable std::mutex mutex_;
  std::string sessionId_;
  std::map<std::uint32_t, Open> open_;
  std::deque<Closed> closed_;
  std::uint64_t dropped_ = 0;
  size_t pending_ = 0;
  std::uint64_t salt_ = 0;
  std::uint64_t sequence_ = 0;
};

}  // namespace zuv
