"""Each fault switch once: what the client sees, and that the switch ends after its requests."""
import http.client
import json
import threading
import time
import unittest

from cryptography.exceptions import InvalidTag

from tests.harness import QUERY, REGISTER, Device, PanelTestCase, envelope_signature, open_answer, seal

BOOTSTRAP = "/api/v3/client/bootstrap"


class FaultTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)

    def bootstrap(self, origin=0):
        return self.panel.request("GET", BOOTSTRAP, origin=origin)

    def caps(self):
        """(response, answer body) of a signed-out system.caps."""
        response = self.panel.request("POST", QUERY, seal(self.device.key, self.device.body("system.caps")),
                                      self.device.headers())
        return response, response.json()

    def test_status_scoped_to_one_origin_for_two_requests(self):
        self.panel.fault(kind="status", status=503, path=BOOTSTRAP, origin=self.panel.origins[0], times=2)
        statuses = [self.bootstrap(0).status, self.bootstrap(1).status, self.bootstrap(0).status,
                    self.bootstrap(0).status]
        self.assertEqual(statuses, [503, 200, 503, 200])

    def test_rate_limit_carries_its_code_and_retry_after(self):
        self.panel.fault(kind="status", status=429, path=BOOTSTRAP, retry_after=7)
        response = self.bootstrap()
        self.assertEqual((response.status, response.json()["code"], response.header("Retry-After")), (429, 4290, "7"))

    def test_top_level_code_by_action_or_path(self):
        self.panel.fault(kind="code", action="system.caps", code=1001, reason="key_unknown")
        self.assertEqual(self.caps()[1], {"code": 1001, "message": "fault", "reason": "key_unknown"})
        self.assertIn("encrypted_data", self.caps()[1])
        self.panel.fault(kind="code", path=REGISTER, code=4092, message="replay now")
        self.assertEqual(self.panel.request("POST", REGISTER, {}).json(), {"code": 4092, "message": "replay now"})

    def test_inner_code_and_reason(self):
        self.panel.fault(kind="inner", action="system.caps", code=5000, reason="busy", message="later",
                         retry_after=9)
        response, envelope = self.caps()
        inner = open_answer(self.device.key, envelope)
        self.assertEqual((inner["c"], inner["reason"], inner["m"], response.header("Retry-After")),
                         (5000, "busy", "later", "9"))

    def test_captive_portal(self):
        self.panel.fault(kind="captive", path=BOOTSTRAP)
        response = self.bootstrap()
        self.assertEqual((response.status, response.header("Content-Type")), (200, "text/html"))
        self.assertRaises(ValueError, response.json)

    def test_answer_envelope_faults(self):
        def broken(kind, **params):
            self.panel.fault(kind=kind, action="system.caps", **params)
            return self.caps()[1]

        skewed = broken("skew", seconds=-400)
        self.assertAlmostEqual(skewed["timestamp"], time.time() - 400, delta=5)
        self.assertEqual(open_answer(self.device.key, skewed, now=skewed["timestamp"])["c"], 0)
        with self.assertRaisesRegex(AssertionError, "answer signature"):
            open_answer(self.device.key, broken("bad_signature"))
        tampered = broken("tamper")
        with self.assertRaises(InvalidTag):
            open_answer(self.device.key, tampered)
        self.assertEqual(tampered["signature"], envelope_signature(self.device.key, tampered["encrypted_data"],
                                                                   tampered["iv"], tampered["tag"],
                                                                   tampered["timestamp"]))

    def test_oversized_answers(self):
        self.panel.fault(kind="oversize", action="system.caps")
        inner = open_answer(self.device.key, self.caps()[1])
        self.assertGreater(len(json.dumps(inner, separators=(",", ":")).encode()), 65536)
        self.panel.fault(kind="oversize", path=BOOTSTRAP)
        self.assertGreater(len(self.bootstrap().body), 65536)

    def test_delay(self):
        self.panel.fault(kind="delay", seconds=0.5, path=BOOTSTRAP)
        started = time.monotonic()
        self.assertEqual(self.bootstrap().status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_held_requests_are_counted_until_released(self):
        fault = self.panel.fault(kind="delay", hold=True, path=BOOTSTRAP)
        results = []
        thread = threading.Thread(target=lambda: results.append(self.bootstrap().status))
        thread.start()
        deadline = time.monotonic() + 10
        while self.panel.control_get("/faults/held")["held"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.panel.control_get("/faults/held")["held"], 1)
        self.assertEqual(results, [])
        self.panel.control("/faults/release", {"id": fault})
        thread.join(10)
        self.assertEqual(results, [200])
        self.assertEqual(self.panel.control_get("/faults/held")["held"], 0)

    def test_connection_resets(self):
        for kind in ("reset_before", "reset_after"):
            with self.subTest(kind):
                self.panel.fault(kind=kind, path=BOOTSTRAP)
                with self.assertRaises((ConnectionError, http.client.HTTPException)):
                    self.bootstrap()
                self.assertEqual(self.bootstrap().status, 200)
        seen = [e["path"] for e in self.panel.log()]
        self.assertEqual(seen.count(BOOTSTRAP), 3)

    def test_missing_date(self):
        self.panel.fault(kind="no_date", path=BOOTSTRAP)
        self.assertIsNone(self.bootstrap().header("Date"))
        self.assertIsNotNone(self.bootstrap().header("Date"))

    def test_bad_switches_are_refused(self):
        for fields in ({"kind": "status", "path": BOOTSTRAP}, {"kind": "nonsense", "path": BOOTSTRAP},
                     {"kind": "captive"}, {"kind": "captive", "path": BOOTSTRAP, "times": 0}):
            with self.subTest(fields=fields):
                with self.assertRaises(AssertionError):
                    self.panel.control("/faults", fields)


if __name__ == "__main__":
    unittest.main()
