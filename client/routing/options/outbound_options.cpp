/*
 * Reads node options out of loosely shaped JSON settings, where one option can appear under
 * several spellings and at several depths. The lookups yield a reference or pointer into the
 * caller's JSON, or a shared null, so the input must outlive them; the results are new objects. A
 * value is chosen before it is converted: the first non-null candidate is taken and, if it proves
 * unusable, its other spellings at that place are not tried. sockopt and normalizeTovaqueOptions
 * both build on findSockoptBlock and fragment.
 */
#include "client/routing/options/outbound_options.h"

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using Keys = std::initializer_list<std::string_view>;

const Keys kHandshakeRaceKeys{"handshakeRace", "handshake_race", "handshake-race", "hr"};
const Keys kTemplateIdKeys{"templateId", "template-id", "template_id", "tid"};
// Used inside a persona pack and its template, where "tid" is not accepted.
const Keys kTemplateKeysNoTid{"templateId", "template-id", "template_id"};

// The first non-null value of one socket option: block primary, block alias, settings primary,
// settings alias.
const Json& nullJson() {
  // Static, so that the lookups can return a reference to it.
  static const Json kNull;
  return kNull;
}

const Json& sockoptRaw(const Json* block, const Json& settings, std::string_view primary, std::string_view alias) {
  for (const Json* source : {block, &settings}) {
    if (source == nullptr) continue;
    const Json& p = valueAt(*source, primary);
    if (!p.is_null()) return p;
    if (!alias.empty()) {
      const Json& a = valueAt(*source, alias);
      if (!a.is_null()) return a;
    }
  }
  return nullJson();
}

// An empty or unconvertible value leaves no key behind, which lets callers take an empty object to
// mean that nothing was found. Numbers become text: 7 is stored as "7".
void putNonEmptyText(Json& out, const char* key, const Json& raw) {
  if (auto text = toStringOrNull(raw); text && !text->empty()) out[key] = *text;
}

bool isBlankText(const Json& v) { return v.is_string() && trimBlank(v.get_ref<const std::string&>()).empty(); }

// The first present, non-null value of `key` or an alias, searching settings before the block.
const Json& tovaqueLookup(const Json& settings, const Json* block, Keys keys) {
  // The settings win over the block here, the reverse of sockoptRaw.
  const Json& top = firstNonNull(settings, keys);
  if (!top.is_null() || block == nullptr) return top;
  return firstNonNull(*block, keys);
}

// Options marked structured keep their JSON shape and are dropped only when null or blank text;
// the others are stored as non-empty text.
struct TovaqueOption {
  const char* name;
  Keys keys;
  bool structured;
};

// The output has its keys in the order of this table, since ordered_json preserves insertion
// order.
const TovaqueOption kTovaqueOptions[] = {
    {"coverTraffic", {"coverTraffic", "cover_traffic", "cover-traffic"}, false},
    {"domainType", {"domainType", "domain_type", "domain-type"}, false},
    {"recommendedDomainType", {"recommendedDomainType", "recommended_domain_type", "recommended-domain-type"}, false},
    {"siteProfile", {"siteProfile", "site_profile", "site-profile"}, false},
    {"persona", {"persona"}, false},
    {"keyQueryPath", {"keyQueryPath", "key_query_path", "key-query-path"}, false},
    {"coverRoutes", {"coverRoutes", "cover_routes", "cover-routes"}, true},
    {"generatedRuntimePaths", {"generatedRuntimePaths", "generated_runtime_paths", "generated-runtime-paths"}, true},
    {"personaPackId", {"personaPackId", "persona_pack_id", "persona-pack-id"}, false},
    {"personaPack", {"personaPack", "persona_pack", "persona-pack"}, true},
    {"fragment", {"fragment", "fragmentOpt", "fragment_opt"}, true},
    {"race", {"race"}, true},
    {"keyQuery", {"keyQuery", "key_query"}, true},
    {"udpAssociation", {"udpAssociation", "udp_association", "udp-association"}, true},
};

}  // namespace

