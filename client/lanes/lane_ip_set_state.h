#pragma once
// The lane IP set service's record of one data scope, kept as "ref.json": which IP set the lanes
// document asks for, which one the core confirmed, and when the panel last confirmed the document.
// Descriptors in the record carry no path: the download path follows from the gzip digest.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/lanes/lane_descriptors.h"

namespace kq {

inline constexpr std::size_t kLaneIpSetStateMaxBytes = 16384;

struct LaneIpSetApplied {
  std::optional<LaneIpSetDescriptor> descriptor;  // none: the core confirmed an empty inline set
  std::int64_t readyAt = 0;
  bool operator==(const LaneIpSetApplied&) const = default;
};

// A field left unset keeps its value; set to none, it is cleared.
struct LaneIpSetStatePatch {
  std::optional<std::optional<LaneIpSetDescriptor>> desired = std::nullopt;
  std::optional<std::optional<std::int64_t>> withdrawnAt = std::nullopt;
  std::optional<std::optional<LaneIpSetApplied>> applied = std::nullopt;
  std::optional<std::optional<std::string>> version = std::nullopt;
  std::optional<std::int64_t> confirmedAt = std::nullopt;
};

struct LaneIpSetState {
  std::optional<LaneIpSetDescriptor> desired;
  std::optional<std::int64_t> withdrawnAt;  // only without a desired set
  std::optional<LaneIpSetApplied> applied;
  std::optional<std::string> version;
  std::int64_t confirmedAt = 0;

  // LaneStateInvalid for any violated rule.
  static LaneIpSetState fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;
  // The canonical text: what is written, and what equality compares.
  std::string toJsonText() const;
  LaneIpSetState copyWith(const LaneIpSetStatePatch& patch) const;
  bool operator==(const LaneIpSetState& other) const { return toJsonText() == other.toJsonText(); }
};

// The descriptor as the record keeps it (no path).
LaneIpSetDescriptor laneIpSetStateDescriptor(LaneIpSetDescriptor descriptor);

}  // namespace kq
