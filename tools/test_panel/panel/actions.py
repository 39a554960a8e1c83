"""The actions behind the sealed query paths. Sign-in, account and device actions keep state; every
other admitted action answers the data set for it through the control API ({} unless set)."""
import copy
import secrets
from dataclasses import dataclass, field
from typing import Any, Optional

from . import bundles, entry_pools
from .keys import new_credential
from .sessions import SESSION_LIFETIME, open_session, revoke_user_sessions

LOGIN_FAILURE_LIMIT = 5
LOGIN_COOLDOWN = 60
VERIFY_COOLDOWN = 60
VERIFY_CODE_LIFETIME = 600


@dataclass
class Answer:
    c: int = 0
    d: dict = field(default_factory=dict)
    m: str = ""
    reason: Optional[str] = None
    retry_after: Optional[int] = None


def error(code, message, reason=None, retry_after=None):
    return Answer(code, {}, message, reason, retry_after)


def _params_invalid(message="invalid parameters"):
    return error(4001, message, "params_invalid")


@dataclass
class ActionContext:
    app: Any
    request: Any
    airport: Any
    device: str
    key: Any
    session: Any
    user: Any
    params: dict
    operation_id: Optional[str]

    @property
    def state(self):
        return self.app.state

    @property
    def action(self):
        return self.request.action

    def text(self, name):
        value = self.params.get(name)
        return value if isinstance(value, str) and value else None


_HANDLERS = {}


def handles(*actions):
    def register(fn):
        for action in actions:
            _HANDLERS[action] = fn
        return fn
    return register


def run(ctx):
    """Called with the state lock held."""
    return _HANDLERS.get(ctx.action, _fixture)(ctx)


def _fixture(ctx):
    fixtures = ctx.state.fixtures
    if ctx.action in fixtures:
        return Answer(d=copy.deepcopy(fixtures[ctx.action]))
    return Answer(d={})


def _acknowledgement(accepted, deduped=False):
    return {"accepted": accepted, "rejected": 0, "acknowledged": True, "retryable": False,
            "permanently_rejected": False, "deduped": deduped, "disposition": "duplicate" if deduped else "accepted"}


@handles("client.telemetry.ingest", "client.telemetry.preauth")
def _ingest(ctx):
    """Keeps each payload once: a repeated payload id is answered alike, marked as a duplicate and
    not counted again. Events are kept by event id. A fixture set for the operation answers instead
    (partial or non-terminal acknowledgements)."""
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    payload_id, kind, events = ctx.text("payload_id"), ctx.text("kind"), ctx.params.get("events")
    if payload_id is None or kind not in ("events", "flow") or not isinstance(events, list):
        return _params_invalid()
    state = ctx.state
    if payload_id in state.telemetry_payloads:
        return Answer(d=_acknowledgement(len(events), deduped=True))
    state.telemetry_payloads[payload_id] = {"kind": kind, "operation": ctx.action, "events": copy.deepcopy(events)}
    for event in events:
        if isinstance(event, dict) and isinstance(event.get("event_id"), str):
            state.telemetry_events.setdefault(event["event_id"], copy.deepcopy(event))
    return Answer(d=_acknowledgement(len(events)))


@handles("airport.2fa_verify")
def _two_factor_verify(ctx):
    """Grants a debug token ("<expiry in Unix seconds>.<hex>.<hex>") for the code set on the control
    API, valid for its expires_in seconds; any other code answers valid false. A fixture set for
    the operation answers instead."""
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    code, granted = ctx.text("code"), ctx.state.two_factor
    if code is None:
        return _params_invalid()
    if granted is None or code != granted["code"]:
        return Answer(d={"valid": False, "remaining_tries": 4})
    lifetime = granted["expires_in"]
    token = "%d.%s.%s" % (int(ctx.state.now()) + lifetime, secrets.token_hex(8), secrets.token_hex(16))
    return Answer(d={"valid": True, "debug_token": token, "expires_in": lifetime, "remaining_tries": 5})


@handles("client.crash.report")
def _crash_report(ctx):
    """Keeps each report once, by crash id; a repeated id is acknowledged as a duplicate. A fixture
    set for the operation answers instead."""
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    crash_id = ctx.text("crash_id")
    if not crash_id:
        return _params_invalid()
    reports = ctx.state.crash_reports
    if crash_id in reports:
        return Answer(d=_acknowledgement(1, deduped=True))
    reports[crash_id] = copy.deepcopy(ctx.params)
    return Answer(d=_acknowledgement(1))


def sign_in_caps(airport):
    offered = bool(airport.features.get("send_verify"))
    return {"forget_password": offered, "send_verify": offered, "_v": 1}


def _sign_in(ctx, user):
    """A new session for (airport, device, user); the device's credential line is rotated."""
    state, key = ctx.state, ctx.key
    if (user.id, ctx.device) in state.removed_devices:
        # Signed in again by hand after a removal: the sessions from before stay ended.
        for old in state.sessions.values():
            if old.user_id == user.id and old.device == ctx.device:
                old.revoked = True
        state.removed_devices.discard((user.id, ctx.device))
    session = open_session(state, ctx.airport.id, ctx.device, user.id)
    if key.credential in state.credentials:
        state.credentials[key.credential].active = False
    credential = new_credential(state, ctx.airport.id, ctx.device)
    key.credential = credential.value
    return Answer(d={"s": session.token, "refresh_credential": credential.value, "u": user.info(),
                     "caps": sign_in_caps(ctx.airport)})


