"""Fault switches: each is scoped to a path or an action (optionally to one origin as well) and
applies to the next N requests it matches. A delay may hold its request until released. A reset
after the request is read ("reset_after") normally replaces the answer; with "handled" the panel
first processes the request and then drops its answer, as a connection lost on the way back would."""
import itertools
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Optional

from .wire import Reply, failure, json_reply

# Switches that replace the whole answer; at most one applies to a request.
ANSWER_KINDS = ("status", "code", "captive", "reset_after", "raise")
KINDS = ANSWER_KINDS + ("inner", "skew", "bad_signature", "tamper", "oversize", "delay", "reset_before", "no_date")
HOLD_LIMIT = 300


@dataclass
class Fault:
    id: int
    kind: str
    path: Optional[str]
    action: Optional[str]
    origin: Optional[str]
    times: Optional[int]  # None: until cleared
    params: dict
    released: threading.Event = field(default_factory=threading.Event)

    def matches(self, request):
        if self.path is not None and self.path != request.path:
            return False
        if self.action is not None and self.action != request.action:
            return False
        return self.origin is None or self.origin == request.origin


def _require(condition, message):
    if not condition:
        raise ValueError(message)


def _int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._active = []
        self._by_id = {}
        self._held = 0

    def add(self, fields):
        kind = fields.get("kind")
        _require(kind in KINDS, "unknown fault kind")
        _require(fields.get("path") is not None or fields.get("action") is not None, "a fault needs a path or an action")
        times = fields.get("times", 1)
        _require(times is None or (_int(times) and times > 0), "times must be a positive integer or null")
        params = {k: v for k, v in fields.items() if k not in ("kind", "path", "action", "origin", "times")}
        if kind == "status":
            _require(_int(params.get("status")) and 100 <= params["status"] <= 599, "status needs an HTTP status")
        if kind in ("code", "inner"):
            _require(_int(params.get("code")), kind + " needs an integer code")
        if kind == "skew":
            _require(_int(params.get("seconds")), "skew needs seconds")
        if kind == "delay":
            _require(params.get("hold") is True or isinstance(params.get("seconds"), (int, float)),
                     "delay needs seconds or hold")
        with self._lock:
            fault = Fault(next(self._ids), kind, fields.get("path"), fields.get("action"), fields.get("origin"), times, params)
            self._active.append(fault)
            self._by_id[fault.id] = fault
            return fault.id

    def clear(self):
        with self._lock:
            for fault in self._by_id.values():
                fault.released.set()
            self._active.clear()
            self._by_id.clear()

    def release(self, fault_id=None):
        with self._lock:
            for fault in self._by_id.values():
                if fault_id is None or fault.id == fault_id:
                    fault.released.set()

    def held(self):
        """How many requests a hold keeps waiting right now."""
        with self._lock:
            return self._held

    def take(self, request, kinds, when=None):
        """The first active switch of these kinds that matches (and passes `when`), counted as used."""
        with self._lock:
            for fault in self._active:
                if fault.kind in kinds and fault.matches(request) and (when is None or when(fault)):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times == 0:
                            self._active.remove(fault)
                    return fault
        return None

    def answer(self, request):
        """The reply of an answer-replacing switch, once per request; None when none applies."""
        if request.faulted:
            return None
        fault = self.take(request, ANSWER_KINDS, lambda f: not _drops_handled_answer(f))
        if fault is None:
            return None
        request.faulted = True
        return fault_reply(fault)

    def drops_answer(self, request):
        """Whether a handled reset takes the answer of this processed request."""
        return self.take(request, ("reset_after",), _drops_handled_answer) is not None

    def hold(self, request):
        fault = self.take(request, ("delay",))
        if fault is None:
            return
        if fault.params.get("hold"):
            with self._lock:
                self._held += 1
            try:
                fault.released.wait(HOLD_LIMIT)
            finally:
                with self._lock:
                    self._held -= 1
        else:
            time.sleep(fault.params["seconds"])


def _drops_handled_answer(fault):
    return fault.kind == "reset_after" and fault.params.get("handled") is True


def fault_reply(fault):
    params = fault.params
    if fault.kind == "status":
        status = params["status"]
        headers = []
        if "body" in params:
            body = params["body"]
        elif status == 429:
            body = {"code": 4290, "message": "rate limited", "reason": "rate_limited"}
        elif status == 501:
            body = {"message": "MIRD_ONLY_ROUTE_UNAVAILABLE"}
        else:
            body = {"message": HTTPStatus(status).phrase.lower()}
        if status == 429 or "retry_after" in params:
            headers.append(("Retry-After", str(params.get("retry_after", 1))))
        if isinstance(body, str):
            return Reply(status, body.encode("utf-8"), "text/plain; charset=utf-8", headers)
        return json_reply(body, status, headers)
    if fault.kind == "code":
        headers = [("Retry-After", str(params["retry_after"]))] if "retry_after" in params else []
        return failure(params["code"], params.get("reason"), params.get("message", "fault"), headers)
    if fault.kind == "captive":
        return Reply(200, b"<html><body>Please sign in to the network.</body></html>", "text/html")
    if fault.kind == "reset_after":
        return Reply(reset=True)
    raise RuntimeError("fault switch: handler failure")
