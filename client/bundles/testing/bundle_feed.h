#pragma once
// The panel's bundle feed as the fetcher reads it, in process: envelopes published per kind, each
// publish or withdrawal moving that kind to the next feed sequence. An answer names the requested
// kinds changed since their cursors and carries every live envelope of each (a snapshot: named and
// empty means withdrawn), and the kill-switch verdict when one is set. While `down`, every fetch
// fails. Every request's parameters are kept.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/bundles/bundle_fetcher.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq::test {

class BundleFeed {
 public:
  // Stamps the next sequence on the envelope and replaces any live one with its bundle id.
  void publish(nlohmann::ordered_json envelope) {
    const std::string kind = envelope.at("payload_kind").get<std::string>();
    envelope["sequence"] = ++sequence_;
    std::erase_if(live_, [&](const nlohmann::ordered_json& e) { return e["bundle_id"] == envelope["bundle_id"]; });
    live_.push_back(std::move(envelope));
    changedAt_[kind] = sequence_;
  }
  void withdraw(const std::string& kind) {
    std::erase_if(live_, [&](const nlohmann::ordered_json& e) { return e["payload_kind"] == kind; });
    changedAt_[kind] = ++sequence_;
  }
  // The panel's authoritative word on the switches of these scopes.
  void setVerdict(bool engaged) {
    verdict_ = {{"authoritative", true}, {"engaged", engaged}, {"evaluated_scopes", {"global", "airport", "user"}}};
  }
  void clearVerdict() { verdict_.reset(); }

  nlohmann::ordered_json answer(const nlohmann::ordered_json& params) {
    requests.push_back(params);
    if (down) throw StateError("panel unreachable");
    nlohmann::ordered_json data{{"envelopes", nlohmann::ordered_json::array()},
                                {"next_since_sequence", nlohmann::ordered_json::object()}};
    for (const auto& kindValue : params.value("payload_kinds", nlohmann::ordered_json::array())) {
      const std::string kind = kindValue.get<std::string>();
      const std::int64_t cursor = params.contains("since_sequence") ? params["since_sequence"].value(kind, 0) : 0;
      auto changed = changedAt_.find(kind);
      if (changed == changedAt_.end() || changed->second <= cursor) continue;
      data["next_since_sequence"][kind] = changed->second;
      for (const auto& envelope : live_)
        if (envelope["payload_kind"] == kind) data["envelopes"].push_back(envelope);
    }
    if (verdict_) data["kill_switch_state"] = *verdict_;
    return data;
  }

  BundleFetchApi api() {
    return BundleFetchApi{[this](std::string, nlohmann::ordered_json params) -> QCoro::Task<nlohmann::ordered_json> {
      co_return answer(params);
    }};
  }

  bool down = false;
  std::vector<nlohmann::ordered_json> requests;

 private:
  std::vector<nlohmann::ordered_json> live_;
  std::map<std::string, std::int64_t> changedAt_;
  std::optional<nlohmann::ordered_json> verdict_;
  std::int64_t sequence_ = 0;
};

}  // namespace kq::test