@handles("auth.login")
def _login(ctx):
    state, email, password = ctx.state, ctx.text("e"), ctx.text("k")
    if email is None or password is None:
        return _params_invalid()
    now, folded = state.now(), email.lower()
    failures, cooldown_until = state.login_failures.get(folded, (0, 0))
    if now < cooldown_until:
        return error(4213, "too many failed sign-ins", "auth_cooldown", cooldown_until - now)
    user = state.user_by_email(email)
    if user is None or user.password != password:
        failures += 1
        state.login_failures[folded] = (0, now + LOGIN_COOLDOWN) if failures >= LOGIN_FAILURE_LIMIT else (failures, 0)
        return error(2001, "wrong e-mail or password", "session_invalid_credentials")
    if user.disabled:
        return error(4003, "account disabled", "account_inactive")
    state.login_failures.pop(folded, None)
    return _sign_in(ctx, user)


def _take_code(state, email, code):
    """Whether the code is the live one last sent to the e-mail; a match uses it up."""
    sent = state.verify_codes.get(email.lower())
    if not isinstance(code, str) or sent is None or sent[0] != code or state.now() - sent[1] > VERIFY_CODE_LIFETIME:
        return False
    del state.verify_codes[email.lower()]
    return True


@handles("auth.register")
def _register(ctx):
    state, features = ctx.state, ctx.airport.features
    if not features.get("enable_register"):
        return error(4003, "registration is closed", "feature_disabled")
    email, password = ctx.text("e"), ctx.text("k")
    if email is None or "@" not in email or password is None:
        return _params_invalid()
    if state.user_by_email(email) is not None:
        return _params_invalid("e-mail already registered")
    invite = ctx.params.get("ic")
    if invite is not None and not any(u.invite_code == invite for u in state.users.values()):
        return _params_invalid("unknown invite code")
    if (features.get("email_verify") or "ec" in ctx.params) and not _take_code(state, email, ctx.params.get("ec")):
        return _params_invalid("wrong e-mail code")
    return _sign_in(ctx, state.add_user(email, password))


@handles("auth.token_login")
def _token_login(ctx):
    state, token = ctx.state, ctx.params.get("token")
    if not isinstance(token, str) or len(token) != 64 or any(ch not in "0123456789abcdef" for ch in token):
        return _params_invalid()
    grant = state.login_tokens.get(token)
    if grant is None or grant.used or grant.airport != ctx.airport.id or state.now() > grant.expires_at:
        return error(2001, "login link expired", "credential_unknown")
    grant.used = True
    user = state.users[grant.user_id]
    if user.disabled:
        return error(4003, "account disabled", "account_inactive")
    return _sign_in(ctx, user)


@handles("auth.logout")
def _logout(ctx):
    state = ctx.state
    ctx.session.revoked = True
    if ctx.key.credential in state.credentials:
        state.credentials[ctx.key.credential].active = False
    return Answer()


def _send_code(ctx, email):
    state, now = ctx.state, ctx.state.now()
    sent = state.verify_codes.get(email.lower())
    if sent is not None and now - sent[1] < VERIFY_COOLDOWN:
        return error(4213, "wait before asking for another code", "auth_cooldown", VERIFY_COOLDOWN - (now - sent[1]))
    state.verify_codes[email.lower()] = ("%06d" % secrets.randbelow(1000000), now)
    return Answer()


@handles("auth.send_verify")
def _send_verify(ctx):
    email = ctx.text("e")
    return _params_invalid() if email is None or "@" not in email else _send_code(ctx, email)


@handles("auth.forget")
def _forget(ctx):
    state, email = ctx.state, ctx.text("e")
    if email is None or "@" not in email:
        return _params_invalid()
    if "ec" not in ctx.params:
        return _send_code(ctx, email)
    password, user = ctx.text("k"), state.user_by_email(email)
    if password is None or user is None or not _take_code(state, email, ctx.params["ec"]):
        return _params_invalid("wrong e-mail code")
    user.password = password
    revoke_user_sessions(state, user.id)
    return Answer()


def _entry_pool(ctx):
    return entry_pools.model(ctx.state, ctx.airport.id, ctx.user.id)


@handles("entry.pool")
def _entry_pool_whole(ctx):
    pool = _entry_pool(ctx)
    return _fixture(ctx) if pool is None else Answer(d=pool.whole(ctx.params))


@handles("entry.pool.page")
def _entry_pool_page(ctx):
    pool = _entry_pool(ctx)
    return _fixture(ctx) if pool is None else Answer(d=pool.page(ctx.params))


