"""The unsigned documents of the trusted origins (bootstrap, client contract) and the signed API
transport document with the built-in bundle that carries its public key."""
import json
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from . import catalogue
from .canonical import canonical_json, compact
from .checks import b64encode

# The text colours are drawn on the dark theme's surfaces.
_COLOURS = {
    "primary_color": "#5B59C9", "secondary_color": "#7C7AE0", "accent_color": "#F5A524",
    "gradient_start": "#5B59C9", "gradient_end": "#8E8CF0", "light_canvas_color": "#F6F6FB",
    "light_surface_color": "#FFFFFF", "light_surface_raised_color": "#FAFAFF", "light_border_color": "#E2E2EE",
    "surface_color": "#1E1E2A", "card_color": "#26263A", "sidebar_color": "#181824",
    "text_primary_color": "#F2F2FA", "text_secondary_color": "#A3A3BA", "success_color": "#22A06B",
    "warning_color": "#E5A000", "error_color": "#D64545", "latency_low_color": "#22A06B",
    "latency_medium_color": "#E5A000", "latency_high_color": "#D64545",
}
_LINKS = ("logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url")


def bootstrap_document(airport, origin):
    """The bootstrap an origin serves: the serving origin is the client's only API origin."""
    return {
        "api_version": "v3", "schema": "client-bootstrap@1",
        "links": {"client_contract": "/api/v3/client/contract"},
        "config": {
            "service_id": airport.id, "service_name": airport.name, "panel_type": airport.panel_type, "invite_domain": airport.invite_domain,
            # Empty, so the client's own resolver is never pointed at a fake server.
            "dns_list": [],
            "api_domains": [origin], "bootstrap_domains": [origin],
            "features": dict(airport.features),
            "branding": {"theme_version": 1, "app_name": airport.app_name, "button_style": "default",
                         "home_layout": "default", **_COLOURS, **{link: None for link in _LINKS}},
            "subscription": {"update_interval": 3600, "formats": ["clash", "v2ray"], "auto_update": True},
            "announcement": None,
        },
    }


def contract_document():
    return {
        "schema": "provider-v3-contract@1", "contract_version": 1, "revision": 1, "enabled": True,
        "not_before": 0, "expires_at": 4102444800,
        "query_path": catalogue.QUERY_PATH, "fallback_path": None, "v2_fallback_allowed": False,
        "authenticated_read_actions": list(catalogue.V3_READS),
        "identity": {"mutations": [m.manifest_item() for m in catalogue.CATALOGUE]},
    }


def default_transport_payload(airport_id, now):
    """Disabled with nothing listed: valid, and every request goes over HTTPS."""
    return {"schema": "api-transport@1", "scope": airport_id, "revision": 1, "expires_at": now + 365 * 86400,
            "enabled": False, "origins": [], "entries": [], "platforms": []}


class TransportDocuments:
    """Holds the document key; signs payloads as published and serves the current document."""

    def __init__(self, airport_id, now):
        self._key = Ed25519PrivateKey.generate()
        self._lock = threading.Lock()
        self.airport_id = airport_id
        self._builtin = self.sign(canonical_json(default_transport_payload(airport_id, now)))
        self._current = self._builtin

    def sign(self, payload_text):
        signature = self._key.sign(payload_text.encode("utf-8"))
        return {"payload": payload_text, "signature": b64encode(signature)}

    def public_key(self):
        return self._key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def bundle(self):
        """The built-in bundle of a client build: base64 of {"document", "public_key"}."""
        text = compact({"document": self._builtin, "public_key": b64encode(self.public_key())})
        return b64encode(text.encode("utf-8"))

    def publish(self, payload):
        """Signs and serves a payload: an object is written once as compact sorted JSON, a text as given."""
        if isinstance(payload, str):
            text = payload
            parsed = json.loads(text)
        else:
            text = canonical_json(payload)
            parsed = payload
        if not isinstance(parsed, dict):
            raise ValueError("payload must be a JSON object")
        _refuse_non_text_hint_addresses(parsed)
        document = self.sign(text)
        with self._lock:
            self._current = document
        return document

    def reset(self):
        with self._lock:
            self._current = self._builtin

    def current(self):
        with self._lock:
            return self._current


def _refuse_non_text_hint_addresses(payload):
    # A single non-text address in a hint makes a client drop the whole document.
    hints = payload.get("address_hints")
    if not isinstance(hints, list):
        return
    for hint in hints:
        ips = hint.get("ips") if isinstance(hint, dict) else None
        if isinstance(ips, list) and any(not isinstance(ip, str) for ip in ips):
            raise ValueError("address hint addresses must be texts")
