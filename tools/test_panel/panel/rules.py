"""Rule subscriptions, kept per airport and user, with the airport's default groups.

Rules of this module (what a test may rely on):
- Default groups per airport: "airport_direct", "airport_block", "airport_proxy" (the airport's own
  lists) and the curated "streaming" group, sent in the full form unless the airport is set to the
  lean form (POST /rules/default-groups {"airport_id", "lean", "groups"}). Their switches are per user
  and airport ("user.set_default_rule_group_enabled", unknown group 4211).
- Upstream sources exist only once registered (POST /rules/upstreams {"url", "entries", "format",
  "truncated", "code", "recommended_default_action"}); registering again changes their version, which a
  refresh reports as "was_updated". A URL that is not https with a host answers 4201, an unregistered one
  4203, a registered "code" that code. Previews give a "preview_id" that lasts 600 s of the panel's clock
  (POST /rules/preview-lifetime {"seconds"}); an add naming an unknown, expired or foreign one answers 4210.
  An add without one reads the source at once.
- Quotas per user and airport (POST /rules/quota {"user_id", "airport_id", "subscriptions", "entries"}):
  5 subscriptions and 500,000 entries unless set; an add or create beyond them answers 4208.
- Entries are {"host", "action"} with the actions "direct", "proxy", "block". The panel compares hosts
  by its own key: lower case, internationalised names in their ASCII form, IP addresses and networks in
  their shortest form, a type prefix ("domain:", "full:", ...) kept. "regexp:" entries cannot be
  delivered: a preview refuses them with 4212 and a create carrying one answers 4212; an entry update
  stores them, its entry pages mark them "deliverable": false, the record counts them in
  "undeliverable_entries" and its blob leaves them out.
  A create whose entries repeat a key answers 4201 for the whole order.
- "user.create_rule_subscription_from_entries" and "user.update_rule_entries" apply each
  "operation_id" once per user and airport: a repeat answers the subscription as it stands now.
  Entry updates remove, then update, then add; only user-managed subscriptions take them (4001 else).
- "user.list_rule_entries" pages by an opaque cursor ("limit" 1..500, 200 unless given), filtered by
  "action" when given; "total_entries" counts the filtered view; "next_cursor" is null on the last page.
- Each record's blob is served at "/api/v3/client/rules/subscription/<sha256>.rlrb" of the origin
  that answered: RLRB encoded here, to the user whose bearer session, device and key headers hold for
  the airport; "X-RLRB-SHA256" and an ETag carry the digest, a matching If-None-Match answers 304.
- GET /rules/subscriptions?user_id=&airport_id= lists the records with their entries; POST
  /rules/subscriptions seeds one ({"user_id", "airport_id", "name", "default_action", "entries",
  "source", "url"}).
"""
import hashlib
import ipaddress
import re
import secrets
import struct
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import urlsplit

from .actions import Answer, error, handles
from .checks import is_device_id, is_identity_text
from .query import _key_problem
from .sessions import session_problem
from .wire import Reply, json_reply

BLOB_PREFIX = "/api/v3/client/rules/subscription/"
BLOB_TYPE = "application/vnd.tessoran.rules+bin"
PREVIEW_LIFETIME = 600
SUBSCRIPTION_QUOTA = 5
ENTRY_QUOTA = 500000
PAGE_SIZE = 200
PAGE_LIMIT = 500
ACTIONS = ("direct", "proxy", "block")
DEFAULT_ACTIONS = ("DIRECT", "PROXY", "REJECT")
_TYPE_PREFIXES = ("domain", "full", "keyword", "regexp", "geosite", "geoip", "ip", "cidr", "suffix")
_BLOB_NAME = re.compile(r"([0-9a-f]{64})\.rlrb")


def _default_groups():
    return [
        {"group_id": "airport_direct", "name": "机场直连", "category": "direct", "entry_count": 3,
         "description": "The airport's direct list"},
        {"group_id": "airport_block", "name": "机场拦截", "category": "block", "entry_count": 2,
         "description": "The airport's block list"},
        {"group_id": "airport_proxy", "name": "机场代理", "category": "proxy", "entry_count": 2,
         "description": "The airport's proxy list"},
        {"group_id": "streaming", "name": "流媒体", "category": "proxy", "entry_count": 4,
         "description": "Curated streaming hosts"},
    ]


