"""The entry pools the panel serves: one model per airport and user, set over the control API. Its
version moves on every change; "entry.pool" answers "unchanged" for the current version,
"entry.pool.page" pages the pools by cursor with delta pages, and "entry.probe" keeps what it is
sent. Every query answer of a user carries the pool version header, and the lane-rules header
once lanes are set. A demo file's account may carry "entry_pool" (the fields above): the demo
account's pool maps its nodes' host to a pool whose one member is that same server (port 0, the
node's own), so a connect through the entry reaches the node it always did."""
import copy
import hashlib
import json
from dataclasses import dataclass, field
from typing import Optional

DEFAULT_POLICY = {"backoff_ms": [30000, 60000, 300000, 900000], "failback_successes": 3, "dwell_ms": 60000}
FIELDS = ("pools", "hosts", "policy", "lanes", "truncated", "reprobe", "page_size", "network")


@dataclass
class EntryPoolModel:
    generation: int = 0
    pools: dict = field(default_factory=dict)
    hosts: dict = field(default_factory=dict)
    policy: dict = field(default_factory=lambda: dict(DEFAULT_POLICY))
    lanes: Optional[dict] = None
    truncated: bool = False
    reprobe: bool = False
    page_size: int = 256
    network: Optional[dict] = None  # entry-network@1 fields echoed with the request id
    samples: list = field(default_factory=list)

    @property
    def version(self):
        return "pool-%d" % self.generation

    def update(self, body):
        for name in FIELDS:
            if name in body:
                setattr(self, name, copy.deepcopy(body[name]))
        self.generation += 1

    def lane_rules_header(self):
        if not self.lanes:
            return None
        rules = json.dumps(self.lanes.get("download_rules", []), sort_keys=True).encode()
        return "%d.%s" % (self.generation, hashlib.sha256(rules).hexdigest()[:16])

    def _ext(self, params, extra=None):
        ext = dict(extra or {})
        context = params.get("network_context")
        if self.network is not None and isinstance(context, dict):
            ext["network"] = {"protocol": "entry-network@1", "request_id": context.get("request_id"), **self.network}
        return ext

    def whole(self, params):
        ext = self._ext(params, {"truncated": self.truncated})
        if params.get("known_version") == self.version:
            return {"version": self.version, "unchanged": True, "probe": self.policy, "ext": ext}
        if self.lanes is not None:
            ext["lanes"] = copy.deepcopy(self.lanes)
        return {"version": self.version, "unchanged": False, "pools": copy.deepcopy(self.pools),
                "hosts": copy.deepcopy(self.hosts), "probe": self.policy, "reprobe": self.reprobe, "ext": ext}

    def page(self, params):
        keys = sorted(self.pools)
        cursor = params.get("cursor") if isinstance(params.get("cursor"), int) else 0
        size = max(1, self.page_size)
        chosen = keys[cursor:cursor + size]
        following = cursor + size
        last = following >= len(keys)
        info = {"protocol": "entry-pool-pages@1", "cursor": cursor, "snapshot_version": self.version,
                "truncated": self.truncated and last, "next_cursor": None if last else following}
        ext = self._ext(params, {"page": info})
        answer = {"version": "%s/%d" % (self.version, cursor), "probe": self.policy, "reprobe": self.reprobe}
        if params.get("known_version") == answer["version"]:
            return {**answer, "unchanged": True, "pools": {}, "hosts": {}, "ext": ext}
        if self.lanes is not None:
            lanes = copy.deepcopy(self.lanes)
            lanes["members"] = {k: v for k, v in lanes.get("members", {}).items() if k in chosen}
            ext["lanes"] = lanes
        hosts = {h: p for h, p in self.hosts.items() if p in chosen}
        return {**answer, "unchanged": False, "pools": {k: copy.deepcopy(self.pools[k]) for k in chosen},
                "hosts": hosts, "ext": ext}


def model(state, airport_id, user_id, create=False):
    key = (airport_id, user_id)
    if key not in state.entry_pools and create:
        state.entry_pools[key] = EntryPoolModel()
    return state.entry_pools.get(key)


def headers(state, airport_id, user):
    if user is None:
        return []
    pool = model(state, airport_id, user.id)
    if pool is None:
        return []
    out = [("x-vantel-entry-pool-version", pool.version)]
    lane_rules = pool.lane_rules_header()
    if lane_rules:
        out.append(("x-vantel-lane-rules", lane_rules))
    return out
