"""The panel behind its origins: routes, the unsigned documents, the bounded request log, and reset
to the state it started with."""
import collections
import dataclasses
import threading
import time
from urllib.parse import unquote

from . import catalogue, chat_image, documents, entry_pools, keys, lane_blobs, migration, query, rules, shop, tool_hosts
from . import qr  # noqa: F401  (its actions register themselves)
from .canonical import compact, loads_strict
from .faults import Faults
from .sessions import OperationStore
from .state import DEFAULT_AIRPORT_ID, REFRESH_LABEL, Clock, PanelState
from .wire import JSON_TYPE, json_reply

LOG_LIMIT = 1000
_TRANSPORT_PREFIX = "/api/v3/client/transport-config/"
_PLAIN_PAD = 100001  # beyond every plain answer limit of the client


class App:
    """Everything both origins serve; `demo` is the demo file's content, seeded again at every reset."""

    def __init__(self, demo=None):
        self.clock = Clock()
        self.state = PanelState(self.clock)
        self.faults = Faults()
        self.refresh_label = REFRESH_LABEL
        self.documents = documents.TransportDocuments(DEFAULT_AIRPORT_ID, self.clock.now())
        self.key_operations = OperationStore()
        self.query_operations = OperationStore()
        self.migrations = OperationStore()
        self.lane_blobs = lane_blobs.LaneBlobs()
        self._demo = demo
        self._log = collections.deque(maxlen=LOG_LIMIT)
        self._log_lock = threading.Lock()
        self._sequence = 0
        self._routes = {
            "/api/v3/client/bootstrap": (("GET",), self._bootstrap),
            "/api/v3/client/contract": (("GET",), self._contract),
            "/api/v3/client/key/register": (("POST",), lambda r: keys.handle(self, r, "register")),
            "/api/v3/client/key/refresh": (("POST",), lambda r: keys.handle(self, r, "refresh")),
            "/api/v3/client/device/migrate": (("POST",), lambda r: migration.handle(self, r)),
            **{path: (("POST",), lambda r: query.handle(self, r)) for path in catalogue.ENVELOPE_PATHS},
            catalogue.CS_IMAGE_PATH: (("POST", "GET"), lambda r: chat_image.handle(self, r)),
            **{path: (("GET",), tool_hosts.handle) for path in tool_hosts.PATHS},
        }
        self.reset()

    def reset(self):
        self.faults.clear()
        self.state.reset()
        for store in (self.key_operations, self.query_operations, self.migrations):
            store.clear()
        self.documents.reset()
        self.lane_blobs.clear()
        with self._log_lock:
            self._log.clear()
        if self._demo:
            seed(self.state, self._demo)

    # -- serving (the site of both origins)

    def resets_before_reading(self, request):
        return self.faults.take(request, ("reset_before",)) is not None

    def date(self, request):
        return None if self.faults.take(request, ("no_date",)) else self.clock.now()

    def dispatch(self, request):
        request.hold_hook = self.faults.hold
        replaced = self.faults.answer(request)
        if replaced is not None:
            return replaced
        route = self._routes.get(request.path)
        if route is None and request.path.startswith(_TRANSPORT_PREFIX) and request.path.endswith(".json"):
            route = (("GET",), self._transport_document)
        if route is None and request.path.startswith(lane_blobs.PREFIX):
            route = (("GET",), lambda r: lane_blobs.handle(self, r))
        if route is None and rules.blob_name(request.path):
            route = (("GET",), lambda r: rules.handle_blob(self, r))
        if route is None and request.path.startswith(shop.PAY_PATH):
            route = (("GET", "POST"), lambda r: shop.pay_page(self.state, r))
        if route is None:
            return json_reply({"message": "not found"}, 404)
        methods, endpoint = route
        if request.method not in methods:
            return json_reply({"message": "method not allowed"}, 405, [("Allow", ", ".join(methods))])
        return endpoint(request)

    def finish(self, request, reply):
        """Answer-level switches of plain answers, a handled reset, then the log entry."""
        request.hold()
        if self.faults.drops_answer(request):
            # A copy: the reply may be the one an operation keeps to replay on the resend.
            reply = dataclasses.replace(reply, reset=True)
        if request.path not in catalogue.ENVELOPE_PATHS and reply.content_type == JSON_TYPE and reply.status == 200 \
                and self.faults.take(request, ("oversize",)):
            reply.body = compact({**loads_strict(reply.body), "_pad": "x" * _PLAIN_PAD}).encode("utf-8")
        self._record(request, reply)
        return reply

    def _airport_of(self, request):
        with self.state.lock:
            return self.state.airports.get(request.header("X-Airport-ID") or "")

    def _bootstrap(self, request):
        airport = self._airport_of(request)
        if airport is None:
            return json_reply({"message": "airport not found"}, 404)
        if not airport.active:
            return json_reply({"message": "airport inactive"}, 403)
        return json_reply(documents.bootstrap_document(airport, request.origin))

    def _contract(self, request):
        airport = self._airport_of(request)
        if airport is None:
            return json_reply({"message": "airport not found"}, 404)
        if not airport.active:
            return json_reply({"message": "airport inactive"}, 403)
        return json_reply({"code": 0, "data": documents.contract_document()})

    def _transport_document(self, request):
        name = unquote(request.path[len(_TRANSPORT_PREFIX):-len(".json")])
        if name != self.documents.airport_id:
            return json_reply({"message": "no transport document"}, 404)
        return json_reply(self.documents.current())

    # -- request log

    def _record(self, request, reply):
        entry = {"origin": request.origin, "method": request.method, "path": request.path,
                 "headers": list(request.headers.items()), "body": _readable(request.body),
                 "request": request.decrypted, "action": request.action,
                 "status": None if reply.reset else reply.status,
                 "answer": request.inner_answer if request.inner_answer is not None else _readable(reply.body),
                 "time": time.time()}
        with self._log_lock:
            self._sequence += 1
            entry["seq"] = self._sequence
            self._log.append(entry)

    def log(self, since=0):
        return self.log_window(since)["entries"]

    def log_window(self, since=0):
        """The entries after `since` and the oldest sequence number still held, read together."""
        with self._log_lock:
            return {"entries": [e for e in self._log if e["seq"] > since],
                    "first": self._log[0]["seq"] if self._log else None}


def _readable(data):
    if not data:
        return None
    try:
        return loads_strict(data)
    except ValueError:
        return data[:4096].decode("utf-8", "replace")


def seed(state, demo):
    """Accounts and fixture data of a demo file."""
    now = state.now()
    for account in demo.get("users", []):
        fields = {k: v for k, v in account.items() if k not in ("email", "password", "expires_in_days", "entry_pool")}
        if "expires_in_days" in account:
            fields["expires"] = now + int(account["expires_in_days"]) * 86400
        user = state.add_user(account["email"], account["password"], **fields)
        if "entry_pool" in account:
            pool = account["entry_pool"]
            unknown = set(pool) - set(entry_pools.FIELDS)
            if unknown:
                raise ValueError("demo entry pool: unknown fields " + ", ".join(sorted(unknown)))
            entry_pools.model(state, DEFAULT_AIRPORT_ID, user.id, create=True).update(pool)
    state.fixtures.update(demo.get("fixtures", {}))
    shop.seed(state, DEFAULT_AIRPORT_ID, demo)
    if "caps" in demo:
        state.airports[DEFAULT_AIRPORT_ID].caps = dict(demo["caps"])
