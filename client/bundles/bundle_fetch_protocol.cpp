/*
 * Turns the panel's loosely typed JSON into typed values and builds the request that asks for it.
 * The readers follow one of two policies: lists and cursor maps drop a bad element and keep the
 * rest, while a kill-switch verdict or an owner record is refused whole when a required part is
 * wrong. On the request side, bundleBuildChannel and bundleRuntimeDescriptor prepare the optional
 * parts, and buildFetchRequest adds those that are present and not empty.
 */
#include "client/bundles/bundle_fetch_protocol.h"

#include <regex>

#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const std::regex& semanticVersion() {
  // Compiled on the first call and shared afterwards. Each of the three numbers is 0 or starts
  // with a nonzero digit, so "02.18.3" does not match.
  static const std::regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  return pattern;
}

constexpr std::string_view kOwnerPrefix = "remote_kill_switch_owner:";

}  // namespace

std::optional<KillSwitchState> KillSwitchState::parse(const json& value) {
  if (!value.is_object() || !isFlagSet(value, "authoritative")) return std::nullopt;
  const json& engaged = valueAt(value, "engaged");
  const json& scopes = valueAt(value, "evaluated_scopes");
  if (!engaged.is_boolean() || !scopes.is_array() || scopes.empty()) return std::nullopt;
  KillSwitchState state{engaged.get<bool>(), {}};
  for (const json& scope : scopes) {
    // One bad scope voids the whole verdict: ["user", 3] gives none, not a verdict for "user"
    // alone.
    if (!scope.is_string()) return std::nullopt;
    state.evaluatedScopes.insert(scope.get<std::string>());
  }
  return state;
}

BundleFetchResponse BundleFetchResponse::read(const json& data, std::int64_t requestSinceSeq) {
  BundleFetchResponse response;
  const json& envelopes = valueAt(data, "envelopes");
  if (envelopes.is_array()) {
    for (const json& envelope : envelopes)
      if (envelope.is_object()) response.envelopes.push_back(envelope);
  }
  // Without a usable cursor the request's own one is kept, so a malformed answer does not send the
  // position back to 0.
  response.nextSinceSeq = readBundleInteger(valueAt(data, "next_since_seq")).value_or(requestSinceSeq);
  response.nextSinceSequence = parseKindCursors(valueAt(data, "next_since_sequence"));
  response.skippedKinds = parseSkippedKinds(valueAt(data, "skipped"));
  response.killSwitchState = KillSwitchState::parse(valueAt(data, "kill_switch_state"));
  return response;
}

std::optional<std::string> normalizeKernelVersion(const json& value) {
  std::optional<std::string> text = toStringOrNull(value);
  if (!text) return std::nullopt;
  std::string version(trimBlank(*text));
  // Just one lower-case "v" goes: "vv2.18.3" becomes "v2.18.3", which the pattern then rejects.
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (!std::regex_match(version, semanticVersion())) return std::nullopt;
  return version;
}

std::optional<std::string> normalizeBuildChannel(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string channel(trimBlank(value.get_ref<const std::string&>()));
  // Lower-cases ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : channel)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* accepted : {"appstore", "testflight", "internal", "direct", "unknown"})
    if (channel == accepted) return channel;
  return std::nullopt;
}

KindCursors parseKindCursors(const json& value) {
  KindCursors cursors;
  if (!value.is_object()) return cursors;
  for (const auto& [kind, cursor] : value.items()) {
    std::optional<std::int64_t> sequence = readBundleInteger(cursor);
    // Zero is a valid cursor. A negative one or an empty kind is left out without affecting its
    // neighbours.
    if (!kind.empty() && sequence && *sequence >= 0) cursors[kind] = *sequence;
  }
  return cursors;
}

std::set<std::string> parseSkippedKinds(const json& value) {
  std::set<std::string> kinds;
  if (!value.is_array()) return kinds;
  for (const json& element : value) {
    if (!element.is_object()) continue;
    const json& kind = valueAt(element, "payload_kind");
    if (kind.is_string()) kinds.insert(kind.get<std::string>());
  }
  return kinds;
}

