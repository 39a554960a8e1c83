/*
 * Turns one node's loosely typed settings into the JSON pieces of an outbound's stream settings.
 * NodeSettingsReader does the reading, and the free functions write the results into the `ss`
 * object the caller passes in. Transport, security and socket options go under separate keys, so
 * their order does not matter. The REALITY and TLS functions both set "sc", though, so a caller
 * uses one or the other. Reads through text() and integer() throw on a value of the wrong kind,
 * while raw() hands the value over unchecked.
 */
#include "client/routing/stream_settings.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void throwKind(const ServerNode& node, std::string_view key, const char* wanted, const Json& value) {
  // The message gives the kind of the value, not the value itself, so a setting's content does not
  // end up in error texts.
  throw SettingTypeError("settings \"" + std::string(key) + "\" of node \"" + node.name() + "\" must be " + wanted +
                         ", got " + value.type_name());
}

}  // namespace

// Both members are references, so the reader must not outlive the node.
NodeSettingsReader::NodeSettingsReader(const ServerNode& node) : node_(node), settings_(node.settings()) {}

const Json& NodeSettingsReader::raw(std::string_view key) const { return valueAt(settings_, key); }

std::optional<std::string> NodeSettingsReader::text(std::string_view key) const {
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throwKind(node_, key, "a text", v);
  return v.get<std::string>();
}