def panel_key(host):
    """The panel's identity of an entry: wider than a client's (IDN, IP forms, case)."""
    text = host.strip().lower()
    prefix, _, value = text.partition(":")
    if prefix in _TYPE_PREFIXES and value:
        return prefix + ":" + _canonical_value(value)
    return _canonical_value(text)


def _canonical_value(value):
    try:
        network = ipaddress.ip_network(value, strict=False)
        whole = network.prefixlen == network.max_prefixlen and "/" not in value
        return str(network.network_address) if whole else str(network)
    except ValueError:
        pass
    try:
        return value.encode("idna").decode("ascii")
    except UnicodeError:
        return value


def _is_ip(host):
    prefix, _, value = host.strip().partition(":")
    text = value if prefix.lower() in ("ip", "cidr") and value else host.strip()
    try:
        ipaddress.ip_network(text, strict=False)
        return True
    except ValueError:
        return False


def encode_rlrb(airport_id, version, fetched_at, lists):
    """The rule blob of the six lists (direct/block/proxy domains and IPs)."""
    def text(value, width):
        data = value.encode("utf-8")
        return struct.pack("<" + width, len(data)) + data

    def section(entries):
        kept = [e.encode("utf-8") for e in entries if len(e.encode("utf-8")) <= 0xFFFF]
        return struct.pack("<I", len(kept)) + b"".join(struct.pack("<H", len(e)) + e for e in kept)

    wide = bool(lists["block_ips"] or lists["proxy_ips"])
    out = b"RLRB" + bytes([2 if wide else 1]) + text(airport_id, "B") + text(version, "H")
    out += struct.pack("<II", fetched_at & 0xFFFFFFFF, fetched_at >> 32)
    names = ["direct_domains", "direct_ips", "block_domains", "proxy_domains"]
    if wide:
        names += ["block_ips", "proxy_ips"]
    return out + b"".join(section(lists[name]) for name in names)


@dataclass
class Upstream:
    entries: list
    format: str = "domain_list"
    truncated: bool = False
    code: Optional[int] = None
    recommended_default_action: Optional[str] = None
    version: int = 0


@dataclass
class Subscription:
    id: str
    name: str
    default_action: str
    entries: list
    source: str = "user_managed"
    url: str = ""
    format: str = "domain_list"
    truncated: bool = False
    enabled: bool = True
    priority: int = 0
    updated_at: int = 0
    upstream_version: int = 0
    forked_at: Optional[int] = None
    forked_from_sha: Optional[str] = None
    _blob: Optional[tuple] = None  # (entries snapshot key, bytes, sha256)

    def action_of(self, entry):
        action = entry.get("action")
        if action in ACTIONS:
            return action
        return {"DIRECT": "direct", "PROXY": "proxy", "REJECT": "block"}[self.default_action]

    def blob(self, airport_id):
        marker = (len(self.entries), id(self.entries), self.updated_at)
        if self._blob is None or self._blob[0] != marker:
            lists = {name: [] for name in ("direct_domains", "direct_ips", "block_domains", "proxy_domains",
                                           "block_ips", "proxy_ips")}
            for entry in self.entries:
                if _is_undeliverable(entry):
                    continue
                kind = "ips" if _is_ip(entry["host"]) else "domains"
                lists["%s_%s" % (self.action_of(entry), kind)].append(entry["host"].strip())
            data = encode_rlrb(airport_id, "sub-" + self.id, self.updated_at, lists)
            self._blob = (marker, data, hashlib.sha256(data).hexdigest())
        return self._blob[1], self._blob[2]

    def record(self, airport_id, origin):
        data, digest = self.blob(airport_id)
        breakdown = {"direct": 0, "proxy": 0, "block": 0, "unspecified": 0}
        for entry in self.entries:
            breakdown[entry.get("action") if entry.get("action") in ACTIONS else "unspecified"] += 1
        managed = self.source == "user_managed"
        out = {"id": self.id, "url": self.url, "name": self.name, "default_action": self.default_action,
               "enabled": self.enabled, "entry_count": len(self.entries),
               "undeliverable_entries": sum(1 for e in self.entries if _is_undeliverable(e)),
               "size_bytes": len(data), "sha256": digest, "rlrb_url": origin + BLOB_PREFIX + digest + ".rlrb",
               "updated_at": self.updated_at, "truncated": self.truncated, "priority": self.priority,
               "format": self.format, "action_breakdown": breakdown, "source": self.source,
               "editable": managed, "deletable": True, "copyable": not managed, "toggleable": True}
        if self.forked_at is not None:
            out["forked_at"], out["forked_from_sha"] = self.forked_at, self.forked_from_sha
        return out


