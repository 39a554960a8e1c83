"""The tests' own client of the panel: starts it as the command line does, talks TLS to its origins
trusting only its CA, and seals envelopes and refresh proofs with code of its own, so the panel's
crypto is checked against an independent implementation."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import pathlib
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import urlsplit

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PANEL_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "test_panel.py"
AIRPORT = "AIRPORT_00000000000A"
QUERY = "/api/v3/client/query"
PRE_AUTH = "/api/v3/client/pre-auth/query"
REGISTER = "/api/v3/client/key/register"
REFRESH = "/api/v3/client/key/refresh"
MIGRATE = "/api/v3/client/device/migrate"


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name)

    def json(self):
        return json.loads(self.body)


class Panel:
    """One panel process with a state folder of its own."""

    def __init__(self, *args):
        # Set first: stop() also runs when the panel fails to start, which then raises what it printed.
        self._connections = {}
        self._dir = tempfile.TemporaryDirectory(prefix="test-panel-")
        self.state_dir = pathlib.Path(self._dir.name)
        self._log = open(self.state_dir / "panel.log", "wb")
        # The panel writes bytecode as these tests were told to: into the build folder's cache under
        # CTest (PYTHONPYCACHEPREFIX), nowhere with -B.
        python = [sys.executable, "-B"] if sys.dont_write_bytecode else [sys.executable]
        self.process = subprocess.Popen([*python, str(PANEL_SCRIPT), "serve", "--state-dir", str(self.state_dir), *args],
                                        stdin=subprocess.PIPE, stdout=self._log, stderr=subprocess.STDOUT)
        settings_file = self.state_dir / "settings.json"
        deadline = time.monotonic() + 10
        while not settings_file.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                output = self.output()
                self.stop()
                raise RuntimeError("the panel did not start: " + output)
            time.sleep(0.02)
        self.settings = json.loads(settings_file.read_text())
        self.origins = self.settings["origins"]
        self.tls = ssl.create_default_context(cafile=self.settings["ca_file"])
        self.clock_offset = 0

    def output(self):
        return (self.state_dir / "panel.log").read_text(errors="replace")

    def stop(self):
        for connection in self._connections.values():
            connection.close()
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        self._dir.cleanup()

    # -- control port

    def control(self, path, body=None):
        return self._control("POST", path, json.dumps(body or {}).encode())

    def control_get(self, path, query=""):
        return self._control("GET", path + ("?" + query if query else ""), None)

    def _control(self, method, target, body):
        address = urlsplit(self.settings["control_url"])
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=10)
        try:
            connection.request(method, target, body=body, headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            value = json.loads(response.read())
        finally:
            connection.close()
        if response.status != 200:
            raise AssertionError("control %s %s: %s" % (method, target, value))
        return value

    def reset(self):
        self.control("/reset")
        self.clock_offset = 0

    def set_clock(self, offset):
        """Moves the panel's clock; the tests' devices follow it, as a client learns it from Date."""
        self.control("/clock", {"offset": offset})
        self.clock_offset = offset

    def now(self):
        return int(time.time()) + self.clock_offset

    def fault(self, **fields):
        return self.control("/faults", fields)["id"]

    def log(self):
        return self.control_get("/log")["entries"]

    # -- the origins

    def connection(self, origin=0, fresh=False):
        """A kept-alive connection of the calling thread to the origin, or a fresh one."""
        slot = (threading.get_ident(), origin)
        if fresh or slot not in self._connections:
            address = urlsplit(self.origins[origin])
            connection = http.client.HTTPSConnection(address.hostname, address.port, context=self.tls, timeout=10)
            if fresh:
                return connection
            self._connections[slot] = connection
        return self._connections[slot]

    def request(self, method, path, body=None, headers=None, origin=0):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        headers = {"X-Airport-ID": AIRPORT, **(headers or {})}
        if body is not None:
            headers.setdefault("Content-Type", "application/json")
        connection = self.connection(origin)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
        except (http.client.HTTPException, OSError):
            self._drop(origin)
            raise
        if response.will_close:
            self._drop(origin)
        return Response(response.status, response.headers, data)

    def _drop(self, origin):
        self._connections.pop((threading.get_ident(), origin)).close()


# -- envelopes

def _b64(data):
    return base64.b64encode(data).decode("ascii")


def envelope_signature(key, encrypted_data, iv, tag, timestamp):
    signing_key = hashlib.sha256(key).hexdigest().encode("ascii")
    return hmac.new(signing_key, (encrypted_data + iv + tag + str(timestamp)).encode(), hashlib.sha256).hexdigest()


def seal(key, body, timestamp=None):
    timestamp = int(time.time()) if timestamp is None else timestamp
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, json.dumps(body).encode(), None)
    encrypted_data, iv, tag = _b64(sealed[:-16]), _b64(nonce), _b64(sealed[-16:])
    return {"encrypted_data": encrypted_data, "iv": iv, "tag": tag, "timestamp": timestamp,
            "signature": envelope_signature(key, encrypted_data, iv, tag, timestamp)}


def open_answer(key, envelope, now=None):
    """The inner answer; raises AssertionError when the envelope does not hold."""
    assert set(envelope) == {"encrypted_data", "iv", "tag", "timestamp", "signature"}, envelope
    now = int(time.time()) if now is None else now
    assert abs(now - envelope["timestamp"]) <= 300, "stale answer"
    expected = envelope_signature(key, envelope["encrypted_data"], envelope["iv"], envelope["tag"],
                                  envelope["timestamp"])
    assert hmac.compare_digest(expected, envelope["signature"]), "answer signature"
    data = base64.b64decode(envelope["encrypted_data"]) + base64.b64decode(envelope["tag"])
    return json.loads(AESGCM(key).decrypt(base64.b64decode(envelope["iv"]), data, None).decode("utf-8"))


class Device:
    """A client device holding a key the panel issued."""

    def __init__(self, panel, device_id=None, airport=AIRPORT, key=None):
        self.panel, self.airport = panel, airport
        self.device_id = device_id or uuid.uuid4().hex
        issued = key or panel.control("/keys/issue", {"device_id": self.device_id, "airport_id": airport})
        self.key_id, self.key = issued["key_id"], base64.b64decode(issued["key"])
        self.credential = issued.get("refresh_credential")

    def headers(self, **extra):
        return {"X-Airport-ID": self.airport, "X-Device-ID": self.device_id, "X-Key-ID": self.key_id,
                "X-KQ-Envelope-Ext": "1", **extra}

    def body(self, action, params=None, session=None, operation=None, **members):
        body = {"v": 2, "a": action, "p": params or {}, "s": session, "t": self.panel.now(),
                "trace_id": str(uuid.uuid4())}
        if operation is not None:
            body["o"] = {"id": operation[0], "created_at": operation[1]}
        body.update(members)
        return body

    def send(self, body, path=QUERY, headers=None, timestamp=None, origin=0):
        """(response, inner answer or None when the answer is not sealed)."""
        extra = dict(headers or {})
        if "o" in body and isinstance(body["o"], dict):
            extra.setdefault("idempotency-key", body["o"]["id"])
            extra.setdefault("x-client-operation-created-at", str(body["o"]["created_at"]))
        envelope = seal(self.key, body, self.panel.now() if timestamp is None else timestamp)
        response = self.panel.request("POST", path, envelope, self.headers(**extra), origin)
        value = response.json() if response.status == 200 else None
        sealed = isinstance(value, dict) and "encrypted_data" in value
        inner = open_answer(self.key, value, self.panel.now()) if sealed else None
        return response, inner

    def query(self, action, params=None, session=None, path=QUERY, operation=None, headers=None):
        return self.send(self.body(action, params, session, operation), path, headers)[1]


def race(panel, fault_id, send):
    """Runs `send` twice at once while a held delay switch keeps the first in the panel, then
    releases it; returns both results."""
    results = []
    threads = [threading.Thread(target=lambda: results.append(send())) for _ in range(2)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 10
    while not results and time.monotonic() < deadline:
        time.sleep(0.01)
    panel.control("/faults/release", {"id": fault_id})
    for thread in threads:
        thread.join(10)
    return results


def new_operation():
    return str(uuid.uuid4()), int(time.time())


# -- key material

_RSA_KEYS = []


def rsa_key(index=0):
    """RSA-2048 keys, made once per test process (generation is the slow part of a key test)."""
    while len(_RSA_KEYS) <= index:
        _RSA_KEYS.append(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    return _RSA_KEYS[index]


def public_key_text(private_key):
    der = private_key.public_key().public_bytes(serialization.Encoding.DER,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    return _b64(der)


def unwrap(private_key, text):
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    return private_key.decrypt(base64.b64decode(text), oaep)


def _field(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def refresh_signature(label, airport, device, key_id, public_key, operation_id, created_at, timestamp, key):
    transcript = label.encode() + b"\0" + b"".join(_field(f) for f in (
        airport, device, key_id, public_key, operation_id, str(created_at), str(timestamp)))
    proof_key = key_id.encode() + hashlib.sha256(key).hexdigest().encode()
    return hmac.new(proof_key, transcript, hashlib.sha256).hexdigest()


def key_headers(operation_id, created_at, device, airport=AIRPORT):
    return {"idempotency-key": operation_id, "x-client-operation-created-at": str(created_at),
            "X-Airport-ID": airport, "X-Device-ID": device}


class PanelTestCase(unittest.TestCase):
    """One panel process per test class, its state reset before each test."""

    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()

    def setUp(self):
        self.panel.reset()
