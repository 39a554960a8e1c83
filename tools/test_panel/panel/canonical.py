"""Canonical JSON (members sorted by UTF-16 code units, no white space) and its fingerprint."""
import hashlib
import json


def _utf16_key(text):
    return text.encode("utf-16-be")


def canonical_json(value):
    if isinstance(value, dict):
        members = sorted(value.items(), key=lambda item: _utf16_key(item[0]))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical_json(v) for k, v in members) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def fingerprint(value):
    return hashlib.sha256(canonical_json(value).encode("utf-8")).hexdigest()


def compact(value):
    """Compact JSON in the given member order, as answers are written."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _refuse_constant(name):
    raise ValueError("not JSON: " + name)


def loads_strict(data):
    """Strict UTF-8 JSON (no NaN or Infinity); raises ValueError."""
    text = data.decode("utf-8") if isinstance(data, bytes) else data
    return json.loads(text, parse_constant=_refuse_constant)
