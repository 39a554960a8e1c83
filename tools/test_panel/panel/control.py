"""The control API on the plain loopback port: tests set the panel up, switch faults on, take
shortcuts past sign-in and read back what the panel saw. JSON in, JSON out.

GET /log?since=N answers {"entries": the logged requests after sequence number N, oldest first,
"first": the sequence number of the oldest entry the log still holds, or null when it is empty}.
Entries never change once logged, so a reader that keeps what it read asks only for what is new,
and drops what "first" says the panel dropped (a reset, or the oldest beyond the log's limit)."""
import dataclasses
import secrets
import time
from urllib.parse import parse_qs

from . import bundles, chat, diag, entitlement, entry_pools, lane_blobs, qr, rules, shop
from .canonical import loads_strict
from .checks import b64encode
from .keys import issue_key, new_credential
from .sessions import open_session
from .state import Airport, LoginToken, User, default_features
from .wire import json_reply

LOGIN_TOKEN_LIFETIME = 600


class ControlError(ValueError):
    pass


def _need(body, name, kind=None):
    if name not in body or (kind is not None and not isinstance(body[name], kind)):
        raise ControlError("missing or bad " + name)
    return body[name]


class Control:
    def __init__(self, app):
        self.app = app
        state = app.state
        self._routes = {
            ("POST", "/reset"): lambda b: app.reset() or {},
            ("POST", "/airports"): self._airport,
            ("POST", "/users"): self._user,
            ("POST", "/users/device-limit"): self._device_limit,
            ("POST", "/users/entitlement"): self._entitlement,
            ("POST", "/devices"): self._register_device,
            ("POST", "/devices/removed"): self._remove_device,
            ("POST", "/devices/last-active"): self._last_active,
            ("POST", "/heartbeat"): self._heartbeat,
            ("POST", "/devices/kicked"): lambda b: state.kicked_devices.add(_need(b, "device_id", str)) or {},
            ("POST", "/collided"): self._collided,
            ("GET", "/log"): lambda q: app.log_window(int(q.get("since", "0"))),
            ("POST", "/login-tokens"): self._login_token,
            ("GET", "/verify-code"): self._verify_code,
            ("GET", "/qr-sessions"): lambda q: {"sessions": [dataclasses.asdict(s) for s in state.qr_sessions.values()]},
            ("POST", "/qr-sessions/confirm"): self._confirm_qr,
            ("POST", "/qr-sessions/revoke"): self._revoke_qr,
            ("POST", "/clock"): self._clock,
            ("POST", "/keys/lifetime"): self._key_lifetime,
            ("POST", "/keys/expire"): self._expire_key,
            ("POST", "/keys/deactivate"): self._deactivate_key,
            ("POST", "/keys/issue"): self._issue_key,
            ("POST", "/sessions/open"): self._open_session,
            ("POST", "/faults"): lambda b: {"id": app.faults.add(b)},
            ("POST", "/faults/clear"): lambda b: app.faults.clear() or {},
            ("POST", "/faults/release"): lambda b: app.faults.release(b.get("id")) or {},
            ("GET", "/faults/held"): lambda q: {"held": app.faults.held()},
            ("POST", "/transport-document"): lambda b: app.documents.publish(_need(b, "payload", (dict, str))),
            ("POST", "/fixtures"): self._fixture,
            ("POST", "/entry-pools"): self._entry_pool,
            ("GET", "/entry-pools/samples"): self._entry_pool_samples,
            ("POST", "/lane-sets"): self._lane_sets,
            ("POST", "/bundles/publish"): lambda b: self._bundle_feed(b).publish(app.documents, _need(b, "envelope", dict)),
            ("POST", "/bundles/withdraw"): lambda b: self._bundle_feed(b).withdraw(_need(b, "bundle_id", str)) or {},
            ("POST", "/bundles/verdict"): lambda b: self._bundle_feed(b).set_verdict(
                _need(b, "engaged"), b.get("evaluated_scopes", bundles.DEFAULT_SCOPES)) or {},
            ("GET", "/bundles/trust"): lambda q: {"public_key": b64encode(app.documents.public_key())},
            ("GET", "/telemetry"): lambda q: {"payloads": state.telemetry_payloads, "events": state.telemetry_events},
            ("POST", "/cs/messages"): lambda b: chat.control_message(state, b),
            ("POST", "/cs/status"): lambda b: chat.control_status(state, b),
            ("POST", "/cs/fail-polls"): lambda b: chat.control_fail_polls(state, b),
            ("GET", "/cs/sessions"): lambda q: chat.control_sessions(state),
            ("GET", "/crash_reports"): lambda q: {"reports": state.crash_reports},
            ("POST", "/diag/script"): lambda b: diag.control_script(state, b),
            ("POST", "/diag/script/clear"): lambda b: state.diag_script.clear() or {},
            ("POST", "/diag/chunk-bytes"): lambda b: diag.control_chunk_bytes(state, b),
            ("GET", "/diag/packs"): lambda q: diag.control_packs(state),
            ("POST", "/rules/upstreams"): lambda b: rules.control_upstream(state, b),
            ("POST", "/rules/default-groups"): lambda b: rules.control_default_groups(state, self._airport_id(b), b),
            ("POST", "/rules/quota"): lambda b: rules.control_quota(state, self._airport_id(b), self._user_of(b).id, b),
            ("POST", "/rules/preview-lifetime"): self._preview_lifetime,
            ("POST", "/rules/subscriptions"): lambda b: rules.control_seed(state, self._airport_id(b),
                                                                           self._user_of(b).id, b),
            ("GET", "/rules/subscriptions"): lambda q: rules.control_list(
                state, self._airport_id(q), self._user_of({"user_id": int(_need(q, "user_id"))}).id),
            ("POST", "/plans"): lambda b: self._by_airport(state.plans, b, "plans"),
            ("POST", "/pay-methods"): lambda b: self._by_airport(state.pay_methods, b, "methods"),
            ("POST", "/coupons"): self._coupon,
            ("POST", "/orders/settle"): lambda b: shop.settle(state, _need(b, "trade_no", str), _need(b, "outcome", str)),
            ("POST", "/orders/place"): lambda b: shop.place(state, self._user_of(b).id, self._airport_id(b),
                                                             b.get("plan_id"), b.get("period")),
            ("POST", "/orders/lifetime"): self._order_lifetime,
            ("GET", "/orders"): lambda q: {"orders": shop.orders_of(state, int(_need(q, "user_id")))},
            ("GET", "/ledger"): self._ledger,
            ("POST", "/two-factor"): self._two_factor,
        }

    # -- the site of the control port

    def resets_before_reading(self, request):
        return False

    def date(self, request):
        return int(time.time())

    def finish(self, request, reply):
        return reply

    def dispatch(self, request):
        route = self._routes.get((request.method, request.path))
        if route is None:
            return json_reply({"error": "unknown control call"}, 404)
        try:
            if request.method == "GET":
                argument = {k: v[0] for k, v in parse_qs(request.query).items()}
            else:
                argument = loads_strict(request.body) if request.body else {}
                if not isinstance(argument, dict):
                    raise ControlError("the body must be a JSON object")
            with self.app.state.lock:
                return json_reply(route(argument))
        except (ValueError, KeyError) as e:
            return json_reply({"error": str(e)}, 400)

    # -- calls

    def _airport(self, body):
        state = self.app.state
        airport_id = _need(body, "id", str)
        airport = state.airports.get(airport_id) or Airport(airport_id)
        for name in ("name", "app_name", "active", "qr_login", "migration", "panel_type", "invite_domain",
                     "entitlement_watch", "caps"):
            if name in body:
                setattr(airport, name, body[name])
        if "features" in body:
            airport.features = {**default_features(), **_need(body, "features", dict)}
        state.airports[airport_id] = airport
        return dataclasses.asdict(airport)

    def _user(self, body):
        fields = {f.name for f in dataclasses.fields(User)} - {"id", "email", "password"}
        unknown = set(body) - fields - {"email", "password"}
        if unknown:
            raise ControlError("unknown user fields: " + ", ".join(sorted(unknown)))
        user = self.app.state.add_user(_need(body, "email", str), _need(body, "password", str),
                                       **{k: v for k, v in body.items() if k in fields})
        return dataclasses.asdict(user)

    def _user_of(self, body):
        user = self.app.state.users.get(_need(body, "user_id", int))
        if user is None:
            raise ControlError("unknown user")
        return user

    def _airport_id(self, body):
        airport_id = body.get("airport_id", self.app.documents.airport_id)
        if airport_id not in self.app.state.airports:
            raise ControlError("unknown airport")
        return airport_id

    def _preview_lifetime(self, body):
        rules.book(self.app.state).preview_lifetime = _need(body, "seconds", int)
        return {}

    def _entry_pool(self, body):
        unknown = set(body) - set(entry_pools.FIELDS) - {"user_id", "airport_id"}
        if unknown:
            raise ControlError("unknown entry pool fields: " + ", ".join(sorted(unknown)))
        pool = entry_pools.model(self.app.state, self._airport_id(body), self._user_of(body).id, create=True)
        pool.update(body)
        return {"version": pool.version}

    def _lane_sets(self, body):
        unknown = set(body) - {"user_id", "airport_id", "ip", "rules", "fault"}
        if unknown:
            raise ControlError("unknown lane set fields: " + ", ".join(sorted(unknown)))
        airport_id, user_id = self._airport_id(body), self._user_of(body).id
        pool = entry_pools.model(self.app.state, airport_id, user_id)
        if pool is None:
            raise ControlError("no entry pool for this user")
        try:
            return self.app.lane_blobs.publish(pool, (airport_id, user_id), body)
        except lane_blobs.LaneSetError as e:
            raise ControlError(str(e)) from e

    def _entry_pool_samples(self, query):
        pool = entry_pools.model(self.app.state, query.get("airport_id", self.app.documents.airport_id),
                                 int(query.get("user_id", "0")))
        return {"samples": pool.samples if pool else []}

    def _bundle_feed(self, body):
        return bundles.feed(self.app.state, self._airport_id(body), self._user_of(body).id)

    def _entitlement(self, body):
        """{"user_id", "access_state", "reason_code"?, "watch"?}: a new state moves the generation on."""
        user = self._user_of(body)
        if "watch" in body:
            user.entitlement_watch = _need(body, "watch", bool)
        if "access_state" in body:
            access_state = _need(body, "access_state", str)
            if access_state not in entitlement.ACCESS_STATES:
                raise ControlError("unknown access state")
            reason = body.get("reason_code")
            if reason is not None and not isinstance(reason, str):
                raise ControlError("missing or bad reason_code")
            entitlement.set_entitlement(self.app.state, user, access_state, reason)
        return {"generation": user.entitlement_generation, "access_state": user.access_state}

    def _device_limit(self, body):
        self._user_of(body).device_limit = _need(body, "limit", int)
        return {}

    def _register_device(self, body):
        user, device = self._user_of(body), _need(body, "device_id", str)
        registration = self.app.state.new_registration(device, body.get("device_name", ""),
                                                       body.get("device_type", ""))
        self.app.state.devices[(user.id, device)] = registration
        return registration

    def _last_active(self, body):
        registration = self.app.state.devices.get((self._user_of(body).id, _need(body, "device_id", str)))
        if registration is None:
            raise ControlError("unknown device")
        registration["last_active"] = _need(body, "at", int)
        return dict(registration)

    def _heartbeat(self, body):
        state = self.app.state
        if "next_heartbeat" in body:
            state.next_heartbeat = _need(body, "next_heartbeat", int)
        if "user_id" in body:
            user = self._user_of(body)
            version = body.get("subscription_version")
            if version is None:
                state.subscription_versions.pop(user.id, None)
            else:
                state.subscription_versions[user.id] = _need(body, "subscription_version", str)
        return {"next_heartbeat": state.next_heartbeat}

    def _remove_device(self, body):
        state, user, device = self.app.state, self._user_of(body), _need(body, "device_id", str)
        state.devices.pop((user.id, device), None)
        state.removed_devices.add((user.id, device))
        return {}

    def _collided(self, body):
        self.app.state.collided[_need(body, "device_id", str)] = body.get("label", "X")
        return {}

    def _login_token(self, body):
        state, user, airport_id = self.app.state, self._user_of(body), self._airport_id(body)
        token = secrets.token_hex(32)
        state.login_tokens[token] = LoginToken(user.id, airport_id, state.now() + LOGIN_TOKEN_LIFETIME)
        return {"token": token, "link": "kindelvar://login?airport=" + airport_id + "&token=" + token}

    def _verify_code(self, query):
        sent = self.app.state.verify_codes.get(_need(query, "email", str).lower())
        if sent is None:
            raise ControlError("no code sent to that address")
        return {"code": sent[0], "sent_at": sent[1]}

    def _qr_session(self, body):
        session = self.app.state.qr_sessions.get(_need(body, "sid", str))
        if session is None:
            raise ControlError("unknown QR session")
        return session

    def _confirm_qr(self, body):
        session = self._qr_session(body)
        if session.state != "pending":
            raise ControlError("QR session is not pending")
        qr.confirm(self.app.state, session, self._user_of(body))
        return dataclasses.asdict(session)

    def _revoke_qr(self, body):
        self._qr_session(body).state = "revoked"
        return {}

    def _clock(self, body):
        self.app.clock.offset = _need(body, "offset", int)
        return {"now": self.app.clock.now()}

    def _key_lifetime(self, body):
        self.app.state.key_lifetime = _need(body, "seconds", int)
        return {}

    def _key(self, body):
        key = self.app.state.keys.get(_need(body, "key_id", str))
        if key is None:
            raise ControlError("unknown key")
        return key

    def _expire_key(self, body):
        key = self._key(body)
        # Past the 60 s grace unless told when.
        key.expires_at = body.get("expires_at", self.app.state.now() - 61)
        return {"expires_at": key.expires_at}

    def _deactivate_key(self, body):
        self._key(body).deactivated = True
        return {}

    def _issue_key(self, body):
        state, airport_id, device = self.app.state, self._airport_id(body), _need(body, "device_id", str)
        credential = new_credential(state, airport_id, device)
        key = issue_key(state, airport_id, device, supersede=False, credential=credential.value)
        return {"key_id": key.key_id, "key": b64encode(key.key), "expires_at": key.expires_at,
                "refresh_credential": credential.value}

    def _open_session(self, body):
        user = self._user_of(body)
        session = open_session(self.app.state, self._airport_id(body), _need(body, "device_id", str), user.id)
        return {"token": session.token, "expires_at": session.expires_at}

    def _by_airport(self, table, body, name):
        table[self._airport_id(body)] = _need(body, name, list)
        return {}

    def _coupon(self, body):
        """{"code", "percent" or "amount" (cents), "plan_ids"?, "airport_id"?}"""
        coupon = {k: body[k] for k in ("percent", "amount", "plan_ids") if k in body}
        if ("percent" in coupon) == ("amount" in coupon):
            raise ControlError("a coupon takes one of percent and amount")
        self.app.state.coupons.setdefault(self._airport_id(body), {})[_need(body, "code", str)] = coupon
        return {}

    def _order_lifetime(self, body):
        self.app.state.order_lifetime = _need(body, "seconds", int)
        return {}

    def _ledger(self, query):
        state, user_id = self.app.state, int(_need(query, "user_id"))
        user = state.users.get(user_id)
        if user is None:
            raise ControlError("unknown user")
        return {"entries": state.ledger.get(user_id, []), "balance": user.balance}

    def _two_factor(self, body):
        """{code, expires_in = 600}: the one code "airport.2fa_verify" grants a debug token for."""
        expires_in = body.get("expires_in", 600)
        if not isinstance(expires_in, int) or isinstance(expires_in, bool):
            raise ControlError("expires_in must be an integer")
        self.app.state.two_factor = {"code": _need(body, "code", str), "expires_in": expires_in}

    def _fixture(self, body):
        self.app.state.fixtures[_need(body, "action", str)] = _need(body, "data", dict)
        return {}
