"""The customer-service chat: one session per user and airport until it is resolved or closed,
messages numbered in order within it, and the control API's hand in it (agent, AI and system
messages, the status, failing polls). Called with the state lock held."""
import datetime
import secrets

from .actions import Answer, error, handles

ENDED = ("resolved", "closed")


def _state(ctx_state):
    if not hasattr(ctx_state, "chat") or ctx_state.chat.get("epoch") is not ctx_state.users:
        # A reset gives the state new user tables: the chat starts over with them.
        ctx_state.chat = {"epoch": ctx_state.users, "sessions": {}, "fail_polls": 0}
    return ctx_state.chat


def _iso(now):
    return datetime.datetime.fromtimestamp(now, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def append(state, session, role, content_type, text=None, image=None):
    """The next message of the session; an image message keeps its bytes for GET by seq."""
    session["seq"] += 1
    message = {"seq": session["seq"], "role": role, "content_type": content_type, "text": text,
               "created_at": _iso(state.now())}
    session["messages"].append(message)
    if image is not None:
        session["images"][session["seq"]] = image
    return message


def open_for(state, airport_id, user_id, params=None):
    chat = _state(state)
    for uuid, session in chat["sessions"].items():
        if session["airport"] == airport_id and session["user"] == user_id and session["status"] not in ENDED:
            if params is not None:
                session["opens"].append(params)
            return uuid
    uuid = "cs-" + secrets.token_hex(8)
    chat["sessions"][uuid] = {"airport": airport_id, "user": user_id, "status": "open", "seq": 0, "messages": [],
                              "images": {}, "opens": [params] if params is not None else []}
    return uuid


def owned(state, uuid, user_id, airport_id):
    """The user's own session of the airport; another user's, or none, is not found."""
    session = _state(state)["sessions"].get(uuid) if isinstance(uuid, str) else None
    if session is None or session["user"] != user_id or session["airport"] != airport_id:
        return None
    return session


def session_of(ctx, uuid):
    return owned(ctx.state, uuid, ctx.user.id, ctx.airport.id)


@handles("cs.open")
def _open(ctx):
    return Answer(d={"session_uuid": open_for(ctx.state, ctx.airport.id, ctx.user.id, dict(ctx.params))})


@handles("cs.send")
def _send(ctx):
    session = session_of(ctx, ctx.params.get("session_uuid"))
    text = ctx.text("text")
    if session is None:
        return error(4004, "no such chat session", "params_invalid")
    if text is None:
        return error(4001, "invalid parameters", "params_invalid")
    if session["status"] in ENDED:
        return error(4009, "chat session ended", "session_ended")
    return Answer(d={"seq": append(ctx.state, session, "user", "text", text)["seq"]})


@handles("cs.history")
def _history(ctx):
    chat = _state(ctx.state)
    if chat["fail_polls"] > 0:
        chat["fail_polls"] -= 1
        return error(5000, "chat history unavailable")
    session = session_of(ctx, ctx.params.get("session_uuid"))
    since = ctx.params.get("since", 0)
    if session is None or not isinstance(since, int) or isinstance(since, bool):
        return error(4004, "no such chat session", "params_invalid")
    return Answer(d={"status": session["status"], "messages": [m for m in session["messages"] if m["seq"] > since]})


# -- the control API's calls

def control_message(state, body):
    session = _state(state)["sessions"].get(body.get("session_uuid"))
    role = body.get("role")
    if session is None or role not in ("agent", "ai", "system") or not isinstance(body.get("text"), str):
        raise ValueError("a session, a role of agent, ai or system and a text are needed")
    return append(state, session, role, "text", body["text"])


def control_status(state, body):
    session = _state(state)["sessions"].get(body.get("session_uuid"))
    if session is None or body.get("status") not in ("open", "agent", "ai", "resolved", "closed"):
        raise ValueError("a session and a known status are needed")
    session["status"] = body["status"]
    return {"status": session["status"]}


def control_fail_polls(state, body):
    count = body.get("count")
    if not isinstance(count, int) or count < 0:
        raise ValueError("a count is needed")
    _state(state)["fail_polls"] = count
    return {}


def control_sessions(state):
    return {"sessions": [{"session_uuid": uuid, "airport_id": s["airport"], "user_id": s["user"], "status": s["status"],
                          "messages": s["messages"], "opens": s["opens"], "images": sorted(s["images"])}
                         for uuid, s in _state(state)["sessions"].items()]}
