"""One request as the endpoints see it, and the reply they give back to the HTTP layer."""
import re
import secrets
from dataclasses import dataclass, field
from typing import Any, Optional

from .canonical import compact

JSON_TYPE = "application/json; charset=utf-8"
_REQUEST_ID = re.compile(r"[0-9a-f]{16}")


@dataclass
class Request:
    origin: str
    method: str
    path: str
    headers: Any  # case-insensitive lookup (email.message.Message)
    query: str = ""
    body: bytes = b""
    action: Optional[str] = None
    request_id: str = ""
    # What the request log shows beside the raw request.
    decrypted: Any = None
    inner_answer: Any = None
    faulted: bool = False
    held: bool = False
    hold_hook: Any = None

    def __post_init__(self):
        sent = self.header("X-KQ-Request-Id")
        self.request_id = sent if sent and _REQUEST_ID.fullmatch(sent) else secrets.token_hex(8)

    def header(self, name):
        value = self.headers.get(name)
        return value.strip() if isinstance(value, str) else None

    def hold(self):
        """Runs the request's delay switch once: inside a running operation, or before the answer."""
        if not self.held:
            self.held = True
            if self.hold_hook:
                self.hold_hook(self)


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: Optional[str] = JSON_TYPE
    headers: list = field(default_factory=list)
    reset: bool = False  # abort the connection instead of answering


def json_reply(value, status=200, headers=()):
    return Reply(status, compact(value).encode("utf-8"), headers=list(headers))


def failure(code, reason=None, message=None, headers=()):
    """An unsealed answer with a top-level code, HTTP 200."""
    value = {"code": code, "message": message or (reason or "error").replace("_", " ")}
    if reason:
        value["reason"] = reason
    return json_reply(value, headers=headers)


