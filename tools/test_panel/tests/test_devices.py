"""The device actions after registration: the account's device list, removal of a device, and the
heartbeat's answers and codes, with the control calls that steer them."""
import unittest

from tests.harness import PRE_AUTH, Device, PanelTestCase, new_operation


class DeviceTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.user = self.panel.control("/users", {"email": "a@example.test", "password": "secret",
                                                  "subscription": "trojan://p@h:1#n"})
        self.device, self.session = self.signed_in()

    def signed_in(self):
        device = Device(self.panel)
        answer = device.query("auth.login", {"e": "a@example.test", "k": "secret"},
                              path=PRE_AUTH, operation=new_operation())
        return device, answer["d"]["s"]

    def register(self, device, session, name="PC"):
        params = {"device_id": device.device_id, "device_name": name, "device_type": "windows",
                  "user_id": self.user["id"], "client_version": "1.2.52+862"}
        return device.query("device.register", params, session=session, operation=new_operation())

    def listed(self, device=None, session=None, **params):
        return (device or self.device).query("device.list", {"page": 1, "page_size": 1000, **params},
                                             session=session or self.session)

    def heartbeat(self, device=None, session=None):
        return (device or self.device).query("device.heartbeat", {"network_type": "wifi"},
                                             session=session or self.session)

    def test_the_list_marks_the_sender_and_who_is_online(self):
        self.register(self.device, self.session)
        other, other_session = self.signed_in()
        self.register(other, other_session, name="<b>Other</b>")
        now = self.panel.control("/clock", {"offset": 0})["now"]
        self.panel.control("/devices/last-active", {"user_id": self.user["id"], "device_id": other.device_id,
                                                    "at": now - 601})
        data = self.listed()["d"]
        self.assertEqual((data["max_devices"], data["current_devices"], data["unlimited"]), (3, 2, False))
        entries = {d["device_id"]: d for d in data["devices"]}
        mine, theirs = entries[self.device.device_id], entries[other.device_id]
        self.assertEqual((mine["is_current"], mine["is_online"]), (True, True))
        self.assertEqual((theirs["is_current"], theirs["is_online"], theirs["last_active"]), (False, False, now - 601))
        self.assertEqual((theirs["device_name"], theirs["client_version"]), ("<b>Other</b>", "1.2.52+862"))
        # A heartbeat within 600 s brings it back online.
        self.heartbeat(other, other_session)
        self.assertTrue({d["device_id"]: d for d in self.listed()["d"]["devices"]}[other.device_id]["is_online"])

    def test_list_paging_and_bad_parameters(self):
        self.register(self.device, self.session)
        self.assertEqual(len(self.listed(page=2, page_size=1)["d"]["devices"]), 0)
        for params in ({"page": 0}, {"page_size": 1001}, {"page": "1"}, {"page_size": True}):
            with self.subTest(params):
                self.assertEqual(self.listed(**params)["c"], 4001)

    def test_removal_drops_the_registration_and_ends_the_devices_sessions(self):
        self.register(self.device, self.session)
        other, other_session = self.signed_in()
        self.register(other, other_session)
        remove = lambda target: self.device.query("device.remove", {"target_device_id": target},
                                                  session=self.session, operation=new_operation())
        self.assertEqual(remove(other.device_id)["c"], 0)
        self.assertEqual([d["device_id"] for d in self.listed()["d"]["devices"]], [self.device.device_id])
        self.assertEqual(other.query("user.info", session=other_session)["reason"], "device_removed")
        self.assertEqual(remove(other.device_id)["c"], 4100)
        self.assertEqual(remove(7)["c"], 4001)
        # Signed in again by hand, the removed device registers anew; its old session stays ended.
        again = other.query("auth.login", {"e": "a@example.test", "k": "secret"},
                            path=PRE_AUTH, operation=new_operation())["d"]["s"]
        self.assertEqual(self.register(other, again)["c"], 0)
        self.assertEqual(other.query("user.info", session=other_session)["c"], 2002)

    def test_heartbeat_answers_and_codes(self):
        self.assertEqual(self.heartbeat()["c"], 3003)
        self.register(self.device, self.session)
        data = self.heartbeat()["d"]
        self.assertEqual((data["is_valid"], data["next_heartbeat"]), (True, 300))
        first = data["subscription_version"]
        self.panel.control("/heartbeat", {"next_heartbeat": 45, "user_id": self.user["id"],
                                          "subscription_version": "v2"})
        data = self.heartbeat()["d"]
        self.assertEqual((data["next_heartbeat"], data["subscription_version"]), (45, "v2"))
        self.panel.control("/heartbeat", {"user_id": self.user["id"], "subscription_version": None})
        self.assertEqual(self.heartbeat()["d"]["subscription_version"], first)

    def test_a_lowered_limit_takes_the_latest_devices_offline(self):
        self.register(self.device, self.session)
        other, other_session = self.signed_in()
        self.register(other, other_session)
        self.panel.control("/users/device-limit", {"user_id": self.user["id"], "limit": 1})
        self.assertEqual(self.heartbeat()["c"], 0)
        self.assertEqual(self.heartbeat(other, other_session)["c"], 3004)


if __name__ == "__main__":
    unittest.main()
