"""The lane artefacts the panel serves: the lane IP set (lip1) and the lane rule set (lrb1) of a
user's lanes document, published over the control API (POST /lane-sets).

A publication {"user_id", "airport_id"?, "ip": {"cidrs": [...]} or null, "rules": {"generation",
"engine_min"?, "engine_bytes"?, "rules": [{"domain", "match_kind", "ports"}]} or null, "fault"?}
builds the blob, keeps its gzip body under the gzip digest, writes its descriptor into the lanes
document ("ip_rule_set", "rule_set"; null withdraws it, an absent member keeps it) and moves the
pool version, and with it the lane-rules header. A lanes document must have been set first.

GET "/api/v3/client/rules/lanes/<gzip sha256>.lip" or ".lrb" answers the gzip body
("application/octet-stream") with "x-lip-sha256" (the raw digest) or "x-rlrb-sha256" (the gzip
digest). Every request carries "Authorization: Bearer <session>", "X-Airport-ID", "X-Device-ID" and
"X-Key-ID" of a live session and key of that device (400 header_missing, 403 airport_inactive,
401 key_invalid, 401 session_invalid); a digest the user was never served is 404. A publication's
"fault" applies to its blobs: "wrong_bytes" (another body under the same digest), "bad_gzip"
(a body that is not gzip, its digest the announced one) or "no_digest_header".

Formats (the panel's and the core's; the client stores both unread):
- lip1: b"LIP1", then big-endian uint32 version (1), v4 count, v6 count; then each range as its
  first and last address (4 + 4 bytes for IPv4, 16 + 16 for IPv6), IPv4 first, ascending, disjoint
  (adjacent and overlapping CIDRs are merged).
- lrb1: UTF-8 lines ending in "\\n": "lrb1", then one line per rule: match kind ("exact", "suffix",
  "regex"), domain and ports ("80,443", empty for any port), separated by tabs."""
import gzip
import hashlib
import ipaddress
import struct

from .checks import is_device_id, is_identity_text
from .query import _key_problem
from .sessions import session_problem
from .wire import Reply, json_reply

PREFIX = "/api/v3/client/rules/lanes/"
FAULTS = ("wrong_bytes", "bad_gzip", "no_digest_header")
MATCH_KINDS = ("exact", "suffix", "regex")
MAX_RANGES = 5120


class LaneSetError(ValueError):
    pass


def lip1(cidrs):
    """The lip1 bytes of a CIDR list."""
    v4, v6 = [], []
    for text in cidrs:
        try:
            network = ipaddress.ip_network(text, strict=False)
        except ValueError as e:
            raise LaneSetError("bad CIDR %r" % text) from e
        (v4 if network.version == 4 else v6).append((int(network.network_address), int(network.broadcast_address)))
    merged = [_merge(v4), _merge(v6)]
    if len(merged[0]) + len(merged[1]) > MAX_RANGES:
        raise LaneSetError("more than %d ranges" % MAX_RANGES)
    out = b"LIP1" + struct.pack(">III", 1, len(merged[0]), len(merged[1]))
    for first, last in merged[0]:
        out += struct.pack(">II", first, last)
    for first, last in merged[1]:
        out += first.to_bytes(16, "big") + last.to_bytes(16, "big")
    return out, len(merged[0]), len(merged[1])


def _merge(ranges):
    out = []
    for first, last in sorted(ranges):
        if out and first <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], last))
        else:
            out.append((first, last))
    return out


def lrb1(rules):
    """The lrb1 bytes of a rule list and its counts by match kind."""
    lines, counts = ["lrb1"], {kind: 0 for kind in MATCH_KINDS}
    for rule in rules:
        kind, domain, ports = rule.get("match_kind"), rule.get("domain"), rule.get("ports", [])
        if kind not in MATCH_KINDS or not isinstance(domain, str) or not domain or any(c in domain for c in "\t\n"):
            raise LaneSetError("bad rule %r" % (rule,))
        if not isinstance(ports, list) or not all(isinstance(p, int) and 0 < p < 65536 for p in ports):
            raise LaneSetError("bad ports %r" % (ports,))
        lines.append("%s\t%s\t%s" % (kind, domain, ",".join(str(p) for p in sorted(set(ports)))))
        counts[kind] += 1
    return ("\n".join(lines) + "\n").encode("utf-8"), counts