@handles("entry.probe")
def _entry_probe(ctx):
    pool = entry_pools.model(ctx.state, ctx.airport.id, ctx.user.id, create=True)
    samples = ctx.params.get("samples")
    if not isinstance(samples, list):
        return _params_invalid()
    pool.samples.extend(samples)
    return Answer(d={"pool_version": pool.version})


@handles("user.bundle_runtime_fetch")
def _bundle_runtime_fetch(ctx):
    request = bundles.read_fetch_params(ctx.params)
    if request is None:
        return _params_invalid()
    return Answer(d=bundles.feed(ctx.state, ctx.airport.id, ctx.user.id).fetch(*request))


@handles("user.info")
def _user_info(ctx):
    return Answer(d={"u": ctx.user.info()})


@handles("user.sub")
def _user_sub(ctx):
    user, now = ctx.user, ctx.state.now()
    # An account whose access was revoked gets no subscription content.
    raw = user.subscription if user.access_state == "active" else ""
    data = {"raw": raw, "subscription_expired": user.expires != 0 and user.expires <= now,
            "quota_exceeded": user.total > 0 and user.upload + user.download >= user.total}
    if ctx.request.header("X-Client-Entitlement-Generation") == "1":
        data["entitlement_generation"] = user.entitlement_generation
    return Answer(d=data)


@handles("user.change_pwd")
def _change_password(ctx):
    old, new = ctx.params.get("old_password"), ctx.text("new_password")
    if old != ctx.user.password:
        return error(4001, "wrong password", "session_invalid_credentials")
    if new is None:
        return _params_invalid()
    ctx.user.password = new
    revoke_user_sessions(ctx.state, ctx.user.id, keep=ctx.session.token)
    return Answer()


@handles("session.refresh")
def _session_refresh(ctx):
    ctx.session.expires_at = ctx.state.now() + SESSION_LIFETIME
    return Answer(d={"refreshed": True, "expires_in_s": SESSION_LIFETIME})


def _names_user(value, user):
    # The client sends whichever id it resolved: the numeric id, the uuid or the e-mail.
    return value in (user.id, str(user.id), user.uuid, user.email) and not isinstance(value, bool)


@handles("device.register")
def _device_register(ctx):
    state, user, params = ctx.state, ctx.user, ctx.params
    if params.get("device_id") != ctx.device or not _names_user(params.get("user_id"), user):
        return _params_invalid()
    registered = state.user_devices(user.id)
    limit = state.device_limit(user, ctx.airport)
    if ctx.device not in registered:
        if len(registered) >= limit:
            return error(3001, "device limit reached (%d)" % limit)
        state.devices[(user.id, ctx.device)] = state.new_registration(
            ctx.device, _plain_text(params.get("device_name")), _plain_text(params.get("device_type")))
        state.removed_devices.discard((user.id, ctx.device))
        registered = state.user_devices(user.id)
    registration = registered[ctx.device]
    registration["last_active"] = state.now()
    if isinstance(params.get("client_version"), str):
        registration["client_version"] = params["client_version"]
    return Answer(d={"device_id": ctx.device, "registered_at": registration["registered_at"],
                     "max_devices": limit, "current_devices": len(registered), "unlimited": False,
                     "devices": [state.device_entry(r, ctx.device) for r in registered.values()]})


def _plain_text(value):
    return value if isinstance(value, str) else ""


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


@handles("device.list")
def _device_list(ctx):
    state, user, params = ctx.state, ctx.user, ctx.params
    page, size = params.get("page", 1), params.get("page_size", 20)
    if not (_whole(page) and _whole(size)) or page < 1 or not 1 <= size <= 1000:
        return _params_invalid()
    registered = list(state.user_devices(user.id).values())
    shown = registered[(page - 1) * size:page * size]
    return Answer(d={"max_devices": state.device_limit(user, ctx.airport), "current_devices": len(registered),
                     "unlimited": False, "devices": [state.device_entry(r, ctx.device) for r in shown]})


@handles("device.remove")
def _device_remove(ctx):
    state, user = ctx.state, ctx.user
    target = ctx.params.get("target_device_id")
    if not isinstance(target, str) or not target:
        return _params_invalid()
    if (user.id, target) not in state.devices:
        return error(4100, "no such device")
    del state.devices[(user.id, target)]
    state.removed_devices.add((user.id, target))
    return Answer()


@handles("device.heartbeat")
def _heartbeat(ctx):
    state, user = ctx.state, ctx.user
    if ctx.device in state.kicked_devices:
        return error(3002, "this device was signed out from another device")
    registered = state.user_devices(user.id)
    if ctx.device not in registered:
        return error(3003, "this device is not registered")
    # Over a lowered limit the devices registered last are the ones taken offline.
    earliest = sorted(registered.values(), key=lambda r: (r["registered_at"], r["order"]))
    if ctx.device not in [r["device_id"] for r in earliest[:state.device_limit(user, ctx.airport)]]:
        return error(3004, "this device is offline: the account's device limit was lowered")
    registered[ctx.device]["last_active"] = state.now()
    return Answer(d={"is_valid": True, "next_heartbeat": state.next_heartbeat,
                     "subscription_version": state.subscription_version(user)})
