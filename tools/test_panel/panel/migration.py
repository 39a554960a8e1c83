"""Device-id migration: a device whose id is known to collide gets a new id, key and credential; its
old keys, credential and sessions end at once."""
import secrets
from dataclasses import dataclass

from .canonical import fingerprint
from .checks import CLOCK_WINDOW, is_identity_text, is_int, is_platform, parse_device_operation
from .keys import issue_key, new_credential, rsa_public_key, wrap
from .sessions import Conflict, Running, revoke_device_sessions, session_problem
from .wire import failure, json_reply

OPERATION_MAX_AGE = 86400


@dataclass(frozen=True)
class Migration:
    operation_id: str
    created_at: int
    airport: str
    device: str
    body: dict
    public_key: object
    bearer: object


def _parse(request, now):
    head = parse_device_operation(request, now)
    if head is None:
        return None
    body, operation_id, created_at, airport, device = head
    name = body.get("device_name")
    if name is not None and (not isinstance(name, str) or len(name.encode("utf-8")) > 128):
        return None
    if not isinstance(body.get("refresh_credential"), str) or not is_identity_text(body.get("client_version"), 64):
        return None
    if not is_platform(body.get("platform")) or not is_int(body.get("timestamp")):
        return None
    public_key = rsa_public_key(body.get("public_key"))
    if public_key is None:
        return None
    authorization = request.header("Authorization") or ""
    bearer = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else None
    return Migration(operation_id, created_at, airport, device, body, public_key, bearer)


def handle(app, request):
    state = app.state
    now = state.now()
    migration = _parse(request, now)
    if migration is None:
        return failure(4001, "params_invalid")
    with state.lock:
        airport = state.airports.get(migration.airport)
        if airport is None or not airport.active:
            return failure(4003, "airport_inactive")
        if not airport.migration:
            return failure(4061, message="device migration unavailable")
    if abs(now - migration.body["timestamp"]) > CLOCK_WINDOW:
        return failure(1003, "clock_skew", "invalid transport timestamp")
    frozen = {k: v for k, v in migration.body.items() if k != "timestamp"}

    def work():
        with state.lock:
            return _migrate(state, migration, now)

    try:
        reply, _ = app.migrations.run(migration.operation_id, ("migrate", migration.airport, migration.device),
                                      fingerprint(frozen), now, work, request.hold)
    except Conflict:
        return failure(4090, message="operation id reused for another request")
    except Running:
        return failure(4091, message="operation still running")
    return reply


def _migrate(state, migration, now):
    """(reply, migrated)."""
    scope = (migration.airport, migration.device)
    if now - migration.created_at > OPERATION_MAX_AGE:
        return failure(4101, message="operation expired"), False
    if migration.created_at < state.newest_migration.get(scope, 0):
        return failure(4102, message="a newer migration of this device finished"), False
    credential = state.credentials.get(migration.body["refresh_credential"])
    if credential is None or (credential.airport, credential.device) != scope:
        return failure(4007, "credential_unknown"), False
    if not credential.active:
        return failure(4007, "credential_revoked"), False
    if migration.device not in state.collided:
        return failure(4060, message="device id not eligible for migration"), False

    proven = migration.bearer is not None and session_problem(state, migration.bearer, *scope) is None
    new_id = secrets.token_hex(16)
    for key in state.device_keys(*scope):
        key.deactivated = True
    for old in state.credentials.values():
        if (old.airport, old.device) == scope:
            old.active = False
    revoke_device_sessions(state, *scope)
    if proven:
        user_id = state.sessions[migration.bearer].user_id
        registration = state.devices.pop((user_id, migration.device), None)
        if registration is not None:
            state.devices[(user_id, new_id)] = {**registration, "device_id": new_id}
    fresh = new_credential(state, migration.airport, new_id)
    key = issue_key(state, migration.airport, new_id, supersede=False, credential=fresh.value)
    state.newest_migration[scope] = max(state.newest_migration.get(scope, 0), migration.created_at)
    data = {"new_device_id": new_id, "key_id": key.key_id, "expires_at": key.expires_at, "algorithm": "AES-256-GCM",
            "encrypted_key": wrap(migration.public_key, key.key),
            "encrypted_refresh_credential": wrap(migration.public_key, fresh.value.encode("utf-8")),
            "session_proven": proven, "slot_inherited": proven}
    return json_reply({"code": 0, "message": "", "data": data}), True
