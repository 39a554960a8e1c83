"""The client's bootstrap document checks, field by field, written from the document's rules: the
first failing check's path, or None when the document passes."""
import re
from urllib.parse import urlsplit

_CONTROL = re.compile("[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]")
_SPACE = re.compile("[\u0020\u0085\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]")
_COLOUR = re.compile(r"#[0-9A-F]{6}")
_FEATURE_FLAGS = ("enable_register", "enable_payment", "enable_invite", "enable_checkin", "enable_transfer",
                  "email_verify", "send_verify", "recaptcha_enable", "cs_enabled")
_COLOURS = ("primary_color", "secondary_color", "accent_color", "gradient_start", "gradient_end",
            "light_canvas_color", "light_surface_color", "light_surface_raised_color", "light_border_color",
            "surface_color", "card_color", "sidebar_color", "text_primary_color", "text_secondary_color",
            "success_color", "warning_color", "error_color", "latency_low_color", "latency_medium_color",
            "latency_high_color")
_LINKS = ("logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url")


class Failed(Exception):
    pass


def _fail(path):
    raise Failed(path)


def _text(value, path, low, high):
    if not isinstance(value, str):
        _fail(path + ".type")
    if not low <= len(value.encode()) <= high:
        _fail(path + ".length")
    if _CONTROL.search(value):
        _fail(path + ".control")


def _optional_text(value, path, high):
    if value is not None:
        _text(value, path, 0, high)


def _object(value, path, keys):
    if not isinstance(value, dict):
        _fail(path + ".type")
    for key in keys:
        if key not in value:
            _fail("%s.%s.missing" % (path, key))


def _int(value, path):
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 2147483647:
        _fail(path + ".int")


def _https_url(value):
    if not isinstance(value, str) or not value or len(value.encode()) > 2048 or _SPACE.search(value) \
            or _CONTROL.search(value) or "@" in value or "\\" in value:
        return None
    parts = urlsplit(value)
    if parts.scheme != "https" or not parts.hostname or parts.query or parts.fragment or "?" in value:
        return None
    return parts


def _origins(value, path):
    if not isinstance(value, list):
        _fail(path + ".type")
    if not 1 <= len(value) <= 64:
        _fail(path + ".items")
    for item in value:
        parts = _https_url(item)
        if parts is None or parts.path not in ("", "/"):
            _fail(path + ".origin")


def bootstrap_problem(document, airport_id):
    try:
        _check(document, airport_id)
    except Failed as failed:
        return str(failed)
    return None


def _check(doc, airport_id):
    _object(doc, "root", ("api_version", "schema", "config", "links"))
    if doc["api_version"] != "v3":
        _fail("root.api_version")
    if doc["schema"] != "client-bootstrap@1":
        _fail("root.schema")
    _object(doc["links"], "links", ("client_contract",))
    if doc["links"]["client_contract"] != "/api/v3/client/contract":
        _fail("links.client_contract")
    config = doc["config"]
    _object(config, "config", ("service_id", "service_name", "panel_type", "invite_domain", "dns_list",
                               "api_domains", "bootstrap_domains", "features", "branding", "subscription",
                               "announcement"))
    _text(config["service_id"], "config.service_id", 1, 256)
    if _SPACE.search(config["service_id"]) or "\\" in config["service_id"]:
        _fail("config.service_id.scope")
    if config["service_id"] != airport_id:
        _fail("scopeMismatch")
    _text(config["service_name"], "config.service_name", 1, 256)
    _optional_text(config["panel_type"], "config.panel_type", 64)
    if config["invite_domain"] is not None and _https_url(config["invite_domain"]) is None:
        _fail("config.invite_domain.url")
    if not isinstance(config["dns_list"], list):
        _fail("config.dns_list.type")
    if len(config["dns_list"]) > 64:
        _fail("config.dns_list.items")
    for entry in config["dns_list"]:
        _text(entry, "config.dns_list", 1, 2048)
    _origins(config["api_domains"], "config.api_domains")
    _origins(config["bootstrap_domains"], "config.bootstrap_domains")

    features = config["features"]
    _object(features, "features", _FEATURE_FLAGS + ("max_devices", "recaptcha_site_key"))
    for flag in _FEATURE_FLAGS:
        if not isinstance(features[flag], bool):
            _fail("features.%s.type" % flag)
    _int(features["max_devices"], "features.max_devices")
    _optional_text(features["recaptcha_site_key"], "features.recaptcha_site_key", 512)

    branding = config["branding"]
    _object(branding, "branding", ("theme_version", "app_name", "button_style", "home_layout") + _COLOURS + _LINKS)
    if branding["theme_version"] != 1 or isinstance(branding["theme_version"], bool):
        _fail("branding.theme_version")
    _text(branding["app_name"], "branding.app_name", 1, 256)
    for key in ("button_style", "home_layout"):
        _text(branding[key], "branding." + key, 0, 64)
    for key in _COLOURS:
        if not isinstance(branding[key], str) or not _COLOUR.fullmatch(branding[key]):
            _fail("branding." + key)
    for key in _LINKS:
        if branding[key] is not None and _https_url(branding[key]) is None:
            _fail("branding.%s.url" % key)

    subscription = config["subscription"]
    _object(subscription, "subscription", ("update_interval", "formats", "auto_update"))
    _int(subscription["update_interval"], "subscription.update_interval")
    if not isinstance(subscription["formats"], list):
        _fail("subscription.formats.type")
    if len(subscription["formats"]) > 64:
        _fail("subscription.formats.items")
    for entry in subscription["formats"]:
        _text(entry, "subscription.formats.entry", 1, 64)
    if not isinstance(subscription["auto_update"], bool):
        _fail("subscription.auto_update.type")
    if config["announcement"] is not None:
        _fail("config.announcement")
