"""The panel's state, all in memory: airports, accounts, keys, credentials, sessions, devices, QR
sessions and one-time codes, under one lock; the clock that answers and checks read."""
import hashlib
import secrets
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Optional

DEFAULT_AIRPORT_ID = "AIRPORT_00000000000A"
REFRESH_LABEL = "tessoran/client-key-refresh/v1"
KEY_LIFETIME = 7 * 86400
DEFAULT_NEXT_HEARTBEAT = 300
ONLINE_WINDOW = 600
SUPERSEDED_GRACE = 120


def _collided_ids():
    # Deployment data in a real build; the test table is derived so both sides can rebuild it.
    labels = ("A", "B", "C1", "C2", "C3", "S2")
    return {hashlib.sha256(("test-collided-device:" + label).encode()).hexdigest()[:32]: label for label in labels}


COLLIDED_DEVICE_IDS = _collided_ids()


def default_features():
    return {"enable_register": True, "enable_payment": True, "enable_invite": True, "enable_checkin": True,
            "enable_transfer": False, "email_verify": False, "send_verify": True, "recaptcha_enable": False,
            "cs_enabled": False, "max_devices": 3, "recaptcha_site_key": None}


@dataclass
class Airport:
    id: str
    name: str = "Test Airport"
    app_name: str = "Test"
    active: bool = True
    features: dict = field(default_factory=default_features)
    qr_login: bool = True
    migration: bool = True
    panel_type: Optional[str] = None
    invite_domain: Optional[str] = None
    # Flags of "system.caps" beside the watch ("order_cancel", "coupon_check", ...).
    caps: dict = field(default_factory=dict)
    # The "entitlement_watch" entry of "system.caps"; None offers no watch.
    entitlement_watch: Optional[dict] = field(default_factory=lambda: {
        "schema_version": 1, "transport": "long_poll", "default_wait_ms": 12000, "max_wait_ms": 15000})


@dataclass
class User:
    id: int
    email: str
    password: str
    uuid: str = field(default_factory=lambda: str(uuid.uuid4()))
    plan_id: int = 0
    plan_name: str = ""
    expires: int = 0
    upload: int = 0
    download: int = 0
    total: int = 0
    balance: int = 0
    disabled: bool = False
    subscription: str = ""
    device_limit: Optional[int] = None
    entitlement_generation: int = 1
    access_state: str = "active"
    access_reason: Optional[str] = None
    entitlement_watch: bool = True
    invite_code: str = field(default_factory=lambda: secrets.token_hex(4))
    earlier_invite_codes: list = field(default_factory=list)
    invite_count: int = 0
    commission: float = 0

    def info(self):
        return {"id": self.id, "email": self.email, "uuid": self.uuid, "plan_id": self.plan_id,
                "plan_name": self.plan_name, "expires": self.expires, "upload": self.upload,
                "download": self.download, "total": self.total, "balance": self.balance}


@dataclass
class Key:
    key_id: str
    key: bytes
    airport: str
    device: str
    expires_at: int
    credential: Optional[str] = None  # the refresh credential issued along this key's line
    deactivated: bool = False
    superseded_at: Optional[int] = None

    def is_deactivated(self, now):
        return self.deactivated or (self.superseded_at is not None and now > self.superseded_at + SUPERSEDED_GRACE)


@dataclass
class Credential:
    value: str
    airport: str
    device: str
    active: bool = True


@dataclass
class Session:
    token: str
    airport: str
    device: str
    user_id: int
    expires_at: int
    revoked: bool = False


@dataclass
class QrSession:
    sid: str
    secret: str
    airport: str
    device: str
    device_name: str
    platform: str
    deadline: int
    state: str = "pending"  # pending, confirmed, revoked
    user_id: Optional[int] = None
    token: Optional[str] = None
    bound_operation: Optional[str] = None


@dataclass
class LoginToken:
    user_id: int
    airport: str
    expires_at: int
    used: bool = False


class Clock:
    """Unix seconds plus the offset the control API sets."""

    def __init__(self):
        self.offset = 0

    def now(self):
        return int(time.time()) + self.offset


