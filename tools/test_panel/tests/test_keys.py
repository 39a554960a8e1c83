"""Client key registration and refresh: the checks in their order, idempotent operations, the refresh
proof, and what a new key does to the device's older keys and credentials."""
import base64
import time
import unittest
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from tests.harness import AIRPORT, REFRESH, REGISTER, Device, Panel, key_headers, public_key_text, race, \
    refresh_signature, rsa_key, unwrap

INACTIVE = "AIRPORT_00000000000B"


def _weak_key_text():
    weak = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    der = weak.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


class KeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.panel = Panel()
        cls.weak_key = _weak_key_text()

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()

    def setUp(self):
        self.panel.reset()
        self.panel.control("/airports", {"id": INACTIVE, "active": False})
        self.device = uuid.uuid4().hex

    # -- requests

    def register_request(self, operation=None, created=None, rsa_index=0, **members):
        body = {"device_id": self.device, "public_key": public_key_text(rsa_key(rsa_index)),
                "client_version": "1.2.52", "platform": "linux", "timestamp": int(time.time())}
        body.update(members)
        headers = key_headers(operation or str(uuid.uuid4()), created or int(time.time()), self.device)
        return body, headers

    def post(self, path, body, headers):
        response = self.panel.request("POST", path, body, headers)
        self.assertEqual(response.status, 200)
        return response

    def register(self, **kwargs):
        return self.post(REGISTER, *self.register_request(**kwargs)).json()

    def issued(self, answer, rsa_index=0):
        self.assertEqual(answer["code"], 0, answer)
        data = answer["data"]
        key = unwrap(rsa_key(rsa_index), data["encrypted_key"])
        credential = unwrap(rsa_key(rsa_index), data["encrypted_refresh_credential"]).decode() \
            if "encrypted_refresh_credential" in data else None
        return data, key, credential

    def refresh_request(self, key_id, key, operation=None, mutations=(), **members):
        """A refresh signed over what the mutations leave of it (the proof is not what they break)."""
        body = {"device_id": self.device, "public_key": public_key_text(rsa_key(1)), "current_key_id": key_id,
                "timestamp": int(time.time())}
        body.update(members)
        headers = key_headers(operation or str(uuid.uuid4()), int(time.time()), self.device)
        for mutate in mutations:
            mutate(body, headers)
        body.setdefault("signature", refresh_signature(
            self.panel.settings["refresh_label"], AIRPORT, self.device, body["current_key_id"], body["public_key"],
            headers["idempotency-key"], headers["x-client-operation-created-at"], body["timestamp"], key))
        return body, headers

    def works(self, data, key):
        device = Device(self.panel, self.device, key={"key_id": data["key_id"], "key": base64.b64encode(key).decode()})
        _, inner = device.send(device.body("system.caps"))
        return inner is not None and inner["c"] == 0

    # -- tests

    def test_register_issues_a_key_that_opens_envelopes(self):
        data, key, credential = self.issued(self.register())
        self.assertRegex(data["key_id"], "^kid_[0-9a-f]{32}$")
        self.assertEqual(data["algorithm"], "AES-256-GCM")
        self.assertGreater(data["expires_at"], time.time())
        self.assertEqual(len(key), 32)
        self.assertRegex(credential, "^rcr_[A-Za-z0-9_-]{43}$")
        self.assertTrue(self.works(data, key))

    def test_register_checks_in_order(self):
        prior = str(uuid.uuid4())
        self.register(operation=prior, created=int(time.time()) - 1000)
        now = int(time.time())
        # Breaking a check and every later one must answer the earliest.
        breaks = [
            ("shape", lambda b, h: b.update(device_id="another-device"), 4001, "params_invalid"),
            ("airport", lambda b, h: h.update({"X-Airport-ID": INACTIVE}), 4003, "airport_inactive"),
            ("clock", lambda b, h: b.update(timestamp=now - 301), 1003, "clock_skew"),
            ("reuse", lambda b, h: (h.update({"idempotency-key": prior}), b.update(platform="windows")), 4090, None),
            ("age", lambda b, h: h.update({"x-client-operation-created-at": str(now - 86401)}), 4101, None),
            ("key", lambda b, h: b.update(public_key=self.weak_key), 4001, "key_material_invalid"),
            ("credential", lambda b, h: b.update(refresh_credential="rcr_" + "A" * 43), 4007, "credential_unknown"),
        ]
        for first in range(len(breaks)):
            with self.subTest(check=breaks[first][0]):
                body, headers = self.register_request()
                for _, mutate, _, _ in breaks[first:]:
                    mutate(body, headers)
                answer = self.post(REGISTER, body, headers).json()
                self.assertEqual((answer["code"], answer.get("reason")), breaks[first][2:])
                if answer["code"] == 1003:
                    self.assertEqual(answer["message"], "invalid transport timestamp")

    def test_shape_rules(self):
        cases = [("operation id upper case", {}, {"idempotency-key": str(uuid.uuid4()).upper()}, 4001),
                 ("created-at in the future", {}, {"x-client-operation-created-at": str(int(time.time()) + 400)}, 4001),
                 ("timestamp as text", {"timestamp": str(int(time.time()))}, {}, 4001),
                 ("short device id", {"device_id": "abc"}, {"X-Device-ID": "abc"}, 4001),
                 ("platform of 33 characters", {"platform": "p" * 33}, {}, 4001),
                 ("platform of 32 characters", {"platform": "p" * 32}, {}, 0),
                 ("unknown members are ignored", {"extra": [1, 2]}, {}, 0)]
        for name, members, headers, code in cases:
            with self.subTest(name):
                body, base = self.register_request(**members)
                base.update(headers)
                self.assertEqual(self.post(REGISTER, body, base).json()["code"], code)

    def test_a_refused_operation_leaves_nothing_behind(self):
        operation = str(uuid.uuid4())
        refused = self.register(operation=operation, public_key=self.weak_key)
        self.assertEqual(refused["reason"], "key_material_invalid")
        self.issued(self.register(operation=operation))

    def test_a_finished_operation_answers_byte_for_byte_whatever_the_member_order(self):
        operation, created = str(uuid.uuid4()), int(time.time())
        body, headers = self.register_request(operation=operation, created=created)
        first = self.post(REGISTER, body, headers)
        reordered = dict(reversed(list(body.items())))
        reordered["timestamp"] += 1
        again = self.post(REGISTER, reordered, headers)
        self.assertEqual(again.body, first.body)

    def test_a_running_operation_answers_4091(self):
        fault = self.panel.fault(kind="delay", hold=True, path=REGISTER)
        body, headers = self.register_request()
        answers = race(self.panel, fault, lambda: self.panel.request("POST", REGISTER, body, headers).json())
        codes = sorted(a["code"] for a in answers)
        self.assertEqual(codes, [0, 4091])

    def test_an_older_operation_than_the_newest_finished_one_is_superseded(self):
        self.issued(self.register())
        self.assertEqual(self.register(created=int(time.time()) - 10)["code"], 4102)

    def test_refresh_checks_in_order(self):
        data, key, _ = self.issued(self.register())
        prior = str(uuid.uuid4())
        self.assertEqual(self.post(REFRESH, *self.refresh_request(data["key_id"], key, operation=prior)).json()["code"], 0)
        now = int(time.time())
        breaks = [
            ("shape", lambda b, h: b.update(device_id="another-device"), 4001, "params_invalid"),
            ("airport", lambda b, h: h.update({"X-Airport-ID": INACTIVE}), 4003, "airport_inactive"),
            ("clock", lambda b, h: b.update(timestamp=now + 400), 1003, "clock_skew"),
            ("reuse", lambda b, h: (h.update({"idempotency-key": prior}), b.update(current_key_id="kid_x")), 4090, None),
            ("age", lambda b, h: h.update({"x-client-operation-created-at": str(now - 86401)}), 4101, None),
            ("current key", lambda b, h: b.update(current_key_id="kid_" + "0" * 32), 1001, "key_unknown"),
            ("key", lambda b, h: b.update(public_key=self.weak_key), 4001, "key_material_invalid"),
        ]
        fresh, fresh_key = self.issued(self.register(rsa_index=0))[:2]
        for first in range(len(breaks)):
            with self.subTest(check=breaks[first][0]):
                mutations = [mutate for _, mutate, _, _ in breaks[first:]]
                body, headers = self.refresh_request(fresh["key_id"], fresh_key, mutations=mutations)
                answer = self.post(REFRESH, body, headers).json()
                self.assertEqual((answer["code"], answer.get("reason")), breaks[first][2:])

    def test_refresh_key_rules(self):
        other = Device(self.panel)
        cases = [("key of another device", lambda k: None, {"current_key_id": other.key_id}, 1001, "key_unknown"),
                 ("deactivated key", lambda k: self.panel.control("/keys/deactivate", {"key_id": k}), {},
                  1001, "key_not_refreshable"),
                 ("expired 31 days ago", lambda k: self.panel.control(
                     "/keys/expire", {"key_id": k, "expires_at": int(time.time()) - 31 * 86400}), {},
                  1001, "key_not_refreshable"),
                 ("expired 29 days ago", lambda k: self.panel.control(
                     "/keys/expire", {"key_id": k, "expires_at": int(time.time()) - 29 * 86400}), {}, 0, None),
                 ("wrong proof", lambda k: None, {"signature": "0" * 64}, 1003, "key_proof_rejected")]
        for name, prepare, members, code, reason in cases:
            with self.subTest(name):
                self.device = uuid.uuid4().hex
                data, key, _ = self.issued(self.register())
                prepare(data["key_id"])
                answer = self.post(REFRESH, *self.refresh_request(data["key_id"], key, **members)).json()
                self.assertEqual((answer["code"], answer.get("reason")), (code, reason))

    def test_refresh_carries_no_credential_and_retires_the_old_key_after_120_s(self):
        data, key, _ = self.issued(self.register())
        refreshed = self.post(REFRESH, *self.refresh_request(data["key_id"], key)).json()
        new_data, new_key, credential = self.issued(refreshed, rsa_index=1)
        self.assertIsNone(credential)
        self.assertTrue(self.works(data, key))
        self.panel.set_clock(121)
        self.assertFalse(self.works(data, key))
        self.assertTrue(self.works(new_data, new_key))

    def test_credentials_rotate_and_only_a_credential_supersedes(self):
        first, first_key, credential = self.issued(self.register())
        # Device ids are not secret: a register without the credential takes nothing from anyone.
        stranger, stranger_key, _ = self.issued(self.register())
        proven, proven_key, rotated = self.issued(self.register(refresh_credential=credential))
        self.assertNotEqual(rotated, credential)
        self.panel.set_clock(121)
        self.assertEqual([self.works(first, first_key), self.works(stranger, stranger_key),
                          self.works(proven, proven_key)], [False, False, True])
        again = self.register(refresh_credential=credential)
        self.assertEqual((again["code"], again["reason"]), (4007, "credential_revoked"))


if __name__ == "__main__":
    unittest.main()
