"""The sealed envelope: AES-256-GCM under the client key, HMAC-SHA-256 keyed by the key's hex digest
over the three texts as sent and the decimal timestamp."""
import hashlib
import hmac
import os
from dataclasses import dataclass

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from .checks import b64decode, b64encode, is_hex64, is_int

MEMBERS = ("encrypted_data", "iv", "tag", "timestamp", "signature")


@dataclass(frozen=True)
class Envelope:
    encrypted_data: str
    iv: str
    tag: str
    timestamp: int
    signature: str
    ciphertext: bytes
    nonce: bytes
    tag_bytes: bytes


def signing_key(key):
    return hashlib.sha256(key).hexdigest().encode("ascii")


def _signature(key, encrypted_data, iv, tag, timestamp):
    text = (encrypted_data + iv + tag + str(timestamp)).encode("utf-8")
    return hmac.new(signing_key(key), text, hashlib.sha256).hexdigest()


def parse(body):
    """The envelope of a request body, or None when a member is missing or malformed."""
    if not all(name in body for name in MEMBERS):
        return None
    texts = [body[name] for name in ("encrypted_data", "iv", "tag")]
    if not all(isinstance(t, str) for t in texts) or not is_int(body["timestamp"]) or not is_hex64(body["signature"]):
        return None
    ciphertext, nonce, tag = (b64decode(t) for t in texts)
    if ciphertext is None or nonce is None or tag is None or len(nonce) != 12 or len(tag) != 16:
        return None
    return Envelope(*texts, body["timestamp"], body["signature"], ciphertext, nonce, tag)


def signature_holds(key, envelope):
    expected = _signature(key, envelope.encrypted_data, envelope.iv, envelope.tag, envelope.timestamp)
    return hmac.compare_digest(expected, envelope.signature.lower())


def open_text(key, envelope):
    """The plaintext as strict UTF-8, or None when GCM or the decoding fails."""
    try:
        plaintext = AESGCM(key).decrypt(envelope.nonce, envelope.ciphertext + envelope.tag_bytes, None)
        return plaintext.decode("utf-8")
    except (InvalidTag, UnicodeDecodeError):
        return None


def seal(key, text, timestamp, tamper=False, bad_signature=False):
    """The answer envelope; the two flags break it on purpose for fault tests."""
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, text.encode("utf-8"), None)
    ciphertext, tag = bytearray(sealed[:-16]), sealed[-16:]
    if tamper:
        ciphertext[0] ^= 0x01
    encrypted_data, iv, tag_text = b64encode(bytes(ciphertext)), b64encode(nonce), b64encode(tag)
    signature = _signature(key, encrypted_data, iv, tag_text, timestamp)
    if bad_signature:
        signature = ("0" if signature[0] != "0" else "1") + signature[1:]
    return {"encrypted_data": encrypted_data, "iv": iv, "tag": tag_text, "timestamp": timestamp,
            "signature": signature}
