"""The entitlement watch's long poll and capability entry, and the invite actions, with the control
calls that steer them."""
import threading
import time
import unittest

from tests.harness import PRE_AUTH, Device, PanelTestCase, new_operation


class EntitlementTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.user = self.panel.control("/users", {"email": "a@example.test", "password": "secret"})
        self.device, self.session = self.signed_in()

    def signed_in(self):
        device = Device(self.panel)
        answer = device.query("auth.login", {"e": "a@example.test", "k": "secret"},
                              path=PRE_AUTH, operation=new_operation())
        return device, answer["d"]["s"]

    def watch(self, after, wait, device=None, session=None):
        return (device or self.device).query("user.entitlement.watch", {"after_generation": after, "wait_ms": wait},
                                             session=session or self.session)

    def entitlement(self, **body):
        return self.panel.control("/users/entitlement", {"user_id": self.user["id"], **body})

    def in_background(self, send):
        result = {}
        thread = threading.Thread(target=lambda: result.update(answer=send()))
        thread.start()
        return thread, result

    def test_the_caps_offer_the_watch_per_airport(self):
        caps = self.device.query("system.caps")["d"]["caps"]
        self.assertEqual(caps["entitlement_watch"], {"schema_version": 1, "transport": "long_poll",
                                                     "default_wait_ms": 12000, "max_wait_ms": 15000})
        self.panel.control("/airports", {"id": self.device.airport, "entitlement_watch": None})
        self.assertEqual(self.device.query("system.caps")["d"]["caps"], {})

    def test_an_unchanged_account_is_held_for_the_wait_and_answers_empty(self):
        generation = self.user["entitlement_generation"]
        started = time.monotonic()
        answer = self.watch(generation, 700)
        self.assertGreaterEqual(time.monotonic() - started, 0.6)
        self.assertEqual(answer["c"], 0)
        self.assertEqual(answer["d"], {"schema_version": 1, "changed": False, "generation": generation,
                                       "coalesced": False, "access_state": "active", "reason_code": None,
                                       "snapshot_required": False})

    def test_a_change_answers_a_held_poll_at_once_and_other_calls_go_on_meanwhile(self):
        generation = self.user["entitlement_generation"]
        started = time.monotonic()
        thread, result = self.in_background(lambda: self.watch(generation, 8000))
        time.sleep(0.3)
        # The held poll keeps no lock: the account answers while it waits.
        self.assertEqual(self.device.query("user.info", session=self.session)["c"], 0)
        self.assertEqual(self.entitlement(access_state="expired", reason_code="R")["generation"], generation + 1)
        thread.join(5)
        self.assertLess(time.monotonic() - started, 4)
        data = result["answer"]["d"]
        self.assertEqual((data["changed"], data["generation"], data["coalesced"], data["access_state"],
                          data["reason_code"], data["snapshot_required"]),
                         (True, generation + 1, False, "expired", "R", True))
        # Two steps behind: coalesced, answered without waiting.
        self.entitlement(access_state="active")
        self.assertTrue(self.watch(generation, 8000)["d"]["coalesced"])

    def test_a_revoked_account_gets_no_subscription_content(self):
        self.panel.control("/users", {"email": "b@example.test", "password": "secret", "subscription": "x"})
        device = Device(self.panel)
        session = device.query("auth.login", {"e": "b@example.test", "k": "secret"}, path=PRE_AUTH,
                               operation=new_operation())["d"]["s"]
        self.assertEqual(device.query("user.sub", session=session)["d"]["raw"], "x")
        self.panel.control("/users/entitlement", {"user_id": 2, "access_state": "banned"})
        self.assertEqual(device.query("user.sub", session=session)["d"]["raw"], "")

    def test_codes_for_bad_parameters_a_watch_that_is_off_and_a_second_poll(self):
        generation = self.user["entitlement_generation"]
        for after, wait in ((-1, 100), (generation, -1), (generation, 15001), ("1", 100), (generation, True),
                            (generation + 1, 100)):
            with self.subTest(after=after, wait=wait):
                self.assertEqual(self.watch(after, wait)["c"], 4001)
        thread, _ = self.in_background(lambda: self.watch(generation, 1500))
        time.sleep(0.3)
        self.assertEqual(self.watch(generation, 100)["c"], 4009)
        other, other_session = self.signed_in()
        self.assertEqual(self.watch(generation, 0, other, other_session)["c"], 0)  # another device polls freely
        thread.join(5)
        self.assertEqual(self.watch(generation, 0)["c"], 0)  # the slot is free again
        self.entitlement(watch=False)
        self.assertEqual(self.watch(generation, 0)["c"], 4004)

    def test_an_ended_session_ends_the_poll_as_any_query(self):
        self.device.query("auth.logout", session=self.session, operation=new_operation())
        self.assertEqual(self.watch(self.user["entitlement_generation"], 100)["c"], 2002)

    def test_invite_info_and_a_new_code_where_the_panel_issues_them(self):
        info = self.device.query("invite.info", session=self.session)["d"]
        self.assertEqual(info, {"codes": [self.user["invite_code"]], "count": 0, "commission": 0})
        self.assertEqual(self.device.query("invite.generate", session=self.session, operation=new_operation())["c"],
                         4003)
        self.panel.control("/airports", {"id": self.device.airport, "panel_type": "V2Board"})
        generated = self.device.query("invite.generate", session=self.session, operation=new_operation())
        self.assertEqual(generated["c"], 0)
        codes = self.device.query("invite.info", session=self.session)["d"]["codes"]
        self.assertEqual(codes, [generated["d"]["code"], self.user["invite_code"]])


if __name__ == "__main__":
    unittest.main()