std::optional<std::string> NodeSettingsReader::nonEmptyText(std::string_view key) const {
  auto t = text(key);
  // Only a zero-length text becomes none; there is no trimming, so a text of spaces is returned as
  // it is.
  if (t && t->empty()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> NodeSettingsReader::integer(std::string_view key) const {
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  // Floats are refused even when whole: 443.0 throws, and so does the text "443".
  if (!v.is_number_integer()) throwKind(node_, key, "an integer", v);
  // The JSON library also counts unsigned values as integers. Without this check
  // 9223372036854775808, one above INT64_MAX, would come out of the signed read below as a
  // negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throwKind(node_, key, "an integer", v);
  return v.get<std::int64_t>();
}

bool NodeSettingsReader::flag(std::string_view key) const { return isFlagSet(settings_, key); }

bool NodeSettingsReader::insecure() const { return flag("skip-cert-verify") || flag("allowInsecure"); }

std::optional<Json> NodeSettingsReader::sockopt() const { return CoreOutboundBuilder::sockopt(settings_); }

std::string networkOrTcp(const ServerNode& node) { return node.network().value_or("tcp"); }

void addTransportBlock(Json& ss, std::string_view network, TransportFlavor flavor, const NodeSettingsReader& r) {
  // All five options are read before the network is looked at, so a headerType of the wrong kind
  // throws even for a "ws" node, and it does so before `ss` is changed.
  const auto host = r.text("host");
  const auto path = r.text("path");
  const auto serviceName = r.text("serviceName");
  const auto mode = r.text("mode");
  const auto headerType = r.text("headerType");
  auto nonEmpty = [](const std::optional<std::string>& v) { return v && !v->empty(); };

  if (network == "ws") {
    Json ws = Json::object();
    ws["pa"] = nonEmpty(path) ? *path : "/";
    if (nonEmpty(host)) ws["host"] = *host;
    ss["ws"] = std::move(ws);
  } else if (network == "grpc") {
    Json gr = Json::object();
    if (nonEmpty(serviceName)) gr["svn"] = *serviceName;
    // An explicit false is written too; "mm" is left out only when the option is absent or null.
    if (!r.raw("multiMode").is_null()) gr["mm"] = r.flag("multiMode");
    ss["gr"] = std::move(gr);
  } else if (network == "h2") {
    Json ht = Json::object();
    if (nonEmpty(path)) ht["pa"] = *path;
    // Here the host text becomes a list, while "ws" and "xhttp" keep it as one text. No default
    // path is filled in either, unlike in those two.
    if (nonEmpty(host)) ht["host"] = splitTrimmedCommaList(*host);
    ss["ht"] = std::move(ht);
  } else if (network == "xhttp" || network == "splithttp") {
    Json x = Json::object();
    x["path"] = nonEmpty(path) ? *path : "/";
    if (nonEmpty(host)) x["host"] = *host;
    // Read through raw(), so headers that are not a string-keyed map are skipped instead of
    // raising SettingTypeError.
    if (const Json* headers = asStringKeyedMap(r.raw("headers")); headers != nullptr && !headers->empty())
      x["headers"] = *headers;
    if (nonEmpty(mode)) x["mode"] = *mode;
    ss["xhttpSettings"] = std::move(x);
  } else if (network == "tcp" && flavor == TransportFlavor::vless) {
    Json hdr = Json::object();
    // An absent headerType compares unequal to "http", so it ends in "none" together with every
    // other value. A vless node over tcp therefore gets a "tc" block in each case.
    if (headerType == "http") {
      Json rq = Json::object();
      if (nonEmpty(host)) rq["hd"] = {{"h", splitTrimmedCommaList(*host)}};
      if (nonEmpty(path)) rq["pa"] = splitTrimmedCommaList(*path);
      hdr = {{"tp", "http"}, {"rq", std::move(rq)}};
    } else {
      hdr = {{"tp", "none"}};
    }
    ss["tc"] = {{"hdr", std::move(hdr)}};
  } else if (network == "tcp" && flavor == TransportFlavor::trojan && headerType) {
    // Trojan passes headerType on unchanged and ignores host and path. Without a headerType, for
    // vmess over tcp, or for a network not named above, `ss` stays as it was.
    ss["tc"] = {{"hdr", {{"tp", *headerType}}}};
  }
}

std::optional<Json> CoreOutboundBuilder::tlsBlock(const TlsInputs& in) {
  Json ts = Json::object();
  if (in.sn) ts["sn"] = *in.sn;
  // Written only when true, whereas the REALITY block writes the flag in both states.
  if (in.ais) ts["ais"] = true;
  if (in.al) ts["al"] = *in.al;
  if (in.fp) ts["fp"] = *in.fp;
  if (in.handshakeRace) ts["handshakeRace"] = *in.handshakeRace;
  if (ts.empty()) return std::nullopt;
  return ts;
}

void requireRealityPublicKey(const Json& pbk, std::string_view label, const std::string& nodeName) {
  // A key that is absent, not a text or only blanks counts as missing.
  if (pbk.is_string() && !trimBlank(pbk.get_ref<const std::string&>()).empty()) return;
  throw FormatException("reality outbound: pbk missing for " + std::string(label) + " node \"" + nodeName +
                        "\" - REALITY requires a non-empty public key");
}

void addRealitySecurity(Json& ss, const NodeSettingsReader& r, std::string_view label,
                        const std::optional<std::string>& serverName, const std::optional<std::vector<std::string>>& alpn) {
  const Json& pbk = r.raw("pbk");
  // Checked before the first write, so a node without a key throws with `ss` unchanged.
  requireRealityPublicKey(pbk, label, r.node().name());
  ss["sc"] = "reality";
  Json rs = Json::object();
  if (serverName && !serverName->empty()) rs["sn"] = *serverName;
  if (auto fp = r.text("fp")) rs["fp"] = *fp;
  rs["pk"] = pbk;
  // "sid" and "spx" are copied with whatever kind they have; only null leaves them out.
  if (const Json& sid = r.raw("sid"); !sid.is_null()) rs["si"] = sid;
  if (const Json& spx = r.raw("spx"); !spx.is_null()) rs["sx"] = spx;
  if (auto hr = CoreOutboundBuilder::handshakeRace(r.settings())) rs["handshakeRace"] = *hr;
  rs["ais"] = r.insecure();
  rs["sh"] = false;
  if (alpn) rs["al"] = *alpn;
  ss["rs"] = std::move(rs);
}

void addTlsSecurity(Json& ss, const TlsInputs& inputs) {
  ss["sc"] = "tls";
  // With no inputs set, tlsBlock returns none and "sc" stands alone without a "ts".
  if (auto ts = CoreOutboundBuilder::tlsBlock(inputs)) ss["ts"] = std::move(*ts);
}

TlsInputs standardTlsInputs(const NodeSettingsReader& r, bool withAis) {
  TlsInputs in;
  in.sn = r.text("sni");
  in.ais = withAis && r.insecure();
  in.al = parseAlpnList(r.raw("alpn"));
  in.fp = r.text("fp");
  in.handshakeRace = CoreOutboundBuilder::handshakeRace(r.settings());
  return in;
}

void addSockopt(Json& ss, const NodeSettingsReader& r) {
  if (auto so = r.sockopt()) ss["so"] = std::move(*so);
}

}  // namespace kq
