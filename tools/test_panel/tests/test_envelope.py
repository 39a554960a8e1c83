"""The sealed query paths: each processing step broken once, with the form of its answer (HTTP status,
unsealed top-level code, or sealed inner code) and the code and reason."""
import base64
import time
import unittest
import uuid

from tests.harness import PRE_AUTH, QUERY, Device, PanelTestCase, envelope_signature, open_answer, seal

INACTIVE = "AIRPORT_00000000000B"


def _tamper(envelope, key):
    """Flips a ciphertext bit and signs the result again, so only decryption can notice."""
    data = bytearray(base64.b64decode(envelope["encrypted_data"]))
    data[0] ^= 1
    resealed = dict(envelope, encrypted_data=base64.b64encode(bytes(data)).decode())
    resealed["signature"] = envelope_signature(key, resealed["encrypted_data"], resealed["iv"], resealed["tag"],
                                       resealed["timestamp"])
    return resealed


class EnvelopeTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        panel = self.panel
        panel.control("/airports", {"id": INACTIVE, "active": False})
        self.device = Device(panel)
        self.user = panel.control("/users", {"email": "a@example.test", "password": "pw"})
        self.session = panel.control("/sessions/open", {"user_id": self.user["id"],
                                                        "device_id": self.device.device_id})["token"]

    def answer(self, body=None, envelope=None, headers=None, path=QUERY, method="POST", key=None):
        """("http", status) | ("top", code, reason) | ("sealed", c, reason)."""
        device = self.device
        envelope = envelope if envelope is not None else seal(key or device.key, body)
        response = self.panel.request(method, path, envelope, {**device.headers(), **(headers or {})})
        if response.status != 200:
            return ("http", response.status)
        value = response.json()
        if "encrypted_data" in value:
            inner = open_answer(key or device.key, value)
            return ("sealed", inner["c"], inner.get("reason"))
        return ("top", value["code"], value.get("reason"))

    def test_each_step_broken_once(self):
        device, panel = self.device, self.panel
        ok = device.body("user.info", session=self.session)
        other = Device(panel)
        stale_key = Device(panel, device.device_id)
        panel.control("/keys/expire", {"key_id": stale_key.key_id, "expires_at": int(time.time()) - 61})
        graced_key = Device(panel, device.device_id)
        panel.control("/keys/expire", {"key_id": graced_key.key_id, "expires_at": int(time.time()) - 50})
        deactivated = Device(panel, device.device_id)
        panel.control("/keys/deactivate", {"key_id": deactivated.key_id})
        sealed_ok = seal(device.key, ok)
        replayed = seal(device.key, ok)
        self.answer(envelope=replayed)
        operation = {"id": str(uuid.uuid4()), "created_at": int(time.time())}
        cases = [
            ("1 method", dict(body=ok, method="GET"), ("http", 405)),
            ("1 not JSON", dict(envelope=b"{nope"), ("top", 4001, "body_malformed")),
            ("1 not an object", dict(envelope=[1]), ("top", 4001, "body_malformed")),
            ("2 no key id", dict(body=ok, headers={"X-Key-ID": ""}), ("top", 4001, "header_missing")),
            ("2 bad device id", dict(body=ok, headers={"X-Device-ID": "a b"}), ("top", 4001, "header_missing")),
            ("3 airport", dict(body=ok, headers={"X-Airport-ID": INACTIVE}), ("top", 4002, "airport_inactive")),
            ("4 short iv", dict(envelope=dict(sealed_ok, iv=base64.b64encode(b"x" * 11).decode())),
             ("top", 4001, "body_malformed")),
            ("4 member missing", dict(envelope={k: v for k, v in sealed_ok.items() if k != "tag"}),
             ("top", 4001, "body_malformed")),
            ("4 timestamp as text", dict(envelope=dict(sealed_ok, timestamp=str(sealed_ok["timestamp"]))),
             ("top", 4001, "body_malformed")),
            ("5 unknown key", dict(body=ok, headers={"X-Key-ID": "kid_" + "0" * 32}), ("top", 1001, "key_unknown")),
            ("5 key of another device", dict(body=ok, headers={"X-Key-ID": other.key_id}, key=other.key),
             ("top", 1001, "key_scope_mismatch")),
            ("5 deactivated key", dict(body=ok, headers={"X-Key-ID": deactivated.key_id}, key=deactivated.key),
             ("top", 1001, "key_deactivated")),
            ("5 expired past the grace", dict(body=ok, headers={"X-Key-ID": stale_key.key_id}, key=stale_key.key),
             ("top", 1005, "key_expired")),
            ("5 expired within the grace", dict(body=ok, headers={"X-Key-ID": graced_key.key_id}, key=graced_key.key),
             ("sealed", 0, None)),
            ("6 signature", dict(envelope=dict(sealed_ok, signature="0" * 64)), ("top", 1004, "signature_invalid")),
            ("7 replay", dict(envelope=replayed), ("top", 1003, "replay")),
            ("8 stale", dict(envelope=seal(device.key, ok, int(time.time()) - 301)),
             ("sealed", 1003, "timestamp_stale")),
            ("9 ciphertext", dict(envelope=_tamper(seal(device.key, ok), device.key)),
             ("top", 1004, "decrypt_failed")),
            ("10 version", dict(body=dict(ok, v=3)), ("sealed", 4001, "protocol_version")),
            ("11 action", dict(body=dict(ok, a="User.Info")), ("sealed", 4001, "params_invalid")),
            ("11 params", dict(body=dict(ok, p=[])), ("sealed", 4001, "params_invalid")),
            ("11 no session member", dict(body={k: v for k, v in ok.items() if k != "s"}),
             ("sealed", 4001, "params_invalid")),
            ("12 operation without headers", dict(body=dict(ok, o=operation)), ("sealed", 4001, "params_invalid")),
            ("12 headers without operation", dict(body=ok, headers={"idempotency-key": operation["id"]}),
             ("sealed", 4001, "params_invalid")),
            ("13 read on the pre-auth path", dict(body=dict(ok, s=None), path=PRE_AUTH),
             ("sealed", 4003, "action_not_admitted")),
            ("13 session on the pre-auth path", dict(body=device.body("auth.send_verify", {"e": "x@y"},
                                                                      session=self.session), path=PRE_AUTH),
             ("sealed", 4003, "action_not_admitted")),
            ("13 legacy action", dict(body=dict(ok, a="airport.config")), ("sealed", 4003, "action_not_admitted")),
            ("14 no session", dict(body=dict(ok, s=None)), ("sealed", 2002, "session_missing_or_expired")),
            ("14 unknown session", dict(body=dict(ok, s="f" * 64)), ("sealed", 2002, "session_missing_or_expired")),
            ("15 the action", dict(body=ok), ("sealed", 0, None)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.answer(**request), expected)

    def test_session_scope(self):
        panel, device = self.panel, self.device
        other = Device(panel)
        foreign = panel.control("/sessions/open", {"user_id": self.user["id"], "device_id": other.device_id})["token"]
        self.assertEqual(device.query("user.info", session=foreign)["reason"], "session_scope_mismatch")
        panel.control("/devices/removed", {"user_id": self.user["id"], "device_id": device.device_id})
        self.assertEqual(device.query("user.info", session=self.session)["reason"], "device_removed")

    def test_signed_out_reads(self):
        for action, session, code in [("system.caps", None, 0), ("app.check_update", None, 0),
                                      ("mw.addresses", None, 0), ("system.caps", "f" * 64, 2002),
                                      ("notice.list", None, 2002)]:
            with self.subTest(action=action, session=session):
                self.assertEqual(self.device.query(action, session=session)["c"], code)
        # Signed out, the airport's capabilities read as they do signed in.
        self.assertIn("caps", self.device.query("system.caps")["d"])

    def test_inner_answer_members(self):
        device = self.device
        response, inner = device.send(device.body("user.info", session=self.session))
        self.assertEqual(list(inner), ["v", "c", "d", "m", "rid"])
        self.assertEqual((inner["v"], inner["m"]), (2, ""))
        self.assertEqual(inner["rid"], response.header("x-kq-request-id"))
        self.assertEqual(response.header("Content-Type"), "application/json; charset=utf-8")
        failed = device.send(device.body("user.info", session=None))[1]
        self.assertEqual((failed["reason"], failed["d"]), ("session_missing_or_expired", {}))
        self.assertTrue(failed["m"])
        plain = device.send(device.body("user.info", session=None), headers={"X-KQ-Envelope-Ext": "0"})[1]
        self.assertEqual(list(plain), ["v", "c", "d", "m"])


if __name__ == "__main__":
    unittest.main()
