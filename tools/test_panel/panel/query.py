"""The sealed query paths. A request the panel cannot trust yet gets an unsealed top-level code; once
its signature holds and it is no replay, every answer is sealed (except an undecryptable body)."""
import re
from dataclasses import dataclass

from . import actions, catalogue, chat, entitlement, entry_pools, envelope, shop  # noqa: F401 (chat, shop: their actions register on import)
from .actions import Answer
from .canonical import compact, fingerprint, loads_strict
from .checks import CLOCK_WINDOW, is_canonical_uuid, is_device_id, is_identity_text, is_int, parse_decimal
from .sessions import Conflict, Running, session_problem
from .wire import failure, json_reply

REPLAY_WINDOW = 600
KEY_EXPIRY_GRACE = 60
_ACTION = re.compile(r"[a-z][a-z0-9_.]{0,63}")
# Answers a resend must process anew: transient, or a session error the client recovers from.
_NOT_FINISHED = frozenset((4091, 4092, 4029, 4213, 5000, 1003, 2002, 4209))
_RETRY_HINT_CODES = frozenset((4213, 4029, 5000))


def is_finished(code):
    return code not in _NOT_FINISHED


@dataclass(frozen=True)
class Operation:
    id: str
    created_at: int


def _key_problem(key, airport, device, now):
    if key is None:
        return 1001, "key_unknown"
    if (key.airport, key.device) != (airport, device):
        return 1001, "key_scope_mismatch"
    if key.is_deactivated(now):
        return 1001, "key_deactivated"
    if now > key.expires_at + KEY_EXPIRY_GRACE:
        return 1005, "key_expired"
    return None


def _seen_before(state, key_id, signature, now):
    for entry in [e for e, seen in state.replays.items() if now - seen > REPLAY_WINDOW]:
        del state.replays[entry]
    entry = (key_id, signature.lower())
    if entry in state.replays:
        return True
    state.replays[entry] = now
    return False


def _well_formed(inner):
    trace = inner.get("trace_id", "")
    return (isinstance(inner.get("a"), str) and _ACTION.fullmatch(inner["a"]) is not None
            and isinstance(inner.get("p"), dict) and "s" in inner and (inner["s"] is None or isinstance(inner["s"], str))
            and is_int(inner.get("t")) and isinstance(trace, str) and len(trace) <= 128)


def _operation(request, inner, now):
    """(valid, operation): "o" and its two headers must come together and agree."""
    header_id = request.header("idempotency-key")
    header_created = request.header("x-client-operation-created-at")
    if "o" not in inner:
        return header_id is None and header_created is None, None
    o = inner["o"]
    if not isinstance(o, dict) or not is_canonical_uuid(o.get("id")) or not is_int(o.get("created_at")):
        return False, None
    if not 0 < o["created_at"] <= now + CLOCK_WINDOW:
        return False, None
    if header_id != o["id"] or parse_decimal(header_created) != o["created_at"]:
        return False, None
    return True, Operation(o["id"], o["created_at"])


class _Sealer:
    def __init__(self, app, request, key):
        self.app, self.request, self.key = app, request, key

    def seal(self, answer, receipt=None):
        app, request = self.app, self.request
        inner = {"v": 2, "c": answer.c, "d": answer.d, "m": answer.m if answer.c != 0 else ""}
        if request.header("X-KQ-Envelope-Ext") == "1":
            if answer.reason:
                inner["reason"] = answer.reason
            inner["rid"] = request.request_id
        if receipt is not None:
            inner["operation_receipt"] = {"state": "completed", "id": receipt.id, "created_at": receipt.created_at}
        if app.faults.take(request, ("oversize",)):
            limit = catalogue.response_limit(request.action) if request.action else 65536
            inner["d"] = {**inner["d"], "_pad": "x" * (limit + 1)}
        request.inner_answer = inner
        skew = app.faults.take(request, ("skew",))
        sealed = envelope.seal(self.key, compact(inner), app.state.now() + (skew.params["seconds"] if skew else 0),
                               tamper=app.faults.take(request, ("tamper",)) is not None,
                               bad_signature=app.faults.take(request, ("bad_signature",)) is not None)
        headers = list(getattr(request, "extra_headers", []))
        if answer.c in _RETRY_HINT_CODES and answer.retry_after:
            headers.append(("Retry-After", str(min(max(answer.retry_after, 1), 300))))
        return json_reply(sealed, headers=headers)