@dataclass
class Account:
    subscriptions: list = field(default_factory=list)
    toggles: dict = field(default_factory=dict)  # group id -> enabled
    subscription_quota: int = SUBSCRIPTION_QUOTA
    entry_quota: int = ENTRY_QUOTA
    operations: dict = field(default_factory=dict)  # operation id -> subscription id

    def find(self, sub_id):
        return next((s for s in self.subscriptions if s.id == sub_id), None)

    def entry_total(self):
        return sum(len(s.entries) for s in self.subscriptions)


@dataclass
class RuleBook:
    accounts: dict = field(default_factory=dict)  # (airport id, user id) -> Account
    upstreams: dict = field(default_factory=dict)  # url -> Upstream
    previews: dict = field(default_factory=dict)  # preview id -> (airport, user, url, expires at)
    groups: dict = field(default_factory=dict)  # airport id -> {"lean": bool, "groups": [...]}
    preview_lifetime: int = PREVIEW_LIFETIME

    def account(self, airport_id, user_id):
        return self.accounts.setdefault((airport_id, user_id), Account())

    def airport_groups(self, airport_id):
        return self.groups.setdefault(airport_id, {"lean": False, "groups": _default_groups()})


def book(state):
    if getattr(state, "rules", None) is None:
        state.rules = RuleBook()
    return state.rules


# -- answers

def _group_json(group, enabled, lean):
    described = {"description": group["description"]} if group.get("description") else {}
    if lean:
        return {"group_id": group["group_id"], "name": group["name"], "category": group["category"],
                "entry_count": group["entry_count"], "enabled": enabled, **described}
    action = {"proxy": "PROXY", "block": "REJECT"}.get(group["category"], "DIRECT")
    counts = {"direct": 0, "proxy": 0, "block": 0, "unspecified": 0}
    counts[{"PROXY": "proxy", "REJECT": "block"}.get(action, "direct")] = group["entry_count"]
    return {"id": "default:" + group["group_id"], "default_group_id": group["group_id"], "name": group["name"],
            "source": "airport_default", "category": group["category"], "default_action": action,
            "entry_count": group["entry_count"], "action_breakdown": counts, "enabled": enabled, **described,
            "editable": False, "deletable": False, "copyable": True,
            "toggleable": True, "quota_exempt": True}


def _metadata(ctx, refreshed=None):
    rules, airport_id = book(ctx.state), ctx.airport.id
    account = rules.account(airport_id, ctx.user.id)
    origin = ctx.request.origin
    subs = []
    for sub in sorted(account.subscriptions, key=lambda s: s.priority):
        record = sub.record(airport_id, origin)
        if refreshed is not None:
            record["was_updated"] = sub.id in refreshed
        subs.append(record)
    offer = rules.airport_groups(airport_id)
    groups = [_group_json(g, account.toggles.get(g["group_id"], True), offer["lean"]) for g in offer["groups"]]
    enabled = [s for s in account.subscriptions if s.enabled]
    return {"subscriptions": subs, "default_groups": groups, "total_entry_count": account.entry_total(),
            "quota_entry_count": account.entry_quota, "quota_subscriptions": account.subscription_quota,
            "enabled_entry_count": sum(len(s.entries) for s in enabled), "enabled_subscriptions": len(enabled)}


def _refused(code, message):
    return error(code, message, "rule_subscription")


def _check_url(url):
    if not isinstance(url, str):
        return _refused(4201, "invalid url")
    parts = urlsplit(url.strip())
    if parts.scheme.lower() != "https" or not parts.hostname:
        return _refused(4201, "invalid url")
    return None


def _read_upstream(rules, url):
    problem = _check_url(url)
    if problem:
        return None, problem
    upstream = rules.upstreams.get(url.strip())
    if upstream is None:
        return None, _refused(4203, "cannot reach the rule source")
    if upstream.code is not None:
        return None, _refused(upstream.code, "rule source refused")
    return upstream, None


