"""The entry pool model: versions that move on every change, "unchanged" answers, pages with
cursors and delta pages, the network metadata echoing the request, kept probe samples and the two
response headers."""
import unittest

from tests.harness import Device, Panel, PanelTestCase

MEMBERS = [{"addr": "127.0.0.2", "port": 0, "priority": 10}]


class EntryPoolTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.panel.control("/users", {"email": "p@example.test", "password": "pw"})
        self.session = self.panel.control("/sessions/open", {"user_id": self.user["id"],
                                                             "device_id": self.device.device_id})["token"]

    def set_pool(self, **fields):
        return self.panel.control("/entry-pools", {"user_id": self.user["id"], **fields})["version"]

    def send(self, action, params):
        response, inner = self.device.send(self.device.body(action, params, self.session))
        return response, inner["d"]

    def test_the_version_moves_and_unchanged_answers_the_current_one(self):
        first = self.set_pool(pools={"p1": MEMBERS}, hosts={"origin.example": "p1"})
        _, whole = self.send("entry.pool", {"known_version": ""})
        self.assertEqual(whole["version"], first)
        self.assertFalse(whole["unchanged"])
        self.assertEqual(whole["pools"], {"p1": MEMBERS})
        _, same = self.send("entry.pool", {"known_version": first})
        self.assertTrue(same["unchanged"])
        second = self.set_pool(reprobe=True)
        self.assertNotEqual(first, second)

    def test_pages_follow_cursors_and_reuse_what_is_known(self):
        pools = {"p%d" % i: MEMBERS for i in range(3)}
        self.set_pool(pools=pools, hosts={"h%d.example" % i: "p%d" % i for i in range(3)}, page_size=2)
        _, first = self.send("entry.pool.page", {"cursor": 0, "known_version": ""})
        self.assertEqual(first["ext"]["page"]["next_cursor"], 2)
        _, last = self.send("entry.pool.page", {"cursor": 2, "known_version": ""})
        self.assertIsNone(last["ext"]["page"]["next_cursor"])
        self.assertEqual(list(last["pools"]), ["p2"])
        _, delta = self.send("entry.pool.page", {"cursor": 0, "known_version": first["version"]})
        self.assertTrue(delta["unchanged"])
        self.assertEqual(delta["pools"], {})

    def test_network_metadata_echoes_the_request(self):
        self.set_pool(pools={"p1": MEMBERS}, network={"policy_enabled": False, "source_region": "mainland_cn",
                                                      "observation": "fresh"})
        context = {"protocol": "entry-network@1", "request_id": "entry-abc-1", "tunnel_active": False, "recheck": True}
        _, answer = self.send("entry.pool", {"known_version": "", "network_context": context})
        self.assertEqual(answer["ext"]["network"]["request_id"], "entry-abc-1")

    def test_probes_are_kept_and_answer_the_version(self):
        version = self.set_pool(pools={"p1": MEMBERS})
        _, answer = self.send("entry.probe", {"samples": [{"addr": "127.0.0.2", "success": False}]})
        self.assertEqual(answer["pool_version"], version)
        samples = self.panel.control_get("/entry-pools/samples", "user_id=%d" % self.user["id"])["samples"]
        self.assertEqual(samples, [{"addr": "127.0.0.2", "success": False}])

    def test_every_answer_carries_the_version_and_lane_rules_once_lanes_are_set(self):
        version = self.set_pool(pools={"p1": MEMBERS})
        response, _ = self.send("user.info", {})
        self.assertEqual(response.headers.get("x-vantel-entry-pool-version"), version)
        self.assertIsNone(response.headers.get("x-vantel-lane-rules"))
        self.set_pool(lanes={"v": 1, "download_rules": []})
        response, _ = self.send("user.info", {})
        self.assertRegex(response.headers.get("x-vantel-lane-rules"), r"^[0-9]+\.[0-9a-f]{16}$")


class DemoEntryPoolTest(unittest.TestCase):
    """The demo account's pool fronts its nodes: their host maps to a pool whose member is the same
    server, so a connect through the entry reaches the node it always did."""

    @classmethod
    def setUpClass(cls):
        cls.panel = Panel("--demo")

    @classmethod
    def tearDownClass(cls):
        cls.panel.stop()

    def test_the_demo_nodes_host_is_served_by_the_demo_pool(self):
        device = Device(self.panel)
        session = self.panel.control("/sessions/open", {"user_id": 1, "device_id": device.device_id})["token"]
        _, inner = device.send(device.body("entry.pool", {"known_version": ""}, session))
        answer = inner["d"]
        self.assertEqual(answer["hosts"], {"127.0.0.1": "demo"})
        self.assertEqual(answer["pools"]["demo"], [{"addr": "127.0.0.1", "port": 0, "priority": 10}])
        response, _ = device.send(device.body("user.info", {}, session))
        self.assertEqual(response.headers.get("x-vantel-entry-pool-version"), answer["version"])


if __name__ == "__main__":
    unittest.main()
