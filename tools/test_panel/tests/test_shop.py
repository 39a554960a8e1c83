"""The shop: plans and methods per airport, one order per operation id, a balance charged once, payment
pages on the pay host, outcomes by control and by the panel clock, and what a paid order gives."""
import http.client
import socket
import threading
import time
import unittest
from urllib.parse import urlsplit

from tests.harness import Device, PanelTestCase, new_operation

PLANS = [{"id": 1, "name": "Lite", "transfer_enable": 30, "month_price": 900},
         {"id": 2, "name": "Max", "transfer_enable": 200, "month_price": 3000, "year_price": 30000},
         {"id": 3, "name": "Trial", "transfer_enable": 5, "month_price": 0}]
GIB = 1 << 30


class _PayHostConnection(http.client.HTTPSConnection):
    """Reaches the pay host on loopback with its own name for SNI and the certificate check."""

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(raw, server_hostname=self.host)


class ShopTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.user = self.panel.control("/users", {"email": "a@example.test", "password": "secret", "balance": 1000})
        self.device = Device(self.panel)
        self.session = self.panel.control("/sessions/open", {"user_id": self.user["id"],
                                                             "device_id": self.device.device_id})["token"]
        self.panel.control("/plans", {"plans": PLANS})

    def query(self, action, params=None):
        return self.device.query(action, params or {}, session=self.session)

    def mutate(self, action, params):
        return self.device.query(action, params, session=self.session, operation=new_operation())

    def order(self, plan_id=2, period="month_price", **extra):
        return self.mutate("plan.order", {"pid": plan_id, "period": period, **extra})

    def status(self, trade_no):
        return self.query("order.detail", {"oid": trade_no})["d"]["status"]

    def ledger(self):
        return self.panel.control_get("/ledger", "user_id=%d" % self.user["id"])

    def account(self):
        return self.query("user.info")["d"]["u"]

    def page(self, url, method):
        address = urlsplit(url)
        connection = _PayHostConnection(address.hostname, address.port, context=self.panel.tls, timeout=10)
        try:
            connection.request(method, address.path)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def test_plans_methods_and_caps_belong_to_their_airport(self):
        self.assertEqual(self.query("plan.list")["d"]["items"], PLANS)
        ids = [m["id"] for m in self.query("pay.methods")["d"]["items"]]
        self.assertEqual({type(i) for i in ids}, {int, str})
        self.panel.control("/airports", {"id": "AIRPORT_00000000000B"})
        self.panel.control("/plans", {"airport_id": "AIRPORT_00000000000B", "plans": []})
        self.assertEqual(self.query("plan.list")["d"]["items"], PLANS)
        self.panel.control("/airports", {"id": self.device.airport, "caps": {"order_cancel": True}})
        caps = self.query("system.caps")["d"]["caps"]
        self.assertIs(caps["order_cancel"], True)
        self.assertIn("entitlement_watch", caps)

    def test_one_order_per_operation_id_and_a_repeat_answers_the_first(self):
        first = self.order(operation_id="attempt-1")["d"]
        again = self.order(operation_id="attempt-1")["d"]
        self.assertEqual(again["oid"], first["oid"])
        self.assertEqual((first["paid"], first["need_recharge"], first["full_price"], first["recharge_amount"],
                          first["balance"]), (False, True, 30.0, 20.0, 10.0))
        self.assertEqual(self.order(period="year_price", operation_id="attempt-1")["c"], 4001)
        self.assertNotEqual(self.order(operation_id="attempt-2")["d"]["oid"], first["oid"])
        self.assertEqual(len(self.panel.control_get("/orders", "user_id=%d" % self.user["id"])["orders"]), 2)
        # Paid meanwhile: the repeat says so.
        self.panel.control("/orders/settle", {"trade_no": first["oid"], "outcome": "paid"})
        self.assertIs(self.order(operation_id="attempt-1")["d"]["paid"], True)

    def test_orders_the_panel_refuses(self):
        for name, params in (("unknown plan", {"pid": 9, "period": "month_price"}),
                             ("period not sold", {"pid": 1, "period": "year_price"}),
                             ("unknown period", {"pid": 1, "period": "weekly"}),
                             ("text plan id", {"pid": "1", "period": "month_price"}),
                             ("unknown coupon", {"pid": 1, "period": "month_price", "coupon": "NOPE"})):
            with self.subTest(name):
                self.assertEqual(self.mutate("plan.order", params)["c"], 4001)

    def test_a_free_order_is_paid_at_once_and_gives_the_plan(self):
        generation = self.user["entitlement_generation"]
        before = self.panel.now()
        answer = self.order(plan_id=3)["d"]
        self.assertIs(answer["paid"], True)
        account = self.account()
        self.assertEqual((account["plan_id"], account["plan_name"], account["total"]), (3, "Trial", 5 * GIB))
        self.assertGreaterEqual(account["expires"], before + 30 * 86400)
        watch = self.query("user.entitlement.watch", {"after_generation": generation, "wait_ms": 0})["d"]
        self.assertEqual((watch["changed"], watch["generation"]), (True, generation + 1))
        self.assertEqual(self.ledger()["entries"], [])

    def test_the_balance_is_charged_once(self):
        oid = self.order(plan_id=1)["d"]["oid"]
        self.assertEqual(self.mutate("plan.pay", {"oid": oid, "mid": -1})["d"], {"url": ""})
        self.assertEqual(self.mutate("plan.pay", {"oid": oid, "mid": -1})["d"], {"url": ""})
        ledger = self.ledger()
        self.assertEqual(ledger["balance"], 100)
        self.assertEqual([(e["trade_no"], e["kind"], e["amount"]) for e in ledger["entries"]], [(oid, "balance", 900)])
        self.assertEqual(self.status(oid), 3)
        self.assertEqual(self.account()["plan_id"], 1)
        # A second order the rest of the balance does not cover.
        short = self.order(plan_id=1)["d"]
        self.assertIs(short["need_recharge"], True)
        self.assertEqual(self.mutate("plan.pay", {"oid": short["oid"], "mid": -1})["c"], 4001)
        self.assertEqual(self.ledger()["balance"], 100)

    def test_a_method_opens_a_page_on_the_pay_host_that_pays_once(self):
        oid = self.order()["d"]["oid"]
        for mid in ("1", 2, True, None):  # the integer id's text form is another method
            with self.subTest(mid=mid):
                self.assertEqual(self.mutate("plan.pay", {"oid": oid, "mid": mid})["c"], 4001)
        url = self.mutate("plan.pay", {"oid": oid, "mid": "card"})["d"]["url"]
        address = urlsplit(url)
        self.assertEqual((address.scheme, address.hostname), ("https", "pay.panel.test"))
        self.assertEqual(address.port, urlsplit(self.panel.origins[0]).port)
        status, text = self.page(url, "GET")
        self.assertEqual(status, 200)
        self.assertIn("30.00", text)
        self.assertEqual(self.status(oid), 0)
        self.assertEqual(self.page(url, "POST")[0], 200)
        self.assertEqual(self.page(url, "POST")[0], 200)
        self.assertEqual(self.status(oid), 3)
        self.assertEqual([e["kind"] for e in self.ledger()["entries"]], ["page"])
        self.assertEqual(self.ledger()["balance"], 1000)
        self.assertEqual(self.page(url[:-3] + "xyz", "GET")[0], 404)

    def test_cancelled_and_expired_orders_cannot_be_paid(self):
        cancelled, settled, lapsed = (self.order(operation_id=str(i))["d"]["oid"] for i in range(3))
        url = self.mutate("plan.pay", {"oid": cancelled, "mid": 1})["d"]["url"]
        self.assertEqual(self.mutate("order.cancel", {"oid": cancelled})["c"], 0)
        self.assertEqual(self.mutate("order.cancel", {"oid": cancelled})["c"], 4001)
        self.assertEqual(self.page(url, "POST")[0], 409)
        self.panel.control("/orders/settle", {"trade_no": settled, "outcome": "expired"})
        self.panel.control("/orders/lifetime", {"seconds": 600})
        self.panel.set_clock(601)
        self.assertEqual([self.status(t) for t in (cancelled, settled, lapsed)], [2, 2, 2])
        for trade_no in (cancelled, settled, lapsed):
            self.assertEqual(self.mutate("plan.pay", {"oid": trade_no, "mid": -1})["c"], 4001)
        self.assertEqual(self.ledger(), {"entries": [], "balance": 1000})
        listed = self.query("order.list")["d"]["items"]
        self.assertEqual([o["trade_no"] for o in listed], [lapsed, settled, cancelled])
        self.assertEqual(set(listed[0]), {"trade_no", "total_amount", "status", "created_at", "plan", "period",
                                          "type", "plan_id", "paid_at"})

    def test_an_order_placed_by_control_is_the_users_pending_order(self):
        placed = self.panel.control("/orders/place", {"user_id": self.user["id"], "plan_id": 2,
                                                      "period": "year_price"})
        self.assertEqual((placed["status"], placed["total_amount"]), (0, 30000))
        self.assertEqual([o["trade_no"] for o in self.query("order.list")["d"]["items"]], [placed["trade_no"]])
        self.assertEqual(self.mutate("order.cancel", {"oid": placed["trade_no"]})["c"], 0)
        for refused in ({"plan_id": 9, "period": "month_price"}, {"plan_id": 1, "period": "year_price"}):
            with self.assertRaisesRegex(AssertionError, "unknown plan|not sold"):
                self.panel.control("/orders/place", {"user_id": self.user["id"], **refused})

    def test_coupons_by_control(self):
        self.panel.control("/coupons", {"code": "HALF", "percent": 50, "plan_ids": [2]})
        self.assertEqual(self.mutate("coupon.check", {"code": "HALF", "pid": 2})["d"]["value"], 50)
        self.assertEqual(self.mutate("coupon.check", {"code": "HALF", "pid": 1})["c"], 4001)
        oid = self.order(coupon="HALF")["d"]["oid"]
        self.assertEqual(self.query("order.detail", {"oid": oid})["d"]["total_amount"], 1500)

    def test_a_paid_order_answers_a_held_watch_poll_at_once(self):
        oid = self.order(plan_id=1)["d"]["oid"]
        generation = self.query("user.entitlement.watch", {"after_generation": 0, "wait_ms": 0})["d"]["generation"]
        result = {}
        poll = threading.Thread(target=lambda: result.update(answer=self.query(
            "user.entitlement.watch", {"after_generation": generation, "wait_ms": 8000})))
        started = time.monotonic()
        poll.start()
        time.sleep(0.3)
        self.assertEqual(self.mutate("plan.pay", {"oid": oid, "mid": -1})["d"], {"url": ""})
        poll.join(5)
        self.assertLess(time.monotonic() - started, 4)
        self.assertEqual((result["answer"]["d"]["changed"], result["answer"]["d"]["generation"]),
                         (True, generation + 1))

    def test_orders_of_another_user_are_unknown(self):
        oid = self.order()["d"]["oid"]
        other = self.panel.control("/users", {"email": "b@example.test", "password": "pw"})
        self.session = self.panel.control("/sessions/open", {"user_id": other["id"],
                                                             "device_id": self.device.device_id})["token"]
        self.assertEqual(self.query("order.detail", {"oid": oid})["c"], 4001)
        self.assertEqual(self.query("order.list")["d"]["items"], [])
        self.assertEqual(self.mutate("order.cancel", {"oid": oid})["c"], 4001)


if __name__ == "__main__":
    unittest.main()