def _entries_of(value):
    """The {"host", "action"} entries of a parameter, or None when malformed."""
    if not isinstance(value, list):
        return None
    out = []
    for item in value:
        if not isinstance(item, dict) or not isinstance(item.get("host"), str) or item.get("action") not in ACTIONS:
            return None
        if not item["host"].strip():
            return None
        out.append({"host": item["host"].strip(), "action": item["action"]})
    return out


def _is_undeliverable(entry):
    return panel_key(entry["host"]).startswith("regexp:")


def _undeliverable(entries):
    return any(_is_undeliverable(e) for e in entries)


def _params_invalid():
    return error(4001, "invalid parameters", "params_invalid")


def _new_id():
    return "rs_" + secrets.token_hex(8)


@handles("user.list_rule_subscriptions")
def _list(ctx):
    return Answer(d=_metadata(ctx))


@handles("user.update_rule_subscription")
def _update(ctx):
    account = book(ctx.state).account(ctx.airport.id, ctx.user.id)
    sub = account.find(ctx.params.get("id"))
    if sub is None:
        return _params_invalid()
    if isinstance(ctx.params.get("enabled"), bool):
        sub.enabled = ctx.params["enabled"]
    if isinstance(ctx.params.get("priority"), int):
        sub.priority = ctx.params["priority"]
    return Answer(d=sub.record(ctx.airport.id, ctx.request.origin))


@handles("user.set_default_rule_group_enabled")
def _toggle_group(ctx):
    rules = book(ctx.state)
    group_id, enabled = ctx.params.get("group_id"), ctx.params.get("enabled")
    if not isinstance(enabled, bool):
        return _params_invalid()
    if all(g["group_id"] != group_id for g in rules.airport_groups(ctx.airport.id)["groups"]):
        return _refused(4211, "default group not found")
    rules.account(ctx.airport.id, ctx.user.id).toggles[group_id] = enabled
    return Answer()


@handles("user.preview_rule_subscription")
def _preview(ctx):
    rules = book(ctx.state)
    upstream, problem = _read_upstream(rules, ctx.params.get("url"))
    if problem:
        return problem
    preview_id = "pv_" + secrets.token_hex(8)
    rules.previews[preview_id] = (ctx.airport.id, ctx.user.id, ctx.params["url"].strip(),
                                  ctx.state.now() + rules.preview_lifetime)
    scratch = Subscription("preview", "", "DIRECT", upstream.entries)
    record = scratch.record(ctx.airport.id, ctx.request.origin)
    data = {"preview_id": preview_id, "format": upstream.format, "total_entries": len(upstream.entries),
            "action_breakdown": record["action_breakdown"], "size_bytes": record["size_bytes"],
            "truncated": upstream.truncated}
    if upstream.recommended_default_action:
        data["recommended_default_action"] = upstream.recommended_default_action
    return Answer(d=data)


@handles("user.add_rule_subscription")
def _add(ctx):
    rules, params = book(ctx.state), ctx.params
    url, action, name = params.get("url"), params.get("default_action"), params.get("name")
    if action not in DEFAULT_ACTIONS or not isinstance(name, str):
        return _params_invalid()
    preview_id = params.get("preview_id")
    if preview_id is not None:
        held = rules.previews.get(preview_id)
        if held is None or held[:3] != (ctx.airport.id, ctx.user.id, (url or "").strip()) \
                or held[3] <= ctx.state.now():
            return _refused(4210, "preview expired")
    upstream, problem = _read_upstream(rules, url)
    if problem:
        return problem
    account = rules.account(ctx.airport.id, ctx.user.id)
    if len(account.subscriptions) >= account.subscription_quota \
            or account.entry_total() + len(upstream.entries) > account.entry_quota:
        return _refused(4208, "quota reached")
    if preview_id is not None:
        del rules.previews[preview_id]
    sub = Subscription(_new_id(), name.strip() or url.strip(), action, list(upstream.entries), source="upstream",
                       url=url.strip(), format=upstream.format, truncated=upstream.truncated,
                       priority=len(account.subscriptions), updated_at=ctx.state.now(),
                       upstream_version=upstream.version)
    account.subscriptions.append(sub)
    return Answer(d=sub.record(ctx.airport.id, ctx.request.origin))


