"""Sessions of (airport, device, user) and durable operations: a finished operation answers the same
again, one that is still running answers 4091, a reused id for another request 4090."""
import secrets
import threading
from dataclasses import dataclass, field
from typing import Any, Optional

from .state import Session

SESSION_LIFETIME = 30 * 86400
OPERATION_RETENTION = 7 * 86400


def open_session(state, airport, device, user_id):
    session = Session(secrets.token_hex(32), airport, device, user_id, state.now() + SESSION_LIFETIME)
    state.sessions[session.token] = session
    return session


def session_problem(state, token, airport, device):
    """The reason a token does not open a session of this (airport, device), or None."""
    session = state.sessions.get(token) if isinstance(token, str) else None
    if session is None or session.revoked or state.now() > session.expires_at:
        return "session_missing_or_expired"
    if session.airport != airport or session.device != device:
        return "session_scope_mismatch"
    if (session.user_id, device) in state.removed_devices:
        return "device_removed"
    return None


def revoke_user_sessions(state, user_id, keep=None):
    for session in state.sessions.values():
        if session.user_id == user_id and session.token != keep:
            session.revoked = True


def revoke_device_sessions(state, airport, device):
    for session in state.sessions.values():
        if session.airport == airport and session.device == device:
            session.revoked = True


class Conflict(Exception):
    """The operation id belongs to another request."""


class Running(Exception):
    """The operation is being processed by another request."""


@dataclass
class _Record:
    identity: tuple
    fingerprint: str
    lock: threading.Lock = field(default_factory=threading.Lock)
    finished_at: Optional[int] = None
    answer: Any = None


class OperationStore:
    """Operations by id. `work` returns (answer, final); only final answers are kept, so a transient
    failure is processed anew when the same operation comes back."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = {}

    def clear(self):
        with self._lock:
            self._records.clear()

    def run(self, operation_id, identity, fingerprint, now, work, hold):
        """(answer, replayed); raises Conflict or Running. `hold` runs after the work while the
        operation still counts as running."""
        with self._lock:
            self._prune(now)
            record = self._records.get(operation_id)
            if record is None:
                record = self._records[operation_id] = _Record(identity, fingerprint)
            elif record.identity != identity or record.fingerprint != fingerprint:
                raise Conflict()
            elif record.finished_at is not None:
                return record.answer, True
        if not record.lock.acquire(blocking=False):
            raise Running()
        try:
            with self._lock:
                if record.finished_at is not None:
                    return record.answer, True
            try:
                answer, final = work()
                hold()
            except BaseException:
                self._forget(operation_id, record)
                raise
            if final:
                with self._lock:
                    record.answer, record.finished_at = answer, now
                    self._records.setdefault(operation_id, record)
            else:
                self._forget(operation_id, record)
            return answer, False
        finally:
            record.lock.release()

    def _forget(self, operation_id, record):
        with self._lock:
            if self._records.get(operation_id) is record:
                del self._records[operation_id]

    def _prune(self, now):
        stale = [k for k, r in self._records.items()
                 if r.finished_at is not None and now - r.finished_at > OPERATION_RETENTION]
        for k in stale:
            del self._records[k]
