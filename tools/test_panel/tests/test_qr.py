"""Desktop QR sign-in: the desktop polls with its channel proof, a signed-in phone confirms, and the
token reaches only the status operation of the first poll after confirmation."""
import hashlib
import hmac
import time
import unittest
from urllib.parse import parse_qs, urlsplit

from tests.harness import PRE_AUTH, Device, PanelTestCase, new_operation


class QrTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        panel = self.panel
        self.desktop, self.phone = Device(panel), Device(panel)
        self.user = panel.control("/users", {"email": "a@example.test", "password": "pw"})
        self.phone_session = panel.control("/sessions/open", {"user_id": self.user["id"],
                                                              "device_id": self.phone.device_id})["token"]

    def init(self, operation=None, name="Work laptop", platform="linux"):
        return self.desktop.query("qr.init", {"dn": name, "pf": platform}, path=PRE_AUTH,
                                  operation=operation or new_operation())

    def poll(self, qr, operation, stamp=None, secret=None, device=None):
        stamp = str(int(time.time())) if stamp is None else stamp
        signature = hmac.new((secret or qr["channel_secret"]).encode(), (qr["sid"] + ":" + stamp).encode(),
                             hashlib.sha256).hexdigest()
        return (device or self.desktop).query("qr.status", {"sid": qr["sid"], "ts": stamp, "sig": signature},
                                              path=PRE_AUTH, operation=operation)

    def confirm(self, sid):
        return self.phone.query("auth.confirm_desktop", {"sid": sid}, session=self.phone_session,
                                operation=new_operation())

    def test_init_describes_the_session_without_its_secret(self):
        operation = new_operation()
        first = self.init(operation, name="Büro PC")
        qr = first["d"]
        self.assertEqual((qr["expires_in_seconds"], len(qr["sid"]), len(qr["channel_secret"])), (180, 43, 43))
        self.assertRegex(qr["expires_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertNotIn(qr["channel_secret"], qr["qr_content"])
        link = urlsplit(qr["qr_content"])
        self.assertEqual((link.scheme, link.netloc), ("kindelvar", "confirm-desktop"))
        self.assertEqual(parse_qs(link.query), {"sid": [qr["sid"]], "airport": [self.desktop.airport],
                                                "name": ["Büro PC"], "platform": ["linux"]})
        self.assertEqual(self.init(operation, name="Büro PC")["d"], qr)

    def test_the_token_goes_to_the_first_status_operation_after_confirmation(self):
        qr = self.init()["d"]
        waiting = new_operation()
        self.assertEqual(self.poll(qr, waiting)["d"], {"status": "pending"})
        self.assertEqual(self.confirm(qr["sid"])["c"], 0)
        delivered = self.poll(qr, waiting)["d"]
        self.assertEqual(delivered["status"], "confirmed")
        self.assertEqual(delivered["airport_id"], self.desktop.airport)
        self.assertEqual(delivered["user_info"]["email"], "a@example.test")
        # A desktop that crashed after the answer resumes the same operation and gets it again.
        self.assertEqual(self.poll(qr, waiting)["d"], delivered)
        self.assertEqual(self.poll(qr, new_operation())["d"], {"status": "consumed"})
        token = delivered["session_token"]
        self.assertRegex(token, "^[0-9a-f]{64}$")
        self.assertEqual(self.desktop.query("user.info", session=token)["d"]["u"]["id"], self.user["id"])

    def test_status_rules(self):
        qr = self.init()["d"]
        stranger = Device(self.panel)
        now = int(time.time())
        cases = [("another device", dict(device=stranger), 0, {"status": "not_found"}),
                 ("wrong secret", dict(secret="x" * 43), 4001, {}),
                 ("stale proof", dict(stamp=str(now - 301)), 4001, {}),
                 ("stamp not decimal", dict(stamp="12a"), 4001, {})]
        for name, change, code, data in cases:
            with self.subTest(name):
                answer = self.poll(qr, new_operation(), **change)
                self.assertEqual((answer["c"], answer["d"]), (code, data))
                if code:
                    self.assertEqual(answer["reason"], "proof_required")
        self.panel.set_clock(181)
        self.assertEqual(self.poll(qr, new_operation(), stamp=str(now + 181))["d"], {"status": "expired"})

    def test_a_revoked_session_answers_4100(self):
        qr = self.init()["d"]
        self.panel.control("/qr-sessions/revoke", {"sid": qr["sid"]})
        self.assertEqual(self.poll(qr, new_operation())["c"], 4100)

    def test_confirm_rules(self):
        qr = self.init()["d"]
        self.panel.control("/airports", {"id": "AIRPORT_00000000000B"})
        elsewhere = Device(self.panel, airport="AIRPORT_00000000000B")
        foreign = elsewhere.query("qr.init", {"dn": "x", "pf": "linux"}, path=PRE_AUTH, operation=new_operation())
        self.assertEqual(self.confirm("nope")["c"], 2001)
        self.assertEqual(self.confirm(foreign["d"]["sid"])["c"], 4001)
        self.assertEqual(self.confirm(qr["sid"])["c"], 0)
        self.assertEqual(self.confirm(qr["sid"])["c"], 2001)
        self.panel.control("/airports", {"id": self.desktop.airport, "qr_login": False})
        answer = self.confirm(self.init()["d"]["sid"])
        self.assertEqual((answer["c"], answer["reason"]), (4003, "feature_disabled"))

    def test_the_control_api_confirms_for_a_user(self):
        qr = self.init()["d"]
        sessions = self.panel.control_get("/qr-sessions")["sessions"]
        self.assertEqual([s["sid"] for s in sessions], [qr["sid"]])
        self.panel.control("/qr-sessions/confirm", {"sid": qr["sid"], "user_id": self.user["id"]})
        self.assertEqual(self.poll(qr, new_operation())["d"]["status"], "confirmed")

    def test_unknown_only_by_fault_switch(self):
        qr = self.init()["d"]
        self.panel.fault(kind="inner", action="qr.status", code=0, data={"status": "unknown"})
        self.assertEqual(self.poll(qr, new_operation())["d"], {"status": "unknown"})
        self.assertEqual(self.poll(qr, new_operation())["d"], {"status": "pending"})


if __name__ == "__main__":
    unittest.main()