std::optional<json> bundleRuntimeDescriptor(const json& capability, const std::function<std::string()>& coreVersion) {
  const json& declared = valueAt(capability, "kernel_version");
  // Only a null version falls back to the core's. A declared but malformed one, such as "2.18", is
  // not replaced and ends in no descriptor.
  std::optional<std::string> version = normalizeKernelVersion(declared.is_null() ? json(coreVersion()) : declared);
  if (!version) return std::nullopt;
  const json& kinds = valueAt(capability, "payload_kinds");
  if (!kinds.is_object()) return std::nullopt;
  json ranges = json::object();
  for (const auto& [kind, range] : kinds.items()) {
    if (!range.is_object()) continue;
    // The long key wins unless it is null; then the short one is read. The output carries the long
    // names either way.
    const json& min = firstNonNull(range, {"min_version", "min"});
    const json& max = firstNonNull(range, {"max_version", "max"});
    // A bound such as 2.5 costs this kind its place, not the whole descriptor.
    if (!min.is_number_integer() || !max.is_number_integer()) continue;
    ranges[kind] = json{{"min_version", min}, {"max_version", max}};
  }
  if (ranges.empty()) return std::nullopt;
  json descriptor{{"kernel_version", *version}, {"payload_kinds", std::move(ranges)}};
  // The order of this list fixes the order in the output, because ordered_json keeps insertion
  // order whatever the capability's own order was.
  for (const char* key : {"ir_runtime", "outbound_chain"}) {
    const json& value = valueAt(capability, key);
    if (value.is_object()) descriptor[key] = value;
  }
  return descriptor;
}

std::optional<std::string> bundleBuildChannel(std::string_view buildSetting, const std::optional<json>& capability) {
  // An unrecognised build setting counts as unset, so the capability's channel still gets its
  // turn.
  if (std::optional<std::string> channel = normalizeBuildChannel(json(std::string(buildSetting)))) return channel;
  if (capability) return normalizeBuildChannel(valueAt(*capability, "build_channel"));
  return std::nullopt;
}

json buildFetchRequest(const std::optional<std::string>& buildChannel, const std::optional<json>& descriptor,
                       const std::vector<std::string>& kinds, std::int64_t sinceSeq, const KindCursors& requestCursors) {
  // These two keys are sent even when the kind list is empty; the rest are added only when they
  // hold something.
  json request{{"since_seq", sinceSeq}, {"payload_kinds", kinds}};
  if (!requestCursors.empty()) {
    json cursors = json::object();
    for (const auto& [kind, cursor] : requestCursors) cursors[kind] = cursor;
    request["since_sequence"] = std::move(cursors);
  }
  if (buildChannel && !buildChannel->empty()) request["build_channel"] = *buildChannel;
  if (descriptor && !descriptor->empty()) request["bundle_runtime"] = *descriptor;
  return request;
}

std::optional<KillSwitchRef> ownerRecordFromLastError(const std::optional<std::string>& text) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (!text || text->rfind(kOwnerPrefix, 0) != 0) return std::nullopt;
  json owner;
  try {
    owner = decodeJson(std::string_view(*text).substr(kOwnerPrefix.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json& id = valueAt(owner, "switch_id");
  const json& sequence = valueAt(owner, "sequence");
  const json& scope = valueAt(owner, "scope");
  const json& scopeValue = valueAt(owner, "scope_value");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  // The type test refuses 3.0, which readBundleInteger alone would take as 3. The second test
  // refuses an unsigned value beyond the signed range, so the dereference that follows has a
  // value.
  if (!sequence.is_number_integer() || !readBundleInteger(sequence) || *readBundleInteger(sequence) <= 0) return std::nullopt;
  if (!scope.is_string() || scope.get_ref<const std::string&>().empty()) return std::nullopt;
  // The scope value is the one optional part: a number there is read as absent and the record
  // still stands.
  return KillSwitchRef{id.get<std::string>(), *readBundleInteger(sequence), scope.get<std::string>(),
                       scopeValue.is_string() ? std::optional<std::string>(scopeValue.get<std::string>()) : std::nullopt};
}

}  // namespace kq
