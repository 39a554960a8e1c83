"""The stateful actions: sign-in and its caps, account actions, device registration, and the answers
of telemetry and fixture-driven actions."""
import time
import unittest

from tests.harness import PRE_AUTH, REGISTER, Device, PanelTestCase, key_headers, new_operation, public_key_text, rsa_key

TELEMETRY = "/api/v3/client/telemetry"


class ActionTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.panel.control("/users", {"email": "a@example.test", "password": "secret"})

    def pre_auth(self, action, params, device=None):
        return (device or self.device).query(action, params, path=PRE_AUTH, operation=new_operation())

    def login(self, email="a@example.test", password="secret", device=None):
        return self.pre_auth("auth.login", {"e": email, "k": password}, device)

    def session(self):
        return self.login()["d"]["s"]

    def register_key(self, credential):
        body = {"device_id": self.device.device_id, "public_key": public_key_text(rsa_key()),
                "client_version": "1.2.52", "platform": "linux", "timestamp": int(time.time()),
                "refresh_credential": credential}
        headers = key_headers(new_operation()[0], int(time.time()), self.device.device_id)
        return self.panel.request("POST", REGISTER, body, headers).json()

    def test_every_sign_in_carries_a_session_a_credential_and_caps(self):
        token = self.panel.control("/login-tokens", {"user_id": self.user["id"]})["token"]
        registered = self.pre_auth("auth.register", {"e": "new@example.test", "k": "pw"})
        for name, answer in [("login", self.login()), ("register", registered),
                             ("token", self.pre_auth("auth.token_login", {"token": token}))]:
            with self.subTest(name):
                self.assertEqual(answer["c"], 0, answer)
                data = answer["d"]
                self.assertRegex(data["s"], "^[0-9a-f]{64}$")
                self.assertRegex(data["refresh_credential"], "^rcr_")
                self.assertIsInstance(data["u"]["id"], int)
                self.assertEqual(data["caps"], {"forget_password": True, "send_verify": True, "_v": 1})

    def test_a_sign_in_rotates_the_device_credential(self):
        fresh = self.login()["d"]["refresh_credential"]
        self.assertEqual(self.register_key(self.device.credential)["reason"], "credential_revoked")
        self.assertEqual(self.register_key(fresh)["code"], 0)

    def test_login_failures(self):
        self.panel.control("/users", {"email": "off@example.test", "password": "pw", "disabled": True})
        cases = [("wrong password", self.login(password="nope"), 2001, "session_invalid_credentials"),
                 ("unknown e-mail", self.login(email="x@example.test"), 2001, "session_invalid_credentials"),
                 ("disabled", self.login(email="off@example.test", password="pw"), 4003, "account_inactive"),
                 ("no password", self.pre_auth("auth.login", {"e": "a@example.test"}), 4001, "params_invalid")]
        for name, answer, code, reason in cases:
            with self.subTest(name):
                self.assertEqual((answer["c"], answer["reason"]), (code, reason))

    def test_repeated_failures_cool_down(self):
        for _ in range(5):
            self.login(password="nope")
        response, answer = self.device.send(self.device.body("auth.login", {"e": "a@example.test", "k": "secret"},
                                                             operation=new_operation()), PRE_AUTH)
        self.assertEqual((answer["c"], answer["reason"]), (4213, "auth_cooldown"))
        self.assertTrue(1 <= int(response.header("Retry-After")) <= 60)

    def test_register_rules(self):
        invite = self.panel.control("/users", {"email": "b@example.test", "password": "pw"})["invite_code"]
        cases = [("taken", {"e": "a@example.test", "k": "pw"}, 4001),
                 ("unknown invite", {"e": "c@example.test", "k": "pw", "ic": "nope"}, 4001),
                 ("known invite", {"e": "c@example.test", "k": "pw", "ic": invite}, 0),
                 ("wrong e-mail code", {"e": "d@example.test", "k": "pw", "ec": "000000"}, 4001)]
        for name, params, code in cases:
            with self.subTest(name):
                self.assertEqual(self.pre_auth("auth.register", params)["c"], code)
        self.panel.control("/airports", {"id": self.device.airport, "features": {"enable_register": False}})
        closed = self.pre_auth("auth.register", {"e": "e@example.test", "k": "pw"})
        self.assertEqual((closed["c"], closed["reason"]), (4003, "feature_disabled"))

    def test_register_with_an_e_mail_code(self):
        self.panel.control("/airports", {"id": self.device.airport, "features": {"email_verify": True}})
        self.assertEqual(self.pre_auth("auth.register", {"e": "n@example.test", "k": "pw"})["c"], 4001)
        self.assertEqual(self.pre_auth("auth.send_verify", {"e": "n@example.test"})["c"], 0)
        code = self.panel.control_get("/verify-code", "email=n@example.test")["code"]
        self.assertEqual(self.pre_auth("auth.register", {"e": "n@example.test", "k": "pw", "ec": code})["c"], 0)

    def test_token_login_rules(self):
        token = self.panel.control("/login-tokens", {"user_id": self.user["id"]})["token"]
        self.assertEqual(self.pre_auth("auth.token_login", {"token": token})["c"], 0)
        expiring = self.panel.control("/login-tokens", {"user_id": self.user["id"]})["token"]
        cases = [("used", token, 2001), ("malformed", "XYZ", 4001), ("unknown", "0" * 64, 2001)]
        for name, value, code in cases:
            with self.subTest(name):
                self.assertEqual(self.pre_auth("auth.token_login", {"token": value})["c"], code)
        self.panel.set_clock(601)
        self.assertEqual(self.pre_auth("auth.token_login", {"token": expiring})["c"], 2001)

    def test_logout_ends_the_session(self):
        session = self.session()
        logout = lambda: self.device.query("auth.logout", session=session, operation=new_operation())
        self.assertEqual(logout()["c"], 0)
        self.assertEqual(self.device.query("user.info", session=session)["c"], 2002)
        self.assertEqual(logout()["c"], 2002)

    def test_password_reset_by_e_mail_code(self):
        session = self.session()
        self.assertEqual(self.pre_auth("auth.forget", {"e": "a@example.test"})["c"], 0)
        code = self.panel.control_get("/verify-code", "email=a@example.test")["code"]
        self.assertEqual(self.pre_auth("auth.forget", {"e": "a@example.test", "ec": "x", "k": "new"})["c"], 4001)
        self.assertEqual(self.pre_auth("auth.forget", {"e": "a@example.test", "ec": code, "k": "new"})["c"], 0)
        self.assertEqual(self.device.query("user.info", session=session)["c"], 2002)
        self.assertEqual(self.login(password="new")["c"], 0)

    def test_change_password_keeps_only_the_current_session(self):
        current, other = self.session(), self.session()
        change = lambda old: self.device.query("user.change_pwd", {"old_password": old, "new_password": "n"},
                                               session=current, operation=new_operation())
        wrong = change("nope")
        self.assertEqual((wrong["c"], wrong["reason"]), (4001, "session_invalid_credentials"))
        self.assertEqual(change("secret")["c"], 0)
        self.assertEqual([self.device.query("user.info", session=s)["c"] for s in (current, other)], [0, 2002])

    def test_session_refresh_extends_the_session_by_30_days(self):
        self.panel.control("/keys/lifetime", {"seconds": 90 * 86400})
        self.device = Device(self.panel)
        session = self.session()
        self.panel.set_clock(29 * 86400)
        answer = self.device.query("session.refresh", session=session)
        self.assertEqual(answer["d"], {"refreshed": True, "expires_in_s": 30 * 86400})
        self.panel.set_clock(40 * 86400)
        self.assertEqual(self.device.query("user.info", session=session)["c"], 0)

    def test_account_reads(self):
        session = self.session()
        user = self.device.query("user.info", session=session)["d"]["u"]
        self.assertEqual(set(user), {"id", "email", "uuid", "plan_id", "plan_name", "expires", "upload", "download",
                                     "total", "balance"})
        plain = self.device.query("user.sub", session=session)["d"]
        counted = self.device.query("user.sub", session=session,
                                    headers={"X-Client-Entitlement-Generation": "1"})["d"]
        self.assertEqual((plain["raw"], "entitlement_generation" in plain), ("", False))
        self.assertEqual(counted["entitlement_generation"], 1)

    def test_subscription_flags(self):
        now = int(time.time())
        cases = [({}, (False, False)),
                 ({"expires": now - 60}, (True, False)),
                 ({"expires": now + 3600}, (False, False)),
                 ({"total": 100, "upload": 60, "download": 40}, (False, True)),
                 ({"total": 100, "upload": 60, "download": 39}, (False, False)),
                 ({"total": 0, "upload": 5}, (False, False))]
        for n, (fields, flags) in enumerate(cases):
            with self.subTest(fields=fields):
                email = "sub%d@example.test" % n
                self.panel.control("/users", dict(fields, email=email, password="pw", subscription="trojan://p@h:1#n"))
                session = self.login(email, "pw")["d"]["s"]
                data = self.device.query("user.sub", session=session)["d"]
                self.assertEqual((data["subscription_expired"], data["quota_exceeded"]), flags)
                self.assertEqual(data["raw"], "trojan://p@h:1#n")

    def test_device_registration(self):
        session = self.session()
        self.panel.control("/users/device-limit", {"user_id": self.user["id"], "limit": 1})

        def register(device, **params):
            token = session if device is self.device else self.login(device=device)["d"]["s"]
            base = {"device_id": device.device_id, "device_name": "PC", "device_type": "linux",
                    "user_id": self.user["id"], "client_version": "1.2.52"}
            return device.query("device.register", {**base, **params}, session=token, operation=new_operation())

        second = Device(self.panel)
        cases = [("other device id", lambda: register(self.device, device_id="f" * 32), 4001),
                 ("other user", lambda: register(self.device, user_id=self.user["id"] + 1), 4001),
                 ("first", lambda: register(self.device), 0),
                 ("again", lambda: register(self.device), 0),
                 ("over the limit", lambda: register(second), 3001)]
        for name, send, code in cases:
            with self.subTest(name):
                self.assertEqual(send()["c"], code)
        data = register(self.device)["d"]
        self.assertEqual((data["current_devices"], data["max_devices"], data["unlimited"]), (1, 1, False))
        self.assertEqual(register(self.device, user_id=self.user["uuid"])["c"], 0)

    def test_heartbeat_of_a_kicked_device(self):
        session = self.session()
        self.device.query("device.register", {"device_id": self.device.device_id, "user_id": self.user["id"]},
                          session=session, operation=new_operation())
        self.assertEqual(self.device.query("device.heartbeat", session=session)["c"], 0)
        self.panel.control("/devices/kicked", {"device_id": self.device.device_id})
        self.assertEqual(self.device.query("device.heartbeat", session=session)["c"], 3002)

    def test_telemetry_acknowledgements_meet_their_contracts(self):
        session = self.session()
        events = {"kind": "events", "payload_id": "p1", "events": [{"event_id": "e%d" % i} for i in range(3)]}
        ingest = self.device.query("client.telemetry.ingest", events, session=session, path=TELEMETRY)["d"]
        self.assertEqual((ingest["accepted"], ingest["rejected"], ingest["acknowledged"], ingest["retryable"]),
                         (3, 0, True, False))
        preauth = self.device.query("client.telemetry.preauth", dict(events, payload_id="p2"), path=TELEMETRY)
        self.assertEqual(set(preauth), {"v", "c", "d", "m", "rid"})
        self.assertEqual(preauth["d"], {"accepted": 3, "rejected": 0, "acknowledged": True, "retryable": False,
                                        "permanently_rejected": False, "deduped": False, "disposition": "accepted"})
        crash = self.device.query("client.crash.report", {"crash_id": "crash_1_0"}, session=session,
                                  path="/api/v3/client/crash-report")
        self.assertEqual(crash["d"]["accepted"], 1)
        for n, (action, token) in enumerate([("client.diag.upload", session), ("client.diag.upload_preauth", None)]):
            with self.subTest(action):
                offer = {"step": "offer", "pack_id": "%032x" % n, "pack_bytes": 10, "pack_sha256": "0" * 64,
                         "chunks": 1, "meta": {"v": 1}}
                answer = self.device.query(action, offer, session=token, path="/api/v3/client/diag/upload")
                self.assertIn(answer["d"]["decision"], ("upload", "defer", "have", "drop", "resend"))
        self.assertEqual(self.device.query("client.crash.report", {}, session=None,
                                           path="/api/v3/client/crash-report")["c"], 2002)

    def test_the_two_factor_check_grants_a_debug_token_for_the_set_code_only(self):
        self.assertFalse(self.pre_auth("airport.2fa_verify", {"code": "123456"})["d"]["valid"])
        self.panel.control("/two-factor", {"code": "123456", "expires_in": 900})
        granted = self.pre_auth("airport.2fa_verify", {"code": "123456"})["d"]
        self.assertTrue(granted["valid"])
        self.assertEqual(granted["expires_in"], 900)
        expiry, middle, last = granted["debug_token"].split(".")
        self.assertAlmostEqual(int(expiry), time.time() + 900, delta=30)
        int(middle, 16), int(last, 16)
        self.assertFalse(self.pre_auth("airport.2fa_verify", {"code": "654321"})["d"]["valid"])
        self.assertEqual(self.pre_auth("airport.2fa_verify", {})["c"], 4001)

    def test_crash_reports_are_kept_once_by_crash_id(self):
        session = self.session()
        path = "/api/v3/client/crash-report"
        report = {"crash_id": "crash_5_0", "crash_type": "zone_error", "stack_trace": "at main"}
        first = self.device.query("client.crash.report", report, session=session, path=path)["d"]
        self.assertEqual((first["accepted"], first["deduped"]), (1, False))
        again = self.device.query("client.crash.report", dict(report, stack_trace="other"), session=session, path=path)
        self.assertEqual((again["d"]["accepted"], again["d"]["deduped"]), (1, True))
        self.assertEqual(self.device.query("client.crash.report", {"crash_type": "x"}, session=session, path=path)["c"], 4001)
        held = self.panel.control_get("/crash_reports")["reports"]
        self.assertEqual(list(held), ["crash_5_0"])
        self.assertEqual(held["crash_5_0"]["stack_trace"], "at main")

    def test_ingest_keeps_each_payload_once_and_lists_what_it_holds(self):
        session = self.session()
        first = {"kind": "events", "payload_id": "p1", "events": [{"event_id": "e1"}, {"event_id": "e2"}]}
        flow = {"kind": "flow", "payload_id": "f1", "events": [{"event_id": "flow-1"}]}
        self.assertFalse(self.device.query("client.telemetry.ingest", first, session=session, path=TELEMETRY)["d"]["deduped"])
        again = self.device.query("client.telemetry.ingest", first, session=session, path=TELEMETRY)["d"]
        self.assertEqual((again["accepted"], again["deduped"], again["disposition"]), (2, True, "duplicate"))
        self.assertEqual(self.device.query("client.telemetry.ingest", flow, session=session, path=TELEMETRY)["c"], 0)
        bad = dict(first, payload_id="p3", kind="other")
        self.assertEqual(self.device.query("client.telemetry.ingest", bad, session=session, path=TELEMETRY)["c"], 4001)
        held = self.panel.control_get("/telemetry")
        self.assertEqual(sorted(held["payloads"]), ["f1", "p1"])
        self.assertEqual(held["payloads"]["f1"]["kind"], "flow")
        self.assertEqual(sorted(held["events"]), ["e1", "e2", "flow-1"])
        partial = {"accepted": 1, "rejected": 1, "acknowledged": True, "retryable": False, "permanently_rejected": True}
        self.panel.control("/fixtures", {"action": "client.telemetry.ingest", "data": partial})
        answer = self.device.query("client.telemetry.ingest", dict(first, payload_id="p4"), session=session, path=TELEMETRY)
        self.assertEqual(answer["d"], partial)

    def test_other_actions_answer_their_fixture(self):
        session = self.session()
        self.assertEqual(self.device.query("notice.list", session=session)["d"], {})
        self.panel.control("/fixtures", {"action": "notice.list", "data": {"notices": [{"id": 1}]}})
        self.assertEqual(self.device.query("notice.list", session=session)["d"], {"notices": [{"id": 1}]})


if __name__ == "__main__":
    unittest.main()