def handle(app, request):
    state = app.state
    try:
        body = loads_strict(request.body)
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return failure(4001, "body_malformed")
    airport_id, device = request.header("X-Airport-ID"), request.header("X-Device-ID")
    key_id = request.header("X-Key-ID")
    if not is_identity_text(airport_id, 128) or not is_device_id(device) or not is_identity_text(key_id, 64):
        return failure(4001, "header_missing")
    with state.lock:
        airport = state.airports.get(airport_id)
        if airport is None or not airport.active:
            return failure(4002, "airport_inactive")
    sealed = envelope.parse(body)
    if sealed is None:
        return failure(4001, "body_malformed")
    now = state.now()
    with state.lock:
        key = state.keys.get(key_id)
        problem = _key_problem(key, airport_id, device, now)
        if problem:
            return failure(*problem)
        if not envelope.signature_holds(key.key, sealed):
            return failure(1004, "signature_invalid")
        if _seen_before(state, key_id, sealed.signature, now):
            return failure(1003, "replay")
    sealer = _Sealer(app, request, key.key)
    if abs(now - sealed.timestamp) > CLOCK_WINDOW:
        return sealer.seal(Answer(1003, m="invalid transport timestamp", reason="timestamp_stale"))
    text = envelope.open_text(key.key, sealed)
    try:
        inner = loads_strict(text) if text is not None else None
    except ValueError:
        inner = None
    if not isinstance(inner, dict):
        return failure(1004, "decrypt_failed")
    request.decrypted = inner

    if not is_int(inner.get("v")) or inner["v"] != 2:
        return sealer.seal(actions.error(4001, "unsupported protocol version", "protocol_version"))
    if not _well_formed(inner):
        return sealer.seal(actions.error(4001, "invalid parameters", "params_invalid"))
    request.action, token = inner["a"], inner["s"]
    valid, operation = _operation(request, inner, now)
    if not valid:
        return sealer.seal(actions.error(4001, "invalid operation", "params_invalid"))
    if not catalogue.admits(request.path, request.action) or (request.path == catalogue.PRE_AUTH_PATH
                                                              and token is not None):
        return sealer.seal(actions.error(4003, "action not admitted on this path", "action_not_admitted"))

    replaced = app.faults.answer(request)
    if replaced is not None:
        return replaced
    session = user = None
    if catalogue.needs_session(request.path, request.action) or (request.path == catalogue.QUERY_PATH
                                                                 and token is not None):
        with state.lock:
            reason = session_problem(state, token, airport_id, device)
            if reason:
                return sealer.seal(actions.error(2002, "session ended", reason))
            session = state.sessions[token]
            user = state.users[session.user_id]
    ctx = actions.ActionContext(app, request, airport, device, key, session, user, inner["p"],
                                operation.id if operation else None)
    answer = _answer(app, request, ctx, operation, user, now)
    with state.lock:
        request.extra_headers = entry_pools.headers(state, airport_id, user)
    receipted = (operation is not None and is_finished(answer.c)
                 and request.header("X-Client-Operation-Receipt") == "completed-v1")
    return sealer.seal(answer, operation if receipted else None)


def _answer(app, request, ctx, operation, user, now):
    fault = app.faults.take(request, ("inner",))
    if fault is not None:
        params = fault.params
        return Answer(params["code"], dict(params.get("data", {})), params.get("message", "fault"),
                      params.get("reason"), params.get("retry_after"))

    def work():
        with app.state.lock:
            answer = actions.run(ctx)
        if isinstance(answer, entitlement.Held):
            answer = answer.settle(app.state)
        return answer, is_finished(answer.c)

    # All polls of one QR session share an operation; their answers must never be replayed.
    if operation is None or request.action == "qr.status":
        return work()[0]
    identity = ("query", ctx.airport.id, ctx.device, user.id if user else None)
    try:
        answer, _ = app.query_operations.run(operation.id, identity,
                                             fingerprint({"a": request.action, "p": ctx.params}), now, work,
                                             request.hold)
    except Conflict:
        return actions.error(4090, "operation id reused for another request")
    except Running:
        return actions.error(4091, "operation still running")
    return answer
