"""Lane artefacts: published sets become blobs and descriptors of the lanes document, served under
their gzip digest to the signed-in device only, with the digest headers and the faults."""
import gzip
import hashlib
import ipaddress
import struct
import unittest

from panel.lane_blobs import LaneSetError, lip1, lrb1
from tests.harness import Device, PanelTestCase

LANES = {"download_rules": [{"domain": "dl.example.com", "match_kind": "suffix", "ports": [443]}], "members": {}}
RULES = {"generation": 2, "engine_min": 1,
         "rules": [{"domain": "dl.example.com", "match_kind": "exact", "ports": [443, 80]},
                   {"domain": "cdn.example.com", "match_kind": "suffix", "ports": []}]}


class LaneFormatTest(unittest.TestCase):
    def test_lip1_merges_and_orders_ranges_ipv4_first(self):
        raw, v4, v6 = lip1(["10.0.1.0/24", "2001:db8::/32", "10.0.0.0/24", "192.168.1.1"])
        self.assertEqual((v4, v6), (2, 1))
        self.assertEqual(len(raw), 16 + 2 * 8 + 32)
        self.assertEqual(raw[:16], b"LIP1" + struct.pack(">III", 1, 2, 1))
        first, last = struct.unpack(">II", raw[16:24])
        self.assertEqual((str(ipaddress.ip_address(first)), str(ipaddress.ip_address(last))), ("10.0.0.0", "10.0.1.255"))
        self.assertEqual(struct.unpack(">II", raw[24:32])[0], int(ipaddress.ip_address("192.168.1.1")))
        with self.assertRaises(LaneSetError):
            lip1(["not-an-address"])

    def test_lrb1_lines_and_counts(self):
        raw, counts = lrb1(RULES["rules"])
        self.assertEqual(raw, b"lrb1\nexact\tdl.example.com\t80,443\nsuffix\tcdn.example.com\t\n")
        self.assertEqual(counts, {"exact": 1, "suffix": 1, "regex": 0})
        for bad in ({"domain": "a\tb", "match_kind": "exact"}, {"domain": "a", "match_kind": "glob"},
                    {"domain": "a", "match_kind": "exact", "ports": [70000]}):
            with self.assertRaises(LaneSetError):
                lrb1([bad])


class LaneBlobTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.panel.control("/users", {"email": "l@example.test", "password": "pw"})
        self.session = self.panel.control("/sessions/open", {"user_id": self.user["id"],
                                                             "device_id": self.device.device_id})["token"]
        self.panel.control("/entry-pools", {"user_id": self.user["id"], "lanes": LANES})

    def publish(self, **fields):
        return self.panel.control("/lane-sets", {"user_id": self.user["id"], **fields})

    def fetch(self, path, **headers):
        sent = {"X-Device-ID": self.device.device_id, "X-Key-ID": self.device.key_id,
                "Authorization": "Bearer " + self.session, **headers}
        return self.panel.request("GET", path, headers={k: v for k, v in sent.items() if v is not None})

    def test_published_sets_are_served_with_their_digests_and_withdrawn(self):
        before = self.panel.control("/entry-pools", {"user_id": self.user["id"]})["version"]
        published = self.publish(ip={"cidrs": ["203.0.113.0/24"]}, rules=RULES)
        self.assertNotEqual(published["version"], before)
        ip, rules = published["ip_rule_set"], published["rule_set"]
        self.assertEqual(ip["counts"], {"v4": 1, "v6": 0})
        self.assertEqual(rules["generation"], 2)

        got = self.fetch(ip["path"])
        self.assertEqual(got.status, 200)
        self.assertEqual(hashlib.sha256(got.body).hexdigest(), ip["gz_sha256"])
        self.assertEqual(got.header("x-lip-sha256"), ip["raw_sha256"])
        self.assertEqual(hashlib.sha256(gzip.decompress(got.body)).hexdigest(), ip["raw_sha256"])
        got = self.fetch(rules["path"])
        self.assertEqual(got.header("x-rlrb-sha256"), rules["sha256"])
        self.assertEqual(len(gzip.decompress(got.body)), rules["raw_bytes"])

        # Withdrawal takes the descriptor out; the rules set stays.
        withdrawn = self.publish(ip=None)
        self.assertIsNone(withdrawn["ip_rule_set"])
        self.assertEqual(withdrawn["rule_set"], rules)

    def test_only_a_signed_in_device_gets_a_blob(self):
        path = self.publish(rules=RULES)["rule_set"]["path"]
        self.assertEqual(self.fetch(path, Authorization=None).status, 400)
        self.assertEqual(self.fetch(path, Authorization="Bearer nope").status, 401)
        other = self.panel.control("/users", {"email": "o@example.test", "password": "pw"})
        device = Device(self.panel)
        token = self.panel.control("/sessions/open", {"user_id": other["id"], "device_id": device.device_id})["token"]
        answer = self.fetch(path, **{"X-Device-ID": device.device_id, "X-Key-ID": device.key_id,
                                     "Authorization": "Bearer " + token})
        self.assertEqual(answer.status, 404)
        self.assertEqual(self.fetch(path.replace(".lrb", ".lip")).status, 404)

    def test_faults(self):
        for fault in ("wrong_bytes", "bad_gzip", "no_digest_header"):
            rules = self.publish(rules=RULES, fault=fault)["rule_set"]
            got = self.fetch(rules["path"])
            self.assertEqual(got.status, 200, fault)
            if fault == "no_digest_header":
                self.assertIsNone(got.header("x-rlrb-sha256"))
                self.assertEqual(hashlib.sha256(got.body).hexdigest(), rules["sha256"])
            else:
                self.assertNotEqual(hashlib.sha256(got.body).hexdigest(), rules["sha256"], fault)


if __name__ == "__main__":
    unittest.main()
