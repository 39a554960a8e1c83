"""Policy bundles: signed envelopes published per airport and user, the fetch answer's per-kind
snapshots and cursors, kinds skipped for the core's versions, and the authoritative kill-switch
verdict. Signatures are checked here with the test's own canonical writer."""
import base64
import json
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from tests.harness import Device, PanelTestCase

KINDS = ["kill_switch", "flow_persona", "scenario_policy"]


def canonical(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


def persona(bundle_id, **extra):
    return {"bundle_id": bundle_id, "payload_kind": "flow_persona",
            "payload": {"persona_id": bundle_id, "persona_kind": "browser"}, **extra}


class BundleFetchTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.make_user("b@example.test")
        self.session = self.session_of(self.user)

    def make_user(self, email):
        return self.panel.control("/users", {"email": email, "password": "pw"})

    def session_of(self, user):
        return self.panel.control("/sessions/open", {"user_id": user["id"], "device_id": self.device.device_id})["token"]

    def publish(self, envelope, user=None):
        return self.panel.control("/bundles/publish", {"user_id": (user or self.user)["id"], "envelope": envelope})

    def fetch(self, since_seq=0, kinds=KINDS, cursors=None, session=None, **extra):
        params = {"since_seq": since_seq, "payload_kinds": kinds, **extra}
        if cursors:
            params["since_sequence"] = cursors
        inner = self.device.query("user.bundle_runtime_fetch", params, session or self.session)
        self.assertEqual(inner["c"], 0, inner)
        return inner["d"]

    def test_envelopes_are_signed_with_the_document_key_over_their_canonical_form(self):
        signed = self.publish(persona("p1", payload_version=1))
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(self.panel.control_get("/bundles/trust")["public_key"]))
        unsigned = {k: v for k, v in signed.items() if k != "signature"}
        key.verify(base64.b64decode(signed["signature"]), canonical(unsigned).encode("utf-8"))
        self.assertEqual(len(signed["signature"]), 88)
        self.assertEqual(self.fetch()["envelopes"], [signed])

    def test_a_changed_kind_comes_whole_and_an_unchanged_one_not_at_all(self):
        first = self.publish(persona("p1"))
        second = self.publish(persona("p2"))
        switch = self.publish({"bundle_id": "ks", "payload_kind": "kill_switch",
                               "payload": {"switch_id": "ks", "scope": "global", "engaged": True}})
        answer = self.fetch()
        self.assertEqual(answer["envelopes"], [switch, first, second], "in the order of the requested kinds")
        self.assertEqual(answer["next_since_sequence"], {"flow_persona": 2, "kill_switch": 3})
        self.assertEqual(answer["next_since_seq"], 3)
        cursors = answer["next_since_sequence"]

        quiet = self.fetch(3, cursors=cursors)
        self.assertEqual((quiet["envelopes"], quiet["next_since_sequence"]), ([], {}))
        self.assertNotIn("kill_switch_state", quiet)

        self.panel.control("/bundles/withdraw", {"user_id": self.user["id"], "bundle_id": "p1"})
        snapshot = self.fetch(2, cursors=cursors)
        self.assertEqual(snapshot["envelopes"], [second], "every live envelope of the changed kind")
        self.assertEqual(snapshot["next_since_sequence"], {"flow_persona": 4})
        self.panel.control("/bundles/withdraw", {"user_id": self.user["id"], "bundle_id": "p2"})
        withdrawn = self.fetch(2, cursors={**cursors, "flow_persona": 4})
        self.assertEqual((withdrawn["envelopes"], withdrawn["next_since_sequence"]), ([], {"flow_persona": 5}))

        other = self.make_user("c@example.test")
        self.assertEqual(self.fetch(session=self.session_of(other))["envelopes"], [], "feeds are per user")

    def test_kinds_outside_the_descriptors_versions_are_skipped(self):
        self.publish(persona("p1", payload_version=2))
        self.publish({"bundle_id": "s1", "payload_kind": "scenario_policy", "payload": {"policy_id": "s1"}})
        self.publish({"bundle_id": "ks", "payload_kind": "kill_switch",
                      "payload": {"switch_id": "ks", "scope": "global", "engaged": False}})
        descriptor = {"kernel_version": "2.18.0",
                      "payload_kinds": {"flow_persona": {"min_version": 1, "max_version": 1},
                                        "kill_switch": {"min_version": 1, "max_version": 1}}}
        answer = self.fetch(bundle_runtime=descriptor)
        self.assertEqual([s["payload_kind"] for s in answer["skipped"]], ["flow_persona", "scenario_policy"])
        self.assertEqual([e["bundle_id"] for e in answer["envelopes"]], ["ks"])
        self.assertEqual(list(answer["next_since_sequence"]), ["kill_switch"])
        self.assertEqual(len(self.fetch()["envelopes"]), 3, "without a descriptor nothing is skipped")

    def test_the_verdict_is_authoritative_over_its_scopes_until_dropped(self):
        control = {"user_id": self.user["id"]}
        self.panel.control("/bundles/verdict", {**control, "engaged": False})
        self.assertEqual(self.fetch()["kill_switch_state"],
                         {"authoritative": True, "engaged": False, "evaluated_scopes": ["global", "airport", "user"]})
        self.panel.control("/bundles/verdict", {**control, "engaged": True, "evaluated_scopes": ["node"]})
        self.assertEqual(self.fetch()["kill_switch_state"]["evaluated_scopes"], ["node"])
        self.panel.control("/bundles/verdict", {**control, "engaged": None})
        self.assertNotIn("kill_switch_state", self.fetch())
        for bad in ({**control, "engaged": "no"}, {**control, "engaged": False, "evaluated_scopes": []}):
            with self.assertRaises(AssertionError):
                self.panel.control("/bundles/verdict", bad)

    def test_malformed_parameters_are_refused(self):
        for params in ({"payload_kinds": KINDS}, {"since_seq": -1, "payload_kinds": KINDS},
                       {"since_seq": 0, "payload_kinds": "kill_switch"},
                       {"since_seq": 0, "payload_kinds": KINDS, "since_sequence": {"kill_switch": "1"}},
                       {"since_seq": 0, "payload_kinds": KINDS, "bundle_runtime": []}):
            inner = self.device.query("user.bundle_runtime_fetch", params, self.session)
            self.assertEqual(inner["c"], 4001, params)


if __name__ == "__main__":
    unittest.main()
