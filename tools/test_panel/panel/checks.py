"""Shape checks of identifiers and texts that several endpoints share."""
import base64
import binascii
import re

from .canonical import loads_strict

# White space that may not open or close an identity text.
_EDGE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}
_CANONICAL_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
_DEVICE_ID = re.compile(r"[A-Za-z0-9_-]{8,64}")
_HEX64 = re.compile(r"[0-9a-fA-F]{64}")
_DECIMAL = re.compile(r"(0|[1-9][0-9]{0,17})")


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_identity_text(value, byte_limit):
    if not isinstance(value, str) or not value:
        return False
    if value[0] in _EDGE_SPACE or value[-1] in _EDGE_SPACE:
        return False
    if any(ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F for ch in value):
        return False
    return len(value.encode("utf-8")) <= byte_limit


def is_canonical_uuid(value):
    return isinstance(value, str) and _CANONICAL_UUID.fullmatch(value) is not None


def is_device_id(value):
    return isinstance(value, str) and _DEVICE_ID.fullmatch(value) is not None


def is_platform(value):
    # Any platform name the client builds for, not only the ones known today.
    return isinstance(value, str) and 0 < len(value) <= 32 and value.strip() == value


def is_hex64(value):
    return isinstance(value, str) and _HEX64.fullmatch(value) is not None


def parse_decimal(text):
    """The integer of a decimal text without sign or leading zeros, else None."""
    if not isinstance(text, str) or _DECIMAL.fullmatch(text) is None:
        return None
    return int(text)


def b64decode(text):
    """Standard padded base64, strictly; None when it is not."""
    if not isinstance(text, str):
        return None
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError):
        return None


def b64encode(data):
    return base64.b64encode(data).decode("ascii")


# How far ahead of the panel's clock a client's timestamps may run, in seconds.
CLOCK_WINDOW = 300


def parse_device_operation(request, now):
    """The JSON body and the operation headers of a device's key or migration request:
    (body, operation id, created at, airport, device), or None when any of them is malformed."""
    try:
        body = loads_strict(request.body)
    except ValueError:
        return None
    if not isinstance(body, dict):
        return None
    operation_id = request.header("idempotency-key")
    created_at = parse_decimal(request.header("x-client-operation-created-at"))
    airport, device = request.header("X-Airport-ID"), request.header("X-Device-ID")
    if not is_canonical_uuid(operation_id) or created_at is None or not 0 < created_at <= now + CLOCK_WINDOW:
        return None
    if not is_identity_text(airport, 128) or not is_device_id(device) or body.get("device_id") != device:
        return None
    return body, operation_id, created_at, airport, device
