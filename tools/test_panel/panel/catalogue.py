"""What the panel serves on which path: the V3 reads, the client mutation catalogue, the sign-in
actions, and the size limit of each action's inner answer."""
from dataclasses import dataclass

PRE_AUTH_PATH = "/api/v3/client/pre-auth/query"
QUERY_PATH = "/api/v3/client/query"
TELEMETRY_PATH = "/api/v3/client/telemetry"
CRASH_PATH = "/api/v3/client/crash-report"
DIAG_PATH = "/api/v3/client/diag/upload"
CS_IMAGE_PATH = "/api/v3/client/cs/image"
ENVELOPE_PATHS = (PRE_AUTH_PATH, QUERY_PATH, TELEMETRY_PATH, CRASH_PATH, DIAG_PATH)

V3_READS = (
    "user.info", "mw.addresses", "device.list", "system.caps", "user.entitlement.watch", "user.sub",
    "notice.list", "app.check_update", "plan.list", "pay.methods", "user.transfer", "invite.info",
    "order.list", "order.detail", "cs.history", "user.bundle_runtime_fetch", "user.routing_rules",
    "user.preview_rule_entries", "user.list_rule_subscriptions", "user.list_rule_entries", "entry.pool",
    "entry.pool.page")

# Reads that signed-out callers send with a null session.
SESSIONLESS_READS = ("app.check_update", "mw.addresses", "system.caps")

SIGN_IN_ACTIONS = ("auth.login", "auth.register", "auth.token_login")

RULE_SUBSCRIPTION_MUTATIONS = (
    "user.preview_rule_subscription", "user.add_rule_subscription",
    "user.create_rule_subscription_from_entries", "user.update_rule_subscription",
    "user.remove_rule_subscription", "user.refresh_rule_subscriptions", "user.set_default_rule_group_enabled",
    "user.fork_default_rule_group", "user.fork_rule_subscription", "user.update_rule_entries")
_RULE_SUBSCRIPTION_READS = ("user.preview_rule_entries", "user.list_rule_subscriptions", "user.list_rule_entries")


@dataclass(frozen=True)
class Mutation:
    action: str
    path: str
    requires_session: bool
    durable: bool
    max_response_bytes: int = 65536

    def manifest_item(self):
        return {"action": self.action, "path": self.path, "requires_session": self.requires_session,
                "durable": self.durable, "max_response_bytes": self.max_response_bytes}


def _session_effect(action, limit=65536):
    return Mutation(action, QUERY_PATH, True, True, limit)


CATALOGUE = (
    *(Mutation(a, PRE_AUTH_PATH, False, True) for a in (
        "auth.send_verify", "auth.forget", "airport.2fa_verify", "qr.init", "qr.status", "qr.from_panel")),
    *(_session_effect(a) for a in (
        "auth.confirm_desktop", "user.change_pwd", "user.reset_sub", "user.delete", "device.register",
        "device.remove", "device.checkin")),
    *(Mutation(a, QUERY_PATH, True, False) for a in ("device.heartbeat", "session.refresh", "entry.probe")),
    *(_session_effect(a) for a in (
        "plan.order", "plan.pay", "order.cancel", "coupon.check", "user.redeem", "invite.generate")),
    *(_session_effect(a, 4194304) for a in RULE_SUBSCRIPTION_MUTATIONS),
    _session_effect("cs.open"),
    _session_effect("cs.send"),
    Mutation("cs.send_image", CS_IMAGE_PATH, True, True),
    Mutation("client.telemetry.ingest", TELEMETRY_PATH, True, False),
    Mutation("client.telemetry.preauth", TELEMETRY_PATH, False, False),
    Mutation("client.crash.report", CRASH_PATH, True, False),
    Mutation("client.diag.upload", DIAG_PATH, True, False),
    Mutation("client.diag.upload_preauth", DIAG_PATH, False, False),
)
MUTATIONS = {m.action: m for m in CATALOGUE}


def admits(path, action):
    """Whether the path takes the action at all."""
    if path == PRE_AUTH_PATH:
        return action in SIGN_IN_ACTIONS or _catalogue_path(action) == PRE_AUTH_PATH
    if path == QUERY_PATH:
        return action in V3_READS or action == "auth.logout" or _catalogue_path(action) == QUERY_PATH
    return _catalogue_path(action) == path


def _catalogue_path(action):
    entry = MUTATIONS.get(action)
    return entry.path if entry else None


def needs_session(path, action):
    if path == PRE_AUTH_PATH:
        return False
    if path == QUERY_PATH:
        return action not in SESSIONLESS_READS
    return MUTATIONS[action].requires_session


def response_limit(action):
    if action == "user.bundle_runtime_fetch":
        return 5242880
    if action in ("entry.pool", "entry.pool.page"):
        return 262144
    if action in ("user.sub", "user.routing_rules") or action in _RULE_SUBSCRIPTION_READS \
            or action in RULE_SUBSCRIPTION_MUTATIONS:
        return 4194304
    return 65536
