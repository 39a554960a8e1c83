"""Device-id migration: the codes of each condition, and what an accepted migration does to the old
and the new device id."""
import base64
import http.client
import time
import unittest
import uuid

from tests.harness import MIGRATE, Device, PanelTestCase, key_headers, public_key_text, race, rsa_key, unwrap


class MigrationTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.collided = sorted(self.panel.settings["collided_device_ids"])[0]
        self.old = Device(self.panel, self.collided)

    def request(self, device=None, operation=None, created=None, **members):
        device = device or self.old
        body = {"device_id": device.device_id, "public_key": public_key_text(rsa_key()),
                "refresh_credential": device.credential, "client_version": "1.2.52", "platform": "linux",
                "device_name": "Work laptop", "timestamp": int(time.time())}
        body.update(members)
        return body, key_headers(operation or str(uuid.uuid4()), created or int(time.time()), device.device_id)

    def migrate(self, body, headers):
        response = self.panel.request("POST", MIGRATE, body, headers)
        return response.status, response.json()

    def test_accepted_migration_moves_the_device(self):
        user = self.panel.control("/users", {"email": "a@example.test", "password": "pw"})
        self.panel.control("/devices", {"user_id": user["id"], "device_id": self.collided})
        session = self.panel.control("/sessions/open", {"user_id": user["id"], "device_id": self.collided})["token"]
        body, headers = self.request()
        status, answer = self.migrate(body, {**headers, "Authorization": "Bearer " + session})
        self.assertEqual((status, answer["code"]), (200, 0))
        data = answer["data"]
        self.assertRegex(data["new_device_id"], "^[0-9a-f]{32}$")
        self.assertNotIn(data["new_device_id"], self.panel.settings["collided_device_ids"])
        self.assertEqual((data["algorithm"], data["session_proven"], data["slot_inherited"]),
                         ("AES-256-GCM", True, True))
        self.assertGreater(data["expires_at"], time.time())
        key = unwrap(rsa_key(), data["encrypted_key"])
        self.assertTrue(unwrap(rsa_key(), data["encrypted_refresh_credential"]).decode().startswith("rcr_"))
        moved = Device(self.panel, data["new_device_id"],
                       key={"key_id": data["key_id"], "key": base64.b64encode(key).decode()})
        self.assertEqual(moved.query("system.caps")["c"], 0)
        # The old id's key, credential and session end at once.
        self.assertEqual(self.old.send(self.old.body("system.caps"))[0].json()["reason"], "key_deactivated")
        self.assertEqual(Device(self.panel, self.collided).query("user.info", session=session)["c"], 2002)
        again = self.request(operation=str(uuid.uuid4()))
        self.assertEqual(self.migrate(*again)[1]["code"], 4007)
        replay = self.migrate(dict(body, timestamp=int(time.time())), headers)[1]
        self.assertEqual(replay, answer)

    def test_an_answer_lost_on_the_way_back_is_replayed(self):
        self.panel.fault(kind="reset_after", handled=True, path=MIGRATE)
        body, headers = self.request()
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.migrate(body, headers)
        status, answer = self.migrate(dict(body, timestamp=int(time.time())), headers)
        self.assertEqual((status, answer["code"]), (200, 0))
        lost, resent = [e for e in self.panel.log() if e["path"] == MIGRATE]
        self.assertEqual(lost["status"], None)
        self.assertEqual(resent["answer"], lost["answer"])

    def test_without_a_session_nothing_is_proven(self):
        data = self.migrate(*self.request())[1]["data"]
        self.assertEqual((data["session_proven"], data["slot_inherited"]), (False, False))

    def test_codes(self):
        now = int(time.time())
        other = Device(self.panel, sorted(self.panel.settings["collided_device_ids"])[1])
        finished = str(uuid.uuid4())
        self.assertEqual(self.migrate(*self.request(other, operation=finished))[1]["code"], 0)
        cases = [
            ("stale timestamp", self.request(timestamp=now - 400), 1003),
            ("device id of another header", self.request(device_id="f" * 32), 4001),
            ("not an RSA key", self.request(public_key="MII="), 4001),
            ("name over 128 bytes", self.request(device_name="é" * 65), 4001),
            ("unknown credential", self.request(refresh_credential="rcr_" + "A" * 43), 4007),
            ("not collided", self.request(Device(self.panel)), 4060),
            ("reused operation", self.request(other, operation=finished, platform="windows"), 4090),
            ("older than a day", self.request(created=now - 86401), 4101),
            ("older than a finished one", self.request(other, created=now - 100), 4102),
        ]
        for name, request, code in cases:
            with self.subTest(name):
                status, answer = self.migrate(*request)
                self.assertEqual((status, answer["code"]), (200, code))

    def test_switched_off_busy_and_rate_limited(self):
        body, headers = self.request()
        fault = self.panel.fault(kind="delay", hold=True, path=MIGRATE)
        codes = sorted(answer["code"] for _, answer in race(self.panel, fault, lambda: self.migrate(body, headers)))
        self.assertEqual(codes, [0, 4091])
        self.panel.fault(kind="status", status=429, path=MIGRATE)
        self.assertEqual(self.migrate(*self.request()), (429, {"code": 4290, "message": "rate limited",
                                                              "reason": "rate_limited"}))
        self.panel.fault(kind="status", status=501, path=MIGRATE)
        status, answer = self.migrate(*self.request())
        self.assertEqual(status, 501)
        self.assertIn("MIRD_ONLY_ROUTE_UNAVAILABLE", str(answer))
        self.panel.control("/airports", {"id": self.old.airport, "migration": False})
        self.assertEqual(self.migrate(*self.request())[1]["code"], 4061)


if __name__ == "__main__":
    unittest.main()
