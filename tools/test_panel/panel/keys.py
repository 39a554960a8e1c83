"""Client key registration and refresh: the checks in their fixed order, the refresh proof, and the
key state of an (airport, device) with its refresh credentials."""
import hashlib
import hmac
import secrets
import struct
from dataclasses import dataclass

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.serialization import load_der_public_key

from .canonical import fingerprint
from .checks import CLOCK_WINDOW, b64decode, b64encode, is_identity_text, is_int, is_platform, parse_device_operation
from .sessions import Conflict, Running
from .state import Credential, Key
from .wire import failure, json_reply

OPERATION_MAX_AGE = 86400
REFRESH_WINDOW_AFTER_EXPIRY = 30 * 86400


@dataclass(frozen=True)
class KeyOperation:
    kind: str
    operation_id: str
    created_at: int
    airport: str
    device: str
    body: dict


def _oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def wrap(public_key, data):
    return b64encode(public_key.encrypt(data, _oaep()))


def rsa_public_key(text):
    """The RSA-2048 key (e = 65537) of a base64 SubjectPublicKeyInfo, else None."""
    der = b64decode(text)
    if not der:
        return None
    try:
        key = load_der_public_key(der)
    except ValueError:
        return None
    if not isinstance(key, rsa.RSAPublicKey) or key.key_size != 2048 or key.public_numbers().e != 65537:
        return None
    return key


def new_credential(state, airport, device):
    credential = Credential("rcr_" + secrets.token_urlsafe(32), airport, device)
    state.credentials[credential.value] = credential
    return credential


def issue_key(state, airport, device, supersede, credential=None):
    """A new key; `supersede` retires the device's older keys after their grace period."""
    now = state.now()
    if supersede:
        for old in state.device_keys(airport, device):
            if old.superseded_at is None:
                old.superseded_at = now
    key = Key("kid_" + secrets.token_hex(16), secrets.token_bytes(32), airport, device, now + state.key_lifetime,
              credential)
    state.keys[key.key_id] = key
    return key


def _field(value):
    data = value.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def refresh_transcript(label, airport, device, key_id, public_key, operation_id, created_at, timestamp):
    return (label.encode("utf-8") + b"\x00" + _field(airport) + _field(device) + _field(key_id) + _field(public_key)
            + _field(operation_id) + _field(str(created_at)) + _field(str(timestamp)))


def refresh_proof(key, key_id, transcript):
    proof_key = key_id.encode("utf-8") + hashlib.sha256(key).hexdigest().encode("ascii")
    return hmac.new(proof_key, transcript, hashlib.sha256).hexdigest()


def _parse(request, kind, now):
    """The operation of a well-formed request, else None."""
    head = parse_device_operation(request, now)
    if head is None:
        return None
    body, operation_id, created_at, airport, device = head
    public_key = body.get("public_key")
    if not isinstance(public_key, str) or not 0 < len(public_key.encode("utf-8")) <= 16384:
        return None
    if not is_int(body.get("timestamp")):
        return None
    if kind == "register":
        if not is_identity_text(body.get("client_version"), 64) or not is_platform(body.get("platform")):
            return None
        if any(name in body and not isinstance(body[name], str) for name in ("qr_token", "refresh_credential")):
            return None
    else:
        if not is_identity_text(body.get("current_key_id"), 64) or not isinstance(body.get("signature"), str):
            return None
    return KeyOperation(kind, operation_id, created_at, airport, device, body)


def handle(app, request, kind):
    state = app.state
    now = state.now()
    operation = _parse(request, kind, now)
    if operation is None:
        return failure(4001, "params_invalid")
    with state.lock:
        airport = state.airports.get(operation.airport)
        if airport is None or not airport.active:
            return failure(4003, "airport_inactive")
    if abs(now - operation.body["timestamp"]) > CLOCK_WINDOW:
        return failure(1003, "clock_skew", "invalid transport timestamp")
    frozen = {k: v for k, v in operation.body.items() if k not in ("timestamp", "signature")}
    identity = (kind, operation.airport, operation.device)

    def work():
        with state.lock:
            return _checked_issue(app, operation, now)

    try:
        reply, _ = app.key_operations.run(operation.operation_id, identity, fingerprint(frozen), now, work,
                                          request.hold)
    except Conflict:
        return failure(4090, message="operation id reused for another request")
    except Running:
        return failure(4091, message="operation still running")
    return reply


def _checked_issue(app, operation, now):
    """(reply, issued): only an issued key is kept as the operation's answer."""
    state, body = app.state, operation.body
    scope = (operation.airport, operation.device)
    if now - operation.created_at > OPERATION_MAX_AGE:
        return failure(4101, message="operation expired"), False
    if operation.created_at < state.newest_key_operation.get(scope, 0):
        return failure(4102, message="a newer key operation finished"), False
    current = None
    if operation.kind == "refresh":
        current = state.keys.get(body["current_key_id"])
        if current is None or (current.airport, current.device) != scope:
            return failure(1001, "key_unknown"), False
        if current.is_deactivated(now) or now > current.expires_at + REFRESH_WINDOW_AFTER_EXPIRY:
            return failure(1001, "key_not_refreshable"), False
        transcript = refresh_transcript(app.refresh_label, operation.airport, operation.device, current.key_id,
                                        body["public_key"], operation.operation_id, operation.created_at,
                                        body["timestamp"])
        if not hmac.compare_digest(refresh_proof(current.key, current.key_id, transcript), body["signature"]):
            return failure(1003, "key_proof_rejected", "key proof rejected"), False
    public_key = rsa_public_key(body["public_key"])
    if public_key is None:
        return failure(4001, "key_material_invalid"), False
    presented = body.get("refresh_credential")
    if operation.kind == "register" and presented is not None:
        credential = state.credentials.get(presented)
        if credential is None or (credential.airport, credential.device) != scope:
            return failure(4007, "credential_unknown"), False
        if not credential.active:
            return failure(4007, "credential_revoked"), False

    data = {}
    if operation.kind == "refresh":
        key = issue_key(state, *scope, supersede=True, credential=current.credential)
    else:
        if presented is not None:
            state.credentials[presented].active = False
        credential = new_credential(state, *scope)
        key = issue_key(state, *scope, supersede=presented is not None, credential=credential.value)
        data["encrypted_refresh_credential"] = wrap(public_key, credential.value.encode("utf-8"))
    state.newest_key_operation[scope] = max(state.newest_key_operation.get(scope, 0), operation.created_at)
    data = {"key_id": key.key_id, "expires_at": key.expires_at, "algorithm": "AES-256-GCM",
            "encrypted_key": wrap(public_key, key.key), **data}
    return json_reply({"code": 0, "message": "", "data": data}), True
