"""The command, the documents of the trusted origins and the rules every answer keeps."""
import base64
import email.utils
import json
import signal
import subprocess
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from tests.bootstrap_checks import bootstrap_problem
from tests.harness import AIRPORT, PRE_AUTH, Device, Panel, PanelTestCase, new_operation


class ServeTest(PanelTestCase):
    def setUp(self):
        super().setUp()

    def curl(self, origin, path, *headers):
        args = ["curl", "-sS", "--cacert", self.panel.settings["ca_file"], "-o", "-", "-w", "\n%{http_code}",
                *sum((["-H", h] for h in headers), []), origin + path]
        output = subprocess.run(args, capture_output=True, check=True, text=True).stdout
        body, _, status = output.rpartition("\n")
        return int(status), body

    def test_settings_name_what_a_client_build_needs(self):
        settings = self.panel.settings
        self.assertEqual(len(settings["origins"]), 2)
        self.assertTrue(all(o.startswith("https://127.0.0.1:") for o in settings["origins"]))
        self.assertTrue(settings["control_url"].startswith("http://127.0.0.1:"))
        self.assertEqual(settings["airport_id"], AIRPORT)
        self.assertEqual(settings["ca_pem"], (self.panel.state_dir / "ca.pem").read_text())
        self.assertEqual(settings["refresh_label"], "tessoran/client-key-refresh/v1")
        self.assertEqual(sorted(settings["collided_device_ids"].values()), ["A", "B", "C1", "C2", "C3", "S2"])
        self.assertEqual(settings["pid"], self.panel.process.pid)

    def test_the_toolbox_hosts_answer_on_the_tools_origin_and_are_logged_with_their_headers(self):
        origin = self.panel.origins.index(self.panel.settings["tools_origin"])
        cases = [("/", 200, "127.0.0.1"), ("/__down?bytes=5", 200, "\0" * 5),
                 ("/__down?bytes=99999999", 200, "\0" * (4 * 1024 * 1024)), ("/__down?bytes=x", 400, None),
                 ("/100mb.test", 200, "\0" * (4 * 1024 * 1024))]
        for target, status, body in cases:
            with self.subTest(target=target):
                answer = self.panel.request("GET", target, origin=origin)
                self.assertEqual(answer.status, status)
                if body is not None:
                    self.assertEqual(answer.body.decode("latin-1"), body)
        self.assertEqual(self.panel.request("POST", "/files/100Mb.dat", origin=origin).status, 405)
        logged = [e for e in self.panel.log() if e["path"] == "/__down"]
        self.assertEqual(len(logged), 3)
        self.assertTrue(all(any(n.lower() == "host" for n, _ in e["headers"]) for e in logged))

    def test_the_log_answers_after_a_sequence_number_and_names_the_oldest_entry_it_holds(self):
        self.assertEqual(self.panel.control_get("/log"), {"entries": [], "first": None})
        for _ in range(3):
            self.panel.request("GET", "/api/v3/client/bootstrap")
        whole = self.panel.control_get("/log")
        seqs = [e["seq"] for e in whole["entries"]]
        self.assertEqual(len(seqs), 3)
        self.assertEqual(whole["first"], seqs[0])
        later = self.panel.control_get("/log", "since=%d" % seqs[0])
        self.assertEqual([e["seq"] for e in later["entries"]], seqs[1:])
        self.assertEqual(later["first"], seqs[0])
        # A reset drops what was read before: a reader's copy must go too.
        self.panel.reset()
        self.assertEqual(self.panel.control_get("/log", "since=%d" % seqs[-1]), {"entries": [], "first": None})
        self.panel.request("GET", "/api/v3/client/bootstrap")
        after = self.panel.control_get("/log", "since=%d" % seqs[-1])
        self.assertEqual(after["first"], seqs[-1] + 1)
        self.assertEqual([e["seq"] for e in after["entries"]], [seqs[-1] + 1])

    def test_bootstrap_from_both_origins_passes_the_client_checks(self):
        for origin in self.panel.origins:
            with self.subTest(origin=origin):
                status, body = self.curl(origin, "/api/v3/client/bootstrap", "X-Airport-ID: " + AIRPORT)
                self.assertEqual(status, 200)
                document = json.loads(body)
                self.assertIsNone(bootstrap_problem(document, AIRPORT))
                self.assertEqual(document["config"]["api_domains"], [origin])

    def test_branding_texts_read_on_the_dark_surfaces_they_are_drawn_on(self):
        # The text colours are the dark theme's; the light theme keeps its own.
        def luminance(colour):
            def channel(c):
                c /= 255
                return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
            r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
            return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)

        def contrast(a, b):
            high, low = sorted((luminance(a), luminance(b)), reverse=True)
            return (high + 0.05) / (low + 0.05)

        status, body = self.curl(self.panel.origins[0], "/api/v3/client/bootstrap", "X-Airport-ID: " + AIRPORT)
        self.assertEqual(status, 200)
        branding = json.loads(body)["config"]["branding"]
        for text in ("text_primary_color", "text_secondary_color"):
            for surface in ("surface_color", "card_color", "sidebar_color"):
                with self.subTest(text=text, surface=surface):
                    self.assertGreaterEqual(contrast(branding[text], branding[surface]), 4.5)

    def test_bootstrap_statuses(self):
        self.panel.control("/airports", {"id": "AIRPORT_00000000000B", "active": False})
        origin = self.panel.origins[0]
        cases = [("/api/v3/client/bootstrap", "AIRPORT_00000000000C", 404),
                 ("/api/v3/client/bootstrap", "AIRPORT_00000000000B", 403),
                 ("/api/v2/bootstrap", AIRPORT, 404),
                 ("/api/v3/client/bootstrap/", AIRPORT, 404)]
        for path, airport, status in cases:
            with self.subTest(path=path, airport=airport):
                self.assertEqual(self.curl(origin, path, "X-Airport-ID: " + airport)[0], status)

    def test_contract_lists_every_catalogue_action_once(self):
        response = self.panel.request("GET", "/api/v3/client/contract")
        value = response.json()
        self.assertEqual(value["code"], 0)
        contract = value["data"]
        self.assertEqual(contract["schema"], "provider-v3-contract@1")
        self.assertEqual(len(contract["authenticated_read_actions"]), 22)
        mutations = contract["identity"]["mutations"]
        self.assertEqual(len({m["action"] for m in mutations}), len(mutations))
        self.assertLessEqual(len(mutations), 64)
        by_action = {m["action"]: m for m in mutations}
        self.assertEqual(by_action["qr.status"], {"action": "qr.status", "path": "/api/v3/client/pre-auth/query",
                                                  "requires_session": False, "durable": True,
                                                  "max_response_bytes": 65536})
        self.assertEqual(by_action["user.update_rule_entries"]["max_response_bytes"], 4194304)
        self.assertFalse(by_action["device.heartbeat"]["durable"])
        self.assertEqual(by_action["client.diag.upload_preauth"]["path"], "/api/v3/client/diag/upload")
        self.assertLessEqual(len(response.body), 65536)

    def test_transport_document_is_signed_with_the_bundle_key(self):
        bundle = json.loads(base64.b64decode(self.panel.settings["transport_bundle"]))
        public_key = Ed25519PublicKey.from_public_bytes(base64.b64decode(bundle["public_key"]))
        served = self.panel.request("GET", "/api/v3/client/transport-config/%s.json" % AIRPORT).json()
        for document in (bundle["document"], served):
            public_key.verify(base64.b64decode(document["signature"]), document["payload"].encode())
            payload = json.loads(document["payload"])
            self.assertEqual((payload["schema"], payload["scope"], payload["enabled"]),
                             ("api-transport@1", AIRPORT, False))
            self.assertEqual(document["payload"], json.dumps(payload, sort_keys=True, separators=(",", ":")))
        missing = self.panel.request("GET", "/api/v3/client/transport-config/AIRPORT_00000000000C.json")
        self.assertEqual(missing.status, 404)

    def test_published_payload_is_served_signed(self):
        payload = {"schema": "api-transport@1", "scope": AIRPORT, "revision": 2, "expires_at": 4102444800,
                   "enabled": True, "platforms": ["linux"], "origins": [self.panel.origins[0]],
                   "entries": [{"address": "127.0.0.1", "port": 9, "server_name": "example.test",
                                "public_key": "A" * 43, "short_id": "ab", "fingerprint": "chrome"}]}
        self.panel.control("/transport-document", {"payload": payload})
        served = self.panel.request("GET", "/api/v3/client/transport-config/%s.json" % AIRPORT).json()
        bundle = json.loads(base64.b64decode(self.panel.settings["transport_bundle"]))
        Ed25519PublicKey.from_public_bytes(base64.b64decode(bundle["public_key"])).verify(
            base64.b64decode(served["signature"]), served["payload"].encode())
        self.assertEqual(json.loads(served["payload"])["revision"], 2)

    def test_a_hint_address_that_is_no_text_is_never_published(self):
        payload = {"schema": "api-transport@1", "address_hints": [{"hosts": ["a.example"], "ips": ["1.2.3.4", 5]}]}
        with self.assertRaises(AssertionError):
            self.panel.control("/transport-document", {"payload": payload})

    def test_answers_are_framed_dated_and_carry_a_request_id(self):
        self.panel.control("/clock", {"offset": 3600})
        cases = [("0123456789abcdef", "0123456789abcdef"), ("0123456789ABCDEF", None), (None, None)]
        for sent, echoed in cases:
            with self.subTest(sent=sent):
                headers = {"X-KQ-Request-Id": sent} if sent else {}
                response = self.panel.request("GET", "/api/v3/client/bootstrap", headers=headers)
                self.assertEqual(int(response.header("Content-Length")), len(response.body))
                self.assertIsNone(response.header("Transfer-Encoding"))
                date = email.utils.parsedate_to_datetime(response.header("Date")).timestamp()
                self.assertAlmostEqual(date, time.time() + 3600, delta=5)
                rid = response.header("x-kq-request-id")
                self.assertRegex(rid, "^[0-9a-f]{16}$")
                if echoed:
                    self.assertEqual(rid, echoed)
                else:
                    self.assertNotEqual(rid, "0123456789abcdef")

    def test_one_connection_serves_many_requests(self):
        connection = self.panel.connection(fresh=True)
        try:
            ports = set()
            for _ in range(3):
                connection.request("GET", "/api/v3/client/bootstrap", headers={"X-Airport-ID": AIRPORT})
                response = connection.getresponse()
                response.read()
                self.assertFalse(response.will_close)
                ports.add(connection.sock.getsockname()[1])
            self.assertEqual(len(ports), 1)
        finally:
            connection.close()

    def test_method_size_and_path_statuses(self):
        cases = [("GET", "/api/v3/client/key/register", None, 405),
                 ("POST", "/api/v3/client/bootstrap", b"{}", 405),
                 ("POST", "/api/v3/client/query", b"x" * (2 * 1024 * 1024 + 1), 413),
                 ("POST", "/api/v3/client/unknown", b"{}", 404),
                 ("POST", "/api/v2/query", b"{}", 404),
                 # The chat's image endpoint is served: a request without its headers is refused.
                 ("POST", "/api/v3/client/cs/image", b"{}", 400),
                 ("PUT", "/api/v3/client/cs/image", b"{}", 405)]
        for method, path, body, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.panel.request(method, path, body).status, status)

    def test_a_handler_failure_answers_500_and_the_panel_goes_on(self):
        self.panel.fault(kind="raise", path="/api/v3/client/bootstrap")
        self.assertEqual(self.panel.request("GET", "/api/v3/client/bootstrap").status, 500)
        self.assertEqual(self.panel.request("GET", "/api/v3/client/bootstrap").status, 200)


class ExitTest(unittest.TestCase):
    def test_the_panel_ends_with_its_standard_input_or_on_sigterm(self):
        for how in ("stdin", "sigterm"):
            with self.subTest(how=how):
                panel = Panel()
                try:
                    if how == "stdin":
                        panel.process.stdin.close()
                    else:
                        panel.process.send_signal(signal.SIGTERM)
                    self.assertEqual(panel.process.wait(10), 0)
                    self.assertFalse((panel.state_dir / "settings.json").exists())
                finally:
                    panel.stop()

    def test_demo_seeds_an_account_with_a_plan_and_a_subscription(self):
        panel = Panel("--demo")
        try:
            login = panel.settings["demo_login"]
            device = Device(panel)
            inner = device.query("auth.login", {"e": login["email"], "k": login["password"]}, path=PRE_AUTH,
                                 operation=new_operation())
            self.assertEqual(inner["c"], 0)
            token = inner["d"]["s"]
            user = device.query("user.info", session=token)["d"]["u"]
            self.assertTrue(user["plan_name"])
            self.assertIn("://", device.query("user.sub", session=token)["d"]["raw"])
        finally:
            panel.stop()


if __name__ == "__main__":
    unittest.main()
