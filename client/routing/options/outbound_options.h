#pragma once
// Option readers of the core outbound builder that the node importers share: socket options,
// handshake race, fragment options and the tovaque option set. They look a value up under every
// key variant the importers and the panel use, so a node keeps the same options whichever way it
// was imported. All are pure and never fail on odd values: unusable values are skipped.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kq {

// CoreOutboundBuilder is a namespace reopened by the builder (outbound_builder.h) so that these
// readers can live below the node parsers, which need them.
namespace CoreOutboundBuilder {

// Socket options {"mark", "tcpFastOpen", "tcpKeepAliveInterval", "tcpNoDelay", "tcpCongestion",
// "interface", "bindAddr", "fragment"} found in the socket-option block, then at the top of the
// settings; none when the input is not a map or no option is found.
std::optional<nlohmann::ordered_json> sockopt(const nlohmann::ordered_json& settings);
// The first integer among "handshakeRace", "handshake_race", "handshake-race", "hr" at the top,
// else inside the REALITY and TLS option blocks; none when there is none.
std::optional<std::int64_t> handshakeRace(const nlohmann::ordered_json& settings);
// {"packets", "length", "interval"} (texts) from a fragment block or the flat fragment keys of a
// map; none when none is found or the input is not a map.
std::optional<nlohmann::ordered_json> fragment(const nlohmann::ordered_json& map);
// The tovaque persona template id (resolveTovaqueTemplateId).
std::optional<std::string> personaTemplateId(const nlohmann::ordered_json& settings);
// The normalised tovaque options (normalizeTovaqueOptions).
nlohmann::ordered_json tovaqueOptions(const nlohmann::ordered_json& settings);

}  // namespace CoreOutboundBuilder

// The first map among "sockopt", "sockOpt", "so", at the top of the settings or inside the stream
// settings block ("streamSettings", "ss", "_tessoran_streamSettings"); nullptr when there is none.
const nlohmann::ordered_json* findSockoptBlock(const nlohmann::ordered_json& settings);
// The tovaque option block: settings "tovaque", else "tovaque" inside the first map of
// "streamSettings" / "ss", else inside "_tessoran_streamSettings"; nullptr when there is none.
const nlohmann::ordered_json* findTovaqueBlock(const nlohmann::ordered_json& settings);
// The template id under its four spellings at the top, in the tovaque block, then in the persona
// pack's "template" object or the pack itself; a non-empty text or none.
std::optional<std::string> resolveTovaqueTemplateId(const nlohmann::ordered_json& settings);
// The tovaque options under their canonical names (possibly an empty object; empty for a non-map).
nlohmann::ordered_json normalizeTovaqueOptions(const nlohmann::ordered_json& settings);
// An independent copy made by encoding the value as JSON and decoding it again, so that what is
// stored is exactly what a JSON round trip keeps (non-finite numbers become null).
nlohmann::ordered_json deepCopyJson(const nlohmann::ordered_json& value);

}  // namespace kq