@handles("user.remove_rule_subscription")
def _remove(ctx):
    account = book(ctx.state).account(ctx.airport.id, ctx.user.id)
    sub = account.find(ctx.params.get("id"))
    if sub is None:
        return _params_invalid()
    account.subscriptions.remove(sub)
    return Answer()


@handles("user.refresh_rule_subscriptions")
def _refresh(ctx):
    rules, ids = book(ctx.state), ctx.params.get("ids")
    if not isinstance(ids, list):
        return _params_invalid()
    account = rules.account(ctx.airport.id, ctx.user.id)
    refreshed = set()
    for sub in account.subscriptions:
        if sub.source != "upstream" or (ids and sub.id not in ids):
            continue
        upstream = rules.upstreams.get(sub.url)
        if upstream is not None and upstream.code is None and upstream.version != sub.upstream_version:
            sub.entries, sub.upstream_version = list(upstream.entries), upstream.version
            sub.format, sub.truncated, sub.updated_at = upstream.format, upstream.truncated, ctx.state.now()
            refreshed.add(sub.id)
    return Answer(d=_metadata(ctx, refreshed))


@handles("user.fork_rule_subscription")
def _fork(ctx):
    account = book(ctx.state).account(ctx.airport.id, ctx.user.id)
    sub = account.find(ctx.params.get("id"))
    if sub is None:
        return _params_invalid()
    if sub.source != "user_managed":
        sub.forked_from_sha = sub.blob(ctx.airport.id)[1]
        sub.forked_at, sub.source, sub.url = ctx.state.now(), "user_managed", ""
        sub.entries = [{"host": e["host"], "action": sub.action_of(e)} for e in sub.entries]
        sub.updated_at = ctx.state.now()
    return Answer(d=sub.record(ctx.airport.id, ctx.request.origin))


@handles("user.fork_default_rule_group")
def _fork_group(ctx):
    rules = book(ctx.state)
    group = next((g for g in rules.airport_groups(ctx.airport.id)["groups"]
                  if g["group_id"] == ctx.params.get("group_id")), None)
    if group is None:
        return _refused(4211, "default group not found")
    account = rules.account(ctx.airport.id, ctx.user.id)
    if len(account.subscriptions) >= account.subscription_quota:
        return _refused(4208, "quota reached")
    action = {"proxy": "proxy", "block": "block"}.get(group["category"], "direct")
    entries = [{"host": "domain:%s-%d.example" % (group["group_id"].replace("_", "-"), i), "action": action}
               for i in range(group["entry_count"])]
    sub = Subscription(_new_id(), group["name"], action.upper() if action != "block" else "REJECT", entries,
                       priority=len(account.subscriptions), updated_at=ctx.state.now())
    account.subscriptions.append(sub)
    return Answer(d=sub.record(ctx.airport.id, ctx.request.origin))


def _replayed(ctx, account, operation_id):
    """The record a repeated operation id answers, or None when the id is new."""
    if not operation_id or operation_id not in account.operations:
        return None
    sub = account.find(account.operations[operation_id])
    return Answer(d={"subscription": sub.record(ctx.airport.id, ctx.request.origin)}) if sub else _params_invalid()


@handles("user.create_rule_subscription_from_entries")
def _create(ctx):
    params, account = ctx.params, book(ctx.state).account(ctx.airport.id, ctx.user.id)
    operation_id = params.get("operation_id")
    if not isinstance(operation_id, str) or not operation_id.strip():
        return _params_invalid()
    replayed = _replayed(ctx, account, operation_id)
    if replayed:
        return replayed
    entries, name, action = _entries_of(params.get("entries")), params.get("name"), params.get("default_action")
    if entries is None or not entries or not isinstance(name, str) or action not in DEFAULT_ACTIONS:
        return _params_invalid()
    if _undeliverable(entries):
        return _refused(4212, "unsupported rule type")
    if len({panel_key(e["host"]) for e in entries}) != len(entries):
        return _refused(4201, "duplicate entries")
    if len(account.subscriptions) >= account.subscription_quota \
            or account.entry_total() + len(entries) > account.entry_quota:
        return _refused(4208, "quota reached")
    sub = Subscription(_new_id(), name.strip(), action, entries, priority=len(account.subscriptions),
                       updated_at=ctx.state.now())
    account.subscriptions.append(sub)
    account.operations[operation_id] = sub.id
    return Answer(d={"subscription": sub.record(ctx.airport.id, ctx.request.origin)})