class LaneBlobs:
    """The published blobs by gzip digest: {"body", "raw_sha256", "kind", "fault", "owner"}."""

    def __init__(self):
        self.blobs = {}

    def clear(self):
        self.blobs.clear()

    def _keep(self, owner, kind, raw, fault):
        body = gzip.compress(raw, mtime=0)
        digest = hashlib.sha256(body).hexdigest()
        self.blobs[digest] = {"body": body, "raw_sha256": hashlib.sha256(raw).hexdigest(), "kind": kind,
                              "fault": fault, "owner": owner}
        return digest, body

    def publish(self, pool, owner, body):
        fault = body.get("fault")
        if fault is not None and fault not in FAULTS:
            raise LaneSetError("unknown fault %r" % fault)
        if pool.lanes is None:
            raise LaneSetError("no lanes document for this user")
        lanes = dict(pool.lanes)
        if "ip" in body:
            lanes.pop("ip_rule_set", None)
            if body["ip"] is not None:
                raw, v4, v6 = lip1(body["ip"].get("cidrs", []))
                digest, _ = self._keep(owner, "lip", raw, fault)
                lanes["ip_rule_set"] = {"name": "lane-ip", "format": "lip1", "version": 1,
                                        "raw_sha256": hashlib.sha256(raw).hexdigest(), "gz_sha256": digest,
                                        "counts": {"v4": v4, "v6": v6}, "raw_bytes": len(raw),
                                        "path": PREFIX + digest + ".lip"}
        if "rules" in body:
            lanes.pop("rule_set", None)
            wanted = body["rules"]
            if wanted is not None:
                generation = wanted.get("generation")
                if not isinstance(generation, int) or generation < 1:
                    raise LaneSetError("generation must be a whole number above 0")
                raw, counts = lrb1(wanted.get("rules", []))
                digest, gz = self._keep(owner, "lrb", raw, fault)
                descriptor = {"format": "lrb1+gzip", "generation": generation, "sha256": digest,
                              "raw_sha256": hashlib.sha256(raw).hexdigest(), "bytes": len(gz), "raw_bytes": len(raw),
                              "engine_bytes": wanted.get("engine_bytes", 64 * len(raw)), "counts": counts,
                              "path": PREFIX + digest + ".lrb"}
                if "engine_min" in wanted:
                    descriptor["engine_min"] = wanted["engine_min"]
                lanes["rule_set"] = descriptor
        pool.update({"lanes": lanes})
        return {"version": pool.version, "ip_rule_set": lanes.get("ip_rule_set"), "rule_set": lanes.get("rule_set")}


def _refused(status, reason):
    return json_reply({"message": reason.replace("_", " "), "reason": reason}, status)


def handle(app, request):
    name = request.path[len(PREFIX):]
    digest, _, suffix = name.partition(".")
    state = app.state
    airport_id, device, key_id = request.header("X-Airport-ID"), request.header("X-Device-ID"), request.header("X-Key-ID")
    bearer = request.header("Authorization") or ""
    if not is_identity_text(airport_id, 128) or not is_device_id(device) or not is_identity_text(key_id, 64) \
            or not bearer.startswith("Bearer "):
        return _refused(400, "header_missing")
    token = bearer[len("Bearer "):]
    with state.lock:
        airport = state.airports.get(airport_id)
        if airport is None or not airport.active:
            return _refused(403, "airport_inactive")
        if _key_problem(state.keys.get(key_id), airport_id, device, state.now()):
            return _refused(401, "key_invalid")
        if session_problem(state, token, airport_id, device):
            return _refused(401, "session_invalid")
        user_id = state.sessions[token].user_id
    blob = app.lane_blobs.blobs.get(digest)
    if blob is None or blob["kind"] != suffix or blob["owner"] != (airport_id, user_id):
        return json_reply({"message": "not found"}, 404)
    body = blob["body"]
    if blob["fault"] == "wrong_bytes":
        body = gzip.compress(b"lrb1\n" if suffix == "lrb" else b"LIP1" + bytes(12), mtime=0)
    elif blob["fault"] == "bad_gzip":
        body = b"not gzip at all"
    headers = []
    if blob["fault"] != "no_digest_header":
        headers.append(("x-lip-sha256", blob["raw_sha256"]) if suffix == "lip" else ("x-rlrb-sha256", digest))
    return Reply(200, body, "application/octet-stream", headers)
