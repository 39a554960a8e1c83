// Documents of the core's probes, of any shape: an egress traffic object, a kelvora status and a
// ping answer must each read as a value or as nothing, a liveness verdict as a value (also of text
// that is no ping answer), an outbound family as a value or a format error, without crashing or
// leaking, and a ping result must read back from its own map form unchanged. The lane flow
// breaker takes the text as each of its three inputs in turn, over two ticks so that the history
// paths run too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/connection/records/core_ping_result.h"
#include "client/connection/kelvora_report.h"
#include "client/connection/lane_swap.h"
#include "client/connection/liveness_probe_parts.h"
#include "client/connection/tun_bypass.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/lanes/lane_flow_breaker.h"
#include "client/lanes/liveness_outcomes.h"
#include "client/lanes/outbound_family.h"

namespace {

void evaluateLaneTelemetry(std::string_view text) {
  using namespace std::chrono_literals;
  constexpr std::string_view dedicated =
      R"({"schema_version":1,"outbound_tag":"proxy","scope_id":"1","upload_bytes":0,"download_bytes":0})";
  constexpr std::string_view public_ =
      R"({"schema_version":1,"outbound_tag":"p2","scope_id":"1","upload_bytes":0,"download_bytes":0})";
  constexpr std::string_view flows = R"({"flows":[]})";
  const auto now = std::chrono::system_clock::time_point{} + 1'800'000'000'000ms;
  kq::LaneFlowBreaker breaker;
  const kq::LaneFlowBreaker::LaneContext context{{false, false}, true};
  for (auto at : {now, now + 5s}) {
    (void)breaker.evaluate(text, at, public_, text, context);
    (void)breaker.evaluate(dedicated, at, text, flows, context);
    (void)breaker.evaluate(dedicated, at, public_, text, context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto ping = kq::CorePingResult::parse(text)) {
    if (kq::CorePingResult::parse(ping->toJson()) != ping) std::abort();
  }
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!document.is_discarded()) {
    const auto snapshot = kq::EgressScopeSnapshot::parse(document, "s");
    (void)kq::breakerLabel(snapshot);
    (void)kq::breakerEvidence(snapshot, snapshot, std::nullopt);
    (void)kq::trafficVeto(0, snapshot, snapshot);
    const auto samples = kq::kelvoraSamples(kq::kelvoraArms(document));
    // What is sent must encode.
    (void)samples.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    try {
      const auto family = kq::OutboundFamilySummary::parse(document);
      (void)family.hasUdpProxyOutbound();
    } catch (const kq::FormatException&) {
    }
    // The verdict as the core hands it: already a value, or its text (below).
    (void)kq::parseLivenessResult(document);
  }
  (void)kq::parseLivenessResult(nlohmann::ordered_json(std::string(text)));
  (void)kq::laneSwapRejectReason(text);
  (void)kq::isAddressOrCidr(text);
  (void)kq::dnsServerAddress(text);
  evaluateLaneTelemetry(text);
  return 0;
}
