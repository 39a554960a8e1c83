"""Desktop QR sign-in: the desktop opens a QR session and polls it, a signed-in phone confirms it.
The token goes to the status operation of the first poll after confirmation, and only to it."""
import datetime
import hashlib
import hmac
import secrets
from urllib.parse import quote

from .actions import Answer, error, handles
from .checks import is_identity_text, is_platform, parse_decimal
from .sessions import open_session
from .state import QrSession

QR_LIFETIME = 180
PROOF_WINDOW = 300


def _iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


@handles("qr.init")
def _init(ctx):
    state, name, platform = ctx.state, ctx.params.get("dn"), ctx.params.get("pf")
    if not is_identity_text(name, 128) or not is_platform(platform):
        return error(4001, "invalid parameters", "params_invalid")
    session = QrSession(secrets.token_urlsafe(32), secrets.token_urlsafe(32), ctx.airport.id, ctx.device, name,
                        platform, state.now() + QR_LIFETIME)
    state.qr_sessions[session.sid] = session
    content = ("kindelvar://confirm-desktop?sid=" + session.sid + "&airport=" + session.airport + "&name="
               + quote(name, safe="") + "&platform=" + quote(platform, safe=""))
    return Answer(d={"sid": session.sid, "qr_content": content, "channel_secret": session.secret,
                     "expires_in_seconds": QR_LIFETIME, "expires_at": _iso(session.deadline)})


def _proof_holds(session, stamp, signature, now):
    seconds = parse_decimal(stamp)
    if seconds is None or not isinstance(signature, str) or abs(now - seconds) > PROOF_WINDOW:
        return False
    expected = hmac.new(session.secret.encode("utf-8"), (session.sid + ":" + stamp).encode("utf-8"),
                        hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, signature)


@handles("qr.status")
def _status(ctx):
    state, now = ctx.state, ctx.state.now()
    sid = ctx.params.get("sid")
    session = state.qr_sessions.get(sid) if isinstance(sid, str) else None
    if session is None or (session.airport, session.device) != (ctx.airport.id, ctx.device):
        return Answer(d={"status": "not_found"})
    if not _proof_holds(session, ctx.params.get("ts"), ctx.params.get("sig"), now):
        return error(4001, "QR proof required", "proof_required")
    if session.state == "revoked":
        return error(4100, "QR session revoked")
    if now > session.deadline:
        return Answer(d={"status": "expired"})
    if session.state == "pending":
        return Answer(d={"status": "pending"})
    if session.bound_operation is None and ctx.operation_id is not None:
        session.bound_operation = ctx.operation_id
    if ctx.operation_id is None or ctx.operation_id != session.bound_operation:
        return Answer(d={"status": "consumed"})
    return Answer(d={"status": "confirmed", "session_token": session.token, "airport_id": session.airport,
                     "user_info": state.users[session.user_id].info()})


def confirm(state, session, user):
    """Marks a pending QR session confirmed for the user and opens the desktop's session."""
    session.state, session.user_id = "confirmed", user.id
    session.token = open_session(state, session.airport, session.device, user.id).token


@handles("auth.confirm_desktop")
def _confirm_desktop(ctx):
    state = ctx.state
    if not ctx.airport.qr_login:
        return error(4003, "QR sign-in is off", "feature_disabled")
    sid = ctx.params.get("sid")
    session = state.qr_sessions.get(sid) if isinstance(sid, str) else None
    if session is None:
        return error(2001, "QR code expired", "credential_unknown")
    if session.airport != ctx.airport.id:
        return error(4001, "QR code of another airport", "params_invalid")
    if session.state != "pending" or state.now() > session.deadline:
        return error(2001, "QR code expired", "credential_unknown")
    confirm(state, session, ctx.user)
    return Answer(d={"sid": sid, "status": "confirmed"})