class PanelState:
    def __init__(self, clock):
        self.lock = threading.RLock()
        # Told of every entitlement change; held watch polls wait on it without the state lock.
        self.entitlement_changed = threading.Condition()
        self.clock = clock
        self.reset()

    def reset(self):
        with self.lock:
            self.clock.offset = 0
            self.airports = {DEFAULT_AIRPORT_ID: Airport(DEFAULT_AIRPORT_ID)}
            self.users = {}
            self.keys = {}
            self.credentials = {}
            self.sessions = {}
            self.qr_sessions = {}
            self.login_tokens = {}
            self.key_lifetime = KEY_LIFETIME
            self.collided = dict(COLLIDED_DEVICE_IDS)
            # (user id, device id) -> registration; removed pairs end their sessions.
            self.devices = {}
            self.registrations = 0  # the order of registrations within one second
            self.next_heartbeat = DEFAULT_NEXT_HEARTBEAT
            self.subscription_versions = {}  # user id -> version set through the control API
            self.removed_devices = set()
            self.kicked_devices = set()
            self.verify_codes = {}  # e-mail -> (code, sent at)
            self.login_failures = {}  # e-mail -> (failures, cooldown until)
            self.replays = {}  # (key id, signature) -> seen at
            self.newest_key_operation = {}  # (airport, device) -> created-at
            self.newest_migration = {}  # (airport, device) -> created-at
            self.fixtures = {}
            self.watch_polls = set()  # (user id, device id) of the held entitlement polls
            self.entry_pools = {}  # (airport id, user id) -> EntryPoolModel
            self.rules = None  # the rule subscriptions' RuleBook, made at first use
            self.bundle_feeds = {}  # (airport id, user id) -> BundleFeed
            # Observations the ingest operations took: by payload id (kind, events) and by event id.
            self.telemetry_payloads = {}
            self.telemetry_events = {}
            self.crash_reports = {}  # crash id -> the report as sent
            # Diagnostic packs by pack id, the scripted answers of their exchange and the chunk size.
            self.diag_packs = {}
            self.diag_script = []
            self.diag_chunk_bytes = 262144
            # The shop: by airport id plans, payment methods and coupons (code -> coupon); orders by
            # trade number, (user id, operation id) -> trade number, ledgers by user id, payment page
            # tokens -> trade number.
            self.plans = {}
            self.pay_methods = {}
            self.coupons = {}
            self.orders = {}
            self.order_operations = {}
            self.order_sequence = 0
            self.order_lifetime = 1800
            self.ledger = {}
            self.pay_sessions = {}
            self.two_factor = None  # {"code", "expires_in"}: the 2FA code that unlocks debug logs

    def now(self):
        return self.clock.now()

    def add_user(self, email, password, **fields):
        with self.lock:
            user_id = max(self.users, default=0) + 1
            user = User(user_id, email, password, **fields)
            self.users[user_id] = user
            return user

    def user_by_email(self, email):
        folded = email.strip().lower()
        return next((u for u in self.users.values() if u.email.lower() == folded), None)

    def device_keys(self, airport, device):
        return [k for k in self.keys.values() if k.airport == airport and k.device == device]

    def user_devices(self, user_id):
        return {d: reg for (u, d), reg in self.devices.items() if u == user_id}

    def new_registration(self, device, name, kind):
        self.registrations += 1
        now = self.now()
        return {"device_id": device, "device_name": name, "device_type": kind, "registered_at": now,
                "last_active": now, "order": self.registrations}

    def device_entry(self, registration, sender):
        """A registration as device.list shows it to the sender."""
        entry = {"device_id": registration["device_id"], "device_name": registration["device_name"],
                 "device_type": registration["device_type"], "last_active": registration["last_active"],
                 "is_current": registration["device_id"] == sender,
                 "is_online": self.now() - registration["last_active"] <= ONLINE_WINDOW}
        if "client_version" in registration:
            entry["client_version"] = registration["client_version"]
        return entry

    def subscription_version(self, user):
        """The version set for the user, else one that follows the subscription content."""
        if user.id in self.subscription_versions:
            return self.subscription_versions[user.id]
        return hashlib.sha256(user.subscription.encode()).hexdigest()[:16]

    def device_limit(self, user, airport):
        return user.device_limit if user.device_limit is not None else airport.features["max_devices"]
