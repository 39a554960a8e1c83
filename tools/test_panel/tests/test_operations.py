"""Durable operations on the sealed paths: finished answers come back again, a running operation
answers 4091, a reused id for another request 4090, and receipts settle every finished one."""
import http.client
import time
import unittest
import uuid

from tests.harness import PRE_AUTH, Device, PanelTestCase, new_operation, race

RECEIPTS = {"X-Client-Operation-Receipt": "completed-v1"}


class OperationTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        panel = self.panel
        self.device = Device(panel)
        self.user = panel.control("/users", {"email": "a@example.test", "password": "old"})
        self.session = self.open_session(self.user)
        # "plan.order" stands for any durable mutation here: a fixture answers it, not the shop.
        panel.control("/fixtures", {"action": "plan.order", "data": {}})

    def open_session(self, user):
        return self.panel.control("/sessions/open", {"user_id": user["id"],
                                                     "device_id": self.device.device_id})["token"]

    def order(self, operation, params=None, session=None, headers=RECEIPTS):
        return self.device.query("plan.order", params or {"plan_id": 1}, session=session or self.session,
                                 operation=operation, headers=headers)

    def test_a_finished_operation_answers_the_same_again_freshly_sealed(self):
        self.panel.control("/fixtures", {"action": "plan.order", "data": {"order": "first"}})
        operation = new_operation()
        first_response, first = self.device.send(self.device.body("plan.order", {"plan_id": 1, "period": "month"},
                                                                  self.session, operation), headers=RECEIPTS)
        self.panel.control("/fixtures", {"action": "plan.order", "data": {"order": "second"}})
        # Member order and the session token are no part of the operation: a re-login resends it.
        relogin = self.open_session(self.user)
        second_response, second = self.device.send(
            self.device.body("plan.order", {"period": "month", "plan_id": 1}, relogin, operation), headers=RECEIPTS)
        self.assertEqual(first["d"], {"order": "first"})
        self.assertEqual(second["d"], {"order": "first"})
        self.assertNotEqual(first_response.json()["iv"], second_response.json()["iv"])
        self.assertEqual(self.order(new_operation())["d"], {"order": "second"})

    def test_reuse_for_another_request_answers_4090(self):
        operation = new_operation()
        self.assertEqual(self.order(operation)["c"], 0)
        other_user = self.panel.control("/users", {"email": "b@example.test", "password": "pw"})
        cases = [("other parameters", dict(params={"plan_id": 2})),
                 ("other user", dict(session=self.open_session(other_user)))]
        for name, change in cases:
            with self.subTest(name):
                answer = self.order(operation, **change)
                self.assertEqual(answer["c"], 4090)
                self.assertEqual(answer["operation_receipt"]["id"], operation[0])

    def test_a_running_operation_answers_4091_without_receipt(self):
        fault = self.panel.fault(kind="delay", hold=True, action="plan.order")
        operation = new_operation()
        answers = race(self.panel, fault, lambda: self.order(operation))
        by_code = {a["c"]: a for a in answers}
        self.assertEqual(sorted(by_code), [0, 4091])
        self.assertNotIn("operation_receipt", by_code[4091])
        self.assertIn("operation_receipt", by_code[0])

    def test_an_answer_lost_after_the_panel_handled_it_comes_back_on_the_resend(self):
        self.panel.control("/fixtures", {"action": "plan.order", "data": {"order": "first"}})
        self.panel.fault(kind="reset_after", handled=True, action="plan.order")
        operation = new_operation()
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.order(operation)
        self.panel.control("/fixtures", {"action": "plan.order", "data": {"order": "second"}})
        self.assertEqual(self.order(operation)["d"], {"order": "first"})
        lost, resent = [e for e in self.panel.log() if e["action"] == "plan.order"]
        self.assertEqual((lost["status"], lost["answer"]["d"]), (None, {"order": "first"}))
        self.assertEqual(resent["status"], 200)

    def test_receipts(self):
        operation = new_operation()
        wrong_password = self.device.query("user.change_pwd", {"old_password": "nope", "new_password": "n"},
                                           session=self.session, operation=new_operation(), headers=RECEIPTS)
        cases = [
            ("success", self.order(operation), 0, True),
            ("final error", wrong_password, 4001, True),
            ("not asked for", self.order(new_operation(), headers={}), 0, False),
            ("session error", self.order(new_operation(), session="f" * 64), 2002, False),
            ("check without operation", self.device.query("session.refresh", session=self.session, headers=RECEIPTS),
             0, False),
        ]
        for name, answer, code, receipted in cases:
            with self.subTest(name):
                self.assertEqual(answer["c"], code)
                self.assertEqual("operation_receipt" in answer, receipted)
        self.assertEqual(cases[0][1]["operation_receipt"],
                         {"state": "completed", "id": operation[0], "created_at": operation[1]})

    def test_a_transient_answer_is_not_kept(self):
        self.assertEqual(self.device.query("auth.send_verify", {"e": "a@example.test"}, path=PRE_AUTH,
                                           operation=new_operation())["c"], 0)
        operation = new_operation()
        response, cooling = self.device.send(self.device.body("auth.send_verify", {"e": "a@example.test"},
                                                              operation=operation), PRE_AUTH)
        self.assertEqual((cooling["c"], cooling["reason"]), (4213, "auth_cooldown"))
        self.assertTrue(1 <= int(response.header("Retry-After")) <= 60)
        self.panel.set_clock(61)
        again = self.device.send(self.device.body("auth.send_verify", {"e": "a@example.test"}, operation=operation),
                                 PRE_AUTH)[1]
        self.assertEqual(again["c"], 0)

    def test_operation_rules(self):
        now = int(time.time())
        cases = [("created in the future", (str(uuid.uuid4()), now + 400), 4001),
                 ("upper-case id", (str(uuid.uuid4()).upper(), now), 4001),
                 ("created a year ago", (str(uuid.uuid4()), now - 365 * 86400), 0)]
        for name, operation, code in cases:
            with self.subTest(name):
                self.assertEqual(self.order(operation)["c"], code)


if __name__ == "__main__":
    unittest.main()