@handles("user.update_rule_entries")
def _update_entries(ctx):
    params, account = ctx.params, book(ctx.state).account(ctx.airport.id, ctx.user.id)
    operation_id = params.get("operation_id")
    replayed = _replayed(ctx, account, operation_id)
    if replayed:
        return replayed
    sub = account.find(params.get("id"))
    add, update = _entries_of(params.get("add", [])), _entries_of(params.get("update", []))
    remove = params.get("remove", [])
    if sub is None or sub.source != "user_managed" or add is None or update is None or not isinstance(remove, list) \
            or not all(isinstance(r, str) for r in remove):
        return _params_invalid()
    by_key = {panel_key(e["host"]): e for e in sub.entries}
    for host in remove:
        by_key.pop(panel_key(host), None)
    for entry in update + add:
        by_key[panel_key(entry["host"])] = entry
    if account.entry_total() - len(sub.entries) + len(by_key) > account.entry_quota:
        return _refused(4208, "quota reached")
    sub.entries, sub.updated_at = list(by_key.values()), ctx.state.now()
    sub._blob = None
    if isinstance(operation_id, str) and operation_id.strip():
        account.operations[operation_id] = sub.id
    return Answer(d={"subscription": sub.record(ctx.airport.id, ctx.request.origin)})


@handles("user.preview_rule_entries")
def _preview_entries(ctx):
    hosts = ctx.params.get("entries")
    if not isinstance(hosts, list) or not all(isinstance(h, str) for h in hosts):
        return _params_invalid()
    refused, folds, first = [], {}, {}
    for index, host in enumerate(hosts):
        key = panel_key(host)
        if key.startswith("regexp:"):
            refused.append(index)
        elif key in first:
            folds.setdefault(first[key], []).append(index)
        else:
            first[key] = index
    dropped = len(refused) + sum(len(v) for v in folds.values())
    data = {"entry_count": len(hosts), "accepted_count": len(hosts) - dropped,
            "reject": [{"indexes": refused, "code": 4212, "message": "不支持的规则类型"}] if refused else [],
            "fold": [{"into": into, "indexes": indexes} for into, indexes in folds.items()]}
    return Answer(d=data)


@handles("user.list_rule_entries")
def _list_entries(ctx):
    params = ctx.params
    sub = book(ctx.state).account(ctx.airport.id, ctx.user.id).find(params.get("id"))
    limit, cursor, action = params.get("limit", PAGE_SIZE), params.get("cursor"), params.get("action")
    if sub is None or not isinstance(limit, int) or not 1 <= limit <= PAGE_LIMIT \
            or (action is not None and action not in ACTIONS):
        return _params_invalid()
    start = 0
    if cursor is not None:
        if not isinstance(cursor, str) or not re.fullmatch(r"c[0-9]+", cursor):
            return _params_invalid()
        start = int(cursor[1:])
    view = [{"host": e["host"], "action": sub.action_of(e), **({"deliverable": False} if _is_undeliverable(e) else {})}
            for e in sub.entries]
    if action is not None:
        view = [e for e in view if e["action"] == action]
    end = start + limit
    return Answer(d={"entries": view[start:end], "total_entries": len(view),
                     "next_cursor": "c%d" % end if end < len(view) else None})


# -- the blob path

def blob_name(path):
    """The digest a blob path names, or None."""
    if not path.startswith(BLOB_PREFIX):
        return None
    match = _BLOB_NAME.fullmatch(path[len(BLOB_PREFIX):])
    return match.group(1) if match else None


def _find_blob(state, airport_id, user_id, digest):
    account = book(state).accounts.get((airport_id, user_id))
    for sub in account.subscriptions if account else []:
        data, sha = sub.blob(airport_id)
        if sha == digest:
            return data
    return None


def _blob_refused(status, reason):
    return json_reply({"message": reason.replace("_", " "), "reason": reason}, status)