namespace CoreOutboundBuilder {

std::optional<Json> fragment(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const Json* f = firstMap(map, {"fragment", "fragmentOpt", "fragment_opt"});
  // Falls back field by field: with
  // {"fragment":{"packets":"tlshello","length":null},"fragment_length":7} packets comes from the
  // block and length from the flat key. An empty text in the block is not null, so it hides the
  // flat key and the field is then dropped.
  auto pick = [&](const char* inner, Keys flat) -> const Json& {
    if (f != nullptr) {
      const Json& v = valueAt(*f, inner);
      if (!v.is_null()) return v;
    }
    return firstNonNull(map, flat);
  };
  Json out = Json::object();
  putNonEmptyText(out, "packets", pick("packets", {"fragmentPackets", "fragment_packets", "fragment-packets"}));
  putNonEmptyText(out, "length", pick("length", {"fragmentLength", "fragment_length", "fragment-length"}));
  putNonEmptyText(out, "interval", pick("interval", {"fragmentInterval", "fragment_interval", "fragment-interval"}));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> sockopt(const Json& input) {
  const Json* settings = asStringKeyedMap(input);
  if (settings == nullptr) return std::nullopt;
  const Json* block = findSockoptBlock(*settings);
  Json out = Json::object();
  if (auto v = toIntOrNull(sockoptRaw(block, *settings, "mark", {}))) out["mark"] = *v;
  if (auto v = parseLooseBool(sockoptRaw(block, *settings, "tcpFastOpen", "tcp_fast_open"))) out["tcpFastOpen"] = *v;
  if (auto v = toIntOrNull(sockoptRaw(block, *settings, "tcpKeepAliveInterval", "tcp_keep_alive_interval")))
    out["tcpKeepAliveInterval"] = *v;
  if (auto v = parseLooseBool(sockoptRaw(block, *settings, "tcpNoDelay", "tcp_no_delay"))) out["tcpNoDelay"] = *v;
  putNonEmptyText(out, "tcpCongestion", sockoptRaw(block, *settings, "tcpCongestion", "tcp_congestion"));
  putNonEmptyText(out, "interface", sockoptRaw(block, *settings, "interface", {}));
  putNonEmptyText(out, "bindAddr", sockoptRaw(block, *settings, "bindAddr", "bind_addr"));
  // Taken whole from one level, never merged: if the block yields just an interval, a
  // fragmentPackets beside the block is ignored.
  std::optional<Json> frag = block != nullptr ? fragment(*block) : std::nullopt;
  if (!frag) frag = fragment(*settings);
  if (frag) out["fragment"] = std::move(*frag);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> handshakeRace(const Json& input) {
  const Json* settings = asStringKeyedMap(input);
  if (settings == nullptr) return std::nullopt;
  // A top-level value that can't be read as an integer does not end the search: with
  // "handshakeRace":"fast" and "reality-opts":{"hr":80} the result is 80.
  if (auto r = toIntOrNull(firstNonNull(*settings, kHandshakeRaceKeys))) return r;
  for (auto blockKey : {"realitySettings", "reality-opts", "realityOpts", "tlsSettings", "tls-settings", "tls-opts", "tlsOpts"}) {
    const Json& block = valueAt(*settings, blockKey);
    if (!block.is_object()) continue;
    if (auto r = toIntOrNull(firstNonNull(block, kHandshakeRaceKeys))) return r;
  }
  return std::nullopt;
}

std::optional<std::string> personaTemplateId(const Json& settings) { return resolveTovaqueTemplateId(settings); }

Json tovaqueOptions(const Json& settings) { return normalizeTovaqueOptions(settings); }

}  // namespace CoreOutboundBuilder

const Json* findSockoptBlock(const Json& settings) {
  const Keys kBlockKeys{"sockopt", "sockOpt", "so"};
  if (const Json* top = firstMap(settings, kBlockKeys)) return top;
  // Only the first of these that is a map is searched; if it has no socket block, the later names
  // are not tried.
  if (const Json* stream = firstMap(settings, {"streamSettings", "ss", "_tessoran_streamSettings"}))
    return firstMap(*stream, kBlockKeys);
  return nullptr;
}

const Json* findTovaqueBlock(const Json& settings) {
  if (const Json* top = firstMap(settings, {"tovaque"})) return top;
  if (const Json* stream = firstMap(settings, {"streamSettings", "ss"})) {
    if (const Json* inner = firstMap(*stream, {"tovaque"})) return inner;
  }
  // Also reached when "streamSettings" or "ss" is a map without a tovaque block, unlike in
  // findSockoptBlock.
  return firstMap(valueAt(settings, "_tessoran_streamSettings"), {"tovaque"});
}

std::optional<std::string> resolveTovaqueTemplateId(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto nonEmpty = [](const Json& v) -> std::optional<std::string> {
    auto text = toStringOrNull(v);
    if (text && !text->empty()) return text;
    return std::nullopt;
  };
  // An empty id ends the search at its own level only:
  // {"templateId":"","tid":"hidden","tovaque":{"templateId":"blk"}} skips "hidden" and gives
  // "blk".
  if (auto id = nonEmpty(firstNonNull(settings, kTemplateIdKeys))) return id;
  const Json* block = findTovaqueBlock(settings);
  if (block != nullptr) {
    if (auto id = nonEmpty(firstNonNull(*block, kTemplateIdKeys))) return id;
  }
  const Keys kPackKeys{"personaPack", "persona-pack", "persona_pack"};
  const Json& packInBlock = block != nullptr ? firstNonNull(*block, kPackKeys) : nullJson();
  // A non-null pack in the block replaces the one in the settings even when it is not a map; then
  // there is no id.
  const Json* pack = asStringKeyedMap(packInBlock.is_null() ? firstNonNull(settings, kPackKeys) : packInBlock);
  if (pack == nullptr) return std::nullopt;
  const Json* tpl = asStringKeyedMap(valueAt(*pack, "template"));
  const Json& inTemplate = tpl != nullptr ? firstNonNull(*tpl, kTemplateKeysNoTid) : nullJson();
  // An empty id in the template hides the pack's own id, because only null falls through.
  return nonEmpty(inTemplate.is_null() ? firstNonNull(*pack, kTemplateKeysNoTid) : inTemplate);
}

Json normalizeTovaqueOptions(const Json& settings) {
  Json out = Json::object();
  if (!settings.is_object()) return out;
  const Json* block = findTovaqueBlock(settings);
  for (const auto& option : kTovaqueOptions) {
    const Json& v = tovaqueLookup(settings, block, option.keys);
    if (v.is_null()) continue;
    if (option.structured) {
      if (!isBlankText(v)) out[option.name] = deepCopyJson(v);
    } else {
      putNonEmptyText(out, option.name, v);
    }
  }
  // A fragment option found above wins whole. Otherwise the socket block of the settings is tried,
  // then the one inside the tovaque block; flat keys such as fragmentPackets at the top of the
  // settings are not read here.
  if (!out.contains("fragment")) {
    std::optional<Json> frag;
    if (const Json* so = findSockoptBlock(settings)) frag = CoreOutboundBuilder::fragment(*so);
    if (!frag && block != nullptr) {
      if (const Json* so = findSockoptBlock(*block)) frag = CoreOutboundBuilder::fragment(*so);
    }
    if (frag) out["fragment"] = std::move(*frag);
  }
  if (auto id = resolveTovaqueTemplateId(settings)) out["templateId"] = *id;
  return out;
}

Json deepCopyJson(const Json& value) {
  // Invalid UTF-8 is replaced while encoding, where the default handler would throw.
  return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace kq
