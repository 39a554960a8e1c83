"""The chat's image endpoint: POST uploads the raw bytes of an image message, GET by "X-CS-Seq"
answers them raw. Each request carries the bearer session, the key id, the device, the chat session
and a proof keyed with the key the panel issued the device; an upload is one message per
Idempotency-Key (4091 while the first is still being processed) and is answered sealed under that key.
Refusals before the chat is reached are HTTP errors."""
import hashlib
import hmac
import struct

from . import chat
from .actions import Answer, error
from .checks import is_canonical_uuid, is_device_id, is_identity_text, is_int, parse_decimal
from .query import Operation, _key_problem, _Sealer, is_finished
from .sessions import Conflict, Running, session_problem
from .wire import Reply, json_reply

UPLOAD_LABEL = "tessoran-chat-image-upload-auth-v3"
DOWNLOAD_LABEL = "tessoran-chat-image-download-auth-v3"
MAX_IMAGE = 5242880


def proof(label, fields, key):
    message = label.encode() + b"\0" + b"".join(struct.pack(">I", len(f.encode())) + f.encode() for f in fields)
    return hmac.new(hashlib.sha256(key).hexdigest().encode(), message, hashlib.sha256).hexdigest()


def _refused(status, reason):
    return json_reply({"message": reason.replace("_", " "), "reason": reason}, status)


def handle(app, request):
    state = app.state
    airport_id, device, key_id = request.header("X-Airport-ID"), request.header("X-Device-ID"), request.header("X-Key-ID")
    uuid, given = request.header("X-CS-Session-UUID"), request.header("X-CS-Image-Proof") or ""
    bearer = request.header("Authorization") or ""
    if not is_identity_text(airport_id, 128) or not is_device_id(device) or not is_identity_text(key_id, 64) \
            or not uuid or not bearer.startswith("Bearer "):
        return _refused(400, "header_missing")
    token = bearer[len("Bearer "):]
    now = state.now()
    with state.lock:
        airport = state.airports.get(airport_id)
        if airport is None or not airport.active:
            return _refused(403, "airport_inactive")
        key = state.keys.get(key_id)
        if _key_problem(key, airport_id, device, now):
            return _refused(401, "key_invalid")
        if session_problem(state, token, airport_id, device):
            return _refused(401, "session_invalid")
        user_id = state.sessions[token].user_id
        if chat.owned(state, uuid, user_id, airport_id) is None:
            return _refused(404, "chat_session_unknown")
    if request.method == "GET":
        seq = parse_decimal(request.header("X-CS-Seq"))
        fields = [airport_id, device, key_id, token, uuid, str(seq)]
        if not is_int(seq) or not hmac.compare_digest(proof(DOWNLOAD_LABEL, fields, key.key), given):
            return _refused(403, "proof_invalid")
        with state.lock:
            image = chat.owned(state, uuid, user_id, airport_id)["images"].get(seq, b"")
        return Reply(200, image, "application/octet-stream")
    return _upload(app, request, key, user_id, airport_id, device, key_id, token, uuid, given, now)


def _upload(app, request, key, user_id, airport_id, device, key_id, token, uuid, given, now):
    state, body = app.state, request.body or b""
    operation_id = request.header("Idempotency-Key")
    created_at = parse_decimal(request.header("X-Client-Operation-Created-At"))
    if not is_canonical_uuid(operation_id) or not is_int(created_at) or created_at <= 0:
        return _refused(400, "operation_invalid")
    digest = hashlib.sha256(body).hexdigest()
    fields = [airport_id, device, key_id, token, operation_id, str(created_at), uuid, digest]
    if not hmac.compare_digest(proof(UPLOAD_LABEL, fields, key.key), given):
        return _refused(403, "proof_invalid")
    request.action = "cs.send_image"

    def work():
        with state.lock:
            session = chat.owned(state, uuid, user_id, airport_id)
            if not body or len(body) > MAX_IMAGE:
                answer = error(4001, "invalid image", "params_invalid")
            elif session["status"] in chat.ENDED:
                answer = error(4009, "chat session ended", "session_ended")
            else:
                answer = Answer(d={"seq": chat.append(state, session, "user", "image", image=body)["seq"]})
        return answer, is_finished(answer.c)

    try:
        answer, _ = app.query_operations.run(operation_id, ("cs.image", airport_id, device, user_id),
                                             uuid + "/" + digest, now, work, request.hold)
    except Conflict:
        answer = error(4090, "operation id reused for another request")
    except Running:
        answer = error(4091, "operation still running")
    receipted = is_finished(answer.c) and answer.c != 4090 \
        and request.header("X-Client-Operation-Receipt") == "completed-v1"
    return _Sealer(app, request, key.key).seal(answer, Operation(operation_id, created_at) if receipted else None)