def handle_blob(app, request):
    """GET of a record's blob: the bearer session, device and key of the airport, the owner's blobs only."""
    state, digest = app.state, blob_name(request.path)
    airport_id, device = request.header("X-Airport-ID"), request.header("X-Device-ID")
    key_id, bearer = request.header("X-Key-ID"), request.header("Authorization") or ""
    if digest is None:
        return _blob_refused(404, "not_found")
    if not is_identity_text(airport_id, 128) or not is_device_id(device) or not is_identity_text(key_id, 64) \
            or not bearer.startswith("Bearer "):
        return _blob_refused(400, "header_missing")
    token, now = bearer[len("Bearer "):], state.now()
    with state.lock:
        airport = state.airports.get(airport_id)
        if airport is None or not airport.active:
            return _blob_refused(403, "airport_inactive")
        if _key_problem(state.keys.get(key_id), airport_id, device, now):
            return _blob_refused(401, "key_invalid")
        if session_problem(state, token, airport_id, device):
            return _blob_refused(401, "session_invalid")
        data = _find_blob(state, airport_id, state.sessions[token].user_id, digest)
    if data is None:
        return _blob_refused(404, "blob_unknown")
    etag = '"%s"' % digest
    headers = [("X-RLRB-SHA256", digest), ("ETag", etag)]
    if request.header("If-None-Match") == etag:
        return Reply(304, b"", BLOB_TYPE, headers)
    return Reply(200, data, BLOB_TYPE, headers)


# -- control

def control_upstream(state, body):
    url = body.get("url")
    if not isinstance(url, str) or _entries_of_loose(body.get("entries")) is None:
        raise ValueError("missing or bad url or entries")
    rules = book(state)
    old = rules.upstreams.get(url)
    rules.upstreams[url] = Upstream(_entries_of_loose(body["entries"]), body.get("format", "domain_list"),
                                    bool(body.get("truncated", False)), body.get("code"),
                                    body.get("recommended_default_action"), old.version + 1 if old else 1)
    return {"url": url, "version": rules.upstreams[url].version}


def _entries_of_loose(value):
    """Upstream entries may leave their action to the subscription's default."""
    if not isinstance(value, list):
        return None
    out = []
    for item in value:
        if isinstance(item, str):
            item = {"host": item}
        if not isinstance(item, dict) or not isinstance(item.get("host"), str):
            return None
        out.append({"host": item["host"], **({"action": item["action"]} if item.get("action") in ACTIONS else {})})
    return out


def control_default_groups(state, airport_id, body):
    offer = book(state).airport_groups(airport_id)
    if "lean" in body:
        offer["lean"] = bool(body["lean"])
    if "groups" in body:
        if not isinstance(body["groups"], list):
            raise ValueError("bad groups")
        offer["groups"] = [{"group_id": g["group_id"], "name": g.get("name", g["group_id"]),
                           "category": g.get("category", "direct"), "entry_count": int(g.get("entry_count", 0)),
                           "description": g.get("description")} for g in body["groups"]]
    return offer


def control_quota(state, airport_id, user_id, body):
    account = book(state).account(airport_id, user_id)
    account.subscription_quota = int(body.get("subscriptions", account.subscription_quota))
    account.entry_quota = int(body.get("entries", account.entry_quota))
    return {"subscriptions": account.subscription_quota, "entries": account.entry_quota}


def control_seed(state, airport_id, user_id, body):
    entries = _entries_of_loose(body.get("entries"))
    action = body.get("default_action", "DIRECT")
    if entries is None or action not in DEFAULT_ACTIONS:
        raise ValueError("missing or bad entries or default_action")
    account = book(state).account(airport_id, user_id)
    sub = Subscription(_new_id(), str(body.get("name", "seeded")), action, entries,
                       source=body.get("source", "user_managed"), url=body.get("url", ""),
                       priority=len(account.subscriptions), updated_at=state.now())
    account.subscriptions.append(sub)
    return {"id": sub.id}


def control_list(state, airport_id, user_id):
    account = book(state).accounts.get((airport_id, user_id))
    subs = account.subscriptions if account else []
    return {"subscriptions": [{"id": s.id, "name": s.name, "source": s.source, "enabled": s.enabled,
                               "default_action": s.default_action, "entries": s.entries, "url": s.url}
                              for s in subs],
            "toggles": dict(account.toggles) if account else {}}
