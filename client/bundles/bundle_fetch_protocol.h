#pragma once
// The panel exchange of the bundle fetcher ("user.bundle_runtime_fetch"): the request parameters
// built from the cursors and the core's bundle runtime capability, and the lenient readers of the
// answer. Reading never fails: a malformed key falls back to its empty value.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/bundles/bundle_envelope.h"
#include "client/bundles/bundle_records.h"

namespace kq {

inline constexpr const char* kBundleFetchAction = "user.bundle_runtime_fetch";

using KindCursors = std::map<std::string, std::int64_t>;

// The panel's authoritative verdict on the account's kill switch for the listed scopes.
struct KillSwitchState {
  bool engaged = false;
  std::set<std::string> evaluatedScopes;  // never empty

  static std::optional<KillSwitchState> parse(const nlohmann::ordered_json& value);
  bool operator==(const KillSwitchState&) const = default;
};

struct BundleFetchResponse {
  std::vector<BundleEnvelope> envelopes;
  std::int64_t nextSinceSeq = 0;
  KindCursors nextSinceSequence;
  std::set<std::string> skippedKinds;
  std::optional<KillSwitchState> killSwitchState;

  static BundleFetchResponse read(const nlohmann::ordered_json& data, std::int64_t requestSinceSeq);
};

std::optional<std::string> normalizeKernelVersion(const nlohmann::ordered_json& value);
std::optional<std::string> normalizeBuildChannel(const nlohmann::ordered_json& value);
KindCursors parseKindCursors(const nlohmann::ordered_json& value);
std::set<std::string> parseSkippedKinds(const nlohmann::ordered_json& value);

// The "bundle_runtime" object sent to the panel, from the core's capability object; none when the
// version or every kind range is unusable. `coreVersion` is asked only when the capability has
// no "kernel_version".
std::optional<nlohmann::ordered_json> bundleRuntimeDescriptor(const nlohmann::ordered_json& capability,
                                                              const std::function<std::string()>& coreVersion);
// The channel of the build setting `buildSetting`, else the capability's, else none.
std::optional<std::string> bundleBuildChannel(std::string_view buildSetting,
                                              const std::optional<nlohmann::ordered_json>& capability);

// The switch that owns the core's kill-switch state, from the last error of a refused clear
// ("remote_kill_switch_owner:" and a JSON record); none for any other text.
std::optional<KillSwitchRef> ownerRecordFromLastError(const std::optional<std::string>& lastClearError);

nlohmann::ordered_json buildFetchRequest(const std::optional<std::string>& buildChannel,
                                         const std::optional<nlohmann::ordered_json>& descriptor,
                                         const std::vector<std::string>& kinds, std::int64_t sinceSeq,
                                         const KindCursors& requestCursors);

}  // namespace kq
