"""The entitlement watch and the account pages' actions: "system.caps" with the airport's watch
entry, the held long poll of "user.entitlement.watch" (answered early when the account's
entitlement changes, without the state lock while it waits), "invite.info" and "invite.generate"."""
import copy
import secrets
from dataclasses import dataclass
from typing import Callable

from .actions import Answer, _fixture, _params_invalid, _whole, error, handles

MAX_WAIT_MS = 15000
ACCESS_STATES = ("active", "expired", "over_quota", "banned", "disabled", "deleted", "inactive", "unknown")
CODE_ISSUING_PANELS = ("v2board", "xboard")


@dataclass
class Held:
    """An answer that waits for `ready` (checked under the state's change condition) at most
    `timeout` seconds, then is built by `answer` with the state lock held; `release` always runs."""
    ready: Callable[[], bool]
    timeout: float
    answer: Callable[[], Answer]
    release: Callable[[], None]

    def settle(self, state):
        try:
            with state.entitlement_changed:
                state.entitlement_changed.wait_for(self.ready, self.timeout)
            with state.lock:
                return self.answer()
        finally:
            with state.lock:
                self.release()


def set_entitlement(state, user, access_state, reason):
    """The control call: a new state and reason under the next generation; held polls answer."""
    user.access_state, user.access_reason = access_state, reason
    user.entitlement_generation += 1
    with state.entitlement_changed:
        state.entitlement_changed.notify_all()


def _watch_data(user, after):
    generation = user.entitlement_generation
    changed = generation > after
    return {"schema_version": 1, "changed": changed, "generation": generation,
            "coalesced": changed and generation - after > 1, "access_state": user.access_state,
            "reason_code": user.access_reason, "snapshot_required": changed}


@handles("system.caps")
def _system_caps(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    caps, watch = copy.deepcopy(ctx.airport.caps), ctx.airport.entitlement_watch
    if watch is not None:
        caps["entitlement_watch"] = copy.deepcopy(watch)
    return Answer(d={"caps": caps})


@handles("user.entitlement.watch")
def _entitlement_watch(ctx):
    state, user, params = ctx.state, ctx.user, ctx.params
    after, wait = params.get("after_generation"), params.get("wait_ms")
    if not (_whole(after) and _whole(wait)) or after < 0 or not 0 <= wait <= MAX_WAIT_MS:
        return _params_invalid()
    if not user.entitlement_watch:
        return error(4004, "the entitlement watch is off for this account", "watch_unavailable")
    if after > user.entitlement_generation:
        return _params_invalid("after_generation is ahead of the account")
    slot = (user.id, ctx.device)
    if slot in state.watch_polls:
        return error(4009, "another entitlement poll of this device is held", "watch_poll_active")
    if user.entitlement_generation > after or wait == 0:
        return Answer(d=_watch_data(user, after))
    state.watch_polls.add(slot)
    return Held(ready=lambda: user.entitlement_generation > after, timeout=wait / 1000.0,
                answer=lambda: Answer(d=_watch_data(user, after)),
                release=lambda: state.watch_polls.discard(slot))


@handles("invite.info")
def _invite_info(ctx):
    if ctx.action in ctx.state.fixtures:
        return _fixture(ctx)
    user = ctx.user
    return Answer(d={"codes": [user.invite_code] + list(user.earlier_invite_codes), "count": user.invite_count,
                     "commission": user.commission})


@handles("invite.generate")
def _invite_generate(ctx):
    panel = (ctx.airport.panel_type or "").lower()
    if not any(kind in panel for kind in CODE_ISSUING_PANELS):
        return error(4003, "this panel does not issue invite codes", "feature_disabled")
    user = ctx.user
    user.earlier_invite_codes.insert(0, user.invite_code)
    user.invite_code = secrets.token_hex(4)
    return Answer(d={"code": user.invite_code})
