/*
 * Plain value records about the native core: why it failed to load, and which capabilities it
 * declares. Each can print itself as one line of text. The three capability records also compare
 * and hash by their fields, and the specialisations at the end let them serve as keys in unordered
 * containers.
 */
#pragma once
// Failure and capability records built by the native core binding.
#include <optional>
#include <string>

#include "client/foundation/enums/core_enums.h"
#include "client/foundation/records/value_hash.h"

namespace kq {

// Why the native core library could not be loaded. Logged, not thrown.
struct NativeCoreLoadFailure {
  NativeCoreLoadStage stage = NativeCoreLoadStage::libraryMissing;
  std::optional<std::string> detail;

  // "NativeCoreLoadFailure(<stage wire>[:<detail>])"
  std::string toString() const {
    return "NativeCoreLoadFailure(" + std::string(enumWire(stage)) + (detail ? ":" + *detail : "") + ")";
  }
};

// What the core's "lane_rule_set" capability section declares.
struct LaneRuleSetCapability {
  int engineVersion = 1;
  int statusSchemaVersion = 1;
  bool memoryRelief = false;
  std::optional<std::string> coreVersion;

  std::string toString() const {
    // coreVersion is not printed although it takes part in equality and hashing, so two unequal
    // records can show the same text.
    return "LaneRuleSetCapability(engine=" + std::to_string(engineVersion) +
           ", status=" + std::to_string(statusSchemaVersion) + ", relief=" + (memoryRelief ? "true" : "false") + ")";
  }
  bool operator==(const LaneRuleSetCapability&) const = default;
  // A new field joins the defaulted comparison by itself but has to be added to this list by hand.
  // Without it equal records still hash alike, but records differing only in that field collide.
  std::size_t hashCode() const { return hashFields(engineVersion, statusSchemaVersion, memoryRelief, coreVersion); }
};

struct LaneIpRuleSetCapability {
  int version = 0;
  int max = 0;

  std::string toString() const {
    return "LaneIpRuleSetCapability(version=" + std::to_string(version) + ", max=" + std::to_string(max) + ")";
  }
  bool operator==(const LaneIpRuleSetCapability&) const = default;
  std::size_t hashCode() const { return hashFields(version, max); }
};

struct LaneSplitCapability {
  int abi = 0;
  std::string installedProxyTag;

  std::string toString() const {
    // The schema number is fixed text; the record has no field for it.
    return "LaneSplitCapability(schema=1, abi=" + std::to_string(abi) + ", installedProxyTag=" + installedProxyTag + ")";
  }
  bool operator==(const LaneSplitCapability&) const = default;
  std::size_t hashCode() const { return hashFields(abi, installedProxyTag); }
};

}  // namespace kq

// These stand outside kq because a specialisation of std::hash cannot be declared inside an
// unrelated namespace.
KQ_VALUE_HASH(kq::LaneRuleSetCapability);
KQ_VALUE_HASH(kq::LaneIpRuleSetCapability);
KQ_VALUE_HASH(kq::LaneSplitCapability);
