"""The rule subscriptions module: default groups in both forms and their switches, previews that
expire, the refusal codes and quotas, operations applied once, the panel's own wider host
equivalences, entry pages, and blobs that decode (with a reader of this suite's own) to what was stored
and reach only their owner."""
import hashlib
import struct
import unittest
import uuid
from urllib.parse import urlsplit

from tests.harness import AIRPORT, Device, PanelTestCase

SOURCE = "https://rules.example.test/list.txt"


def decode_rlrb(data):
    """(version byte, airport id, the six lists) of a rule blob."""
    assert data[:4] == b"RLRB", data[:4]
    version, at = data[4], 5
    airport = data[at + 1:at + 1 + data[at]].decode()
    at += 1 + data[at]
    (length,) = struct.unpack_from("<H", data, at)
    at += 2 + length + 8
    names = ["direct_domains", "direct_ips", "block_domains", "proxy_domains"] + (["block_ips", "proxy_ips"]
                                                                                   if version == 2 else [])
    lists = {}
    for name in names:
        (count,) = struct.unpack_from("<I", data, at)
        at += 4
        items = []
        for _ in range(count):
            (size,) = struct.unpack_from("<H", data, at)
            items.append(data[at + 2:at + 2 + size].decode())
            at += 2 + size
        lists[name] = items
    return version, airport, lists


class RuleSubscriptionTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.panel.control("/users", {"email": "r@example.test", "password": "pw"})
        self.session = self.open(self.user, self.device)

    def open(self, user, device):
        return self.panel.control("/sessions/open", {"user_id": user["id"], "device_id": device.device_id})["token"]

    def send(self, action, params, device=None, session=None):
        """The inner answer; mutations go as journaled operations, as the client sends them."""
        operation = None if action.startswith("user.list") or action == "user.preview_rule_entries" \
            else (str(uuid.uuid4()), self.panel.now())
        return (device or self.device).query(action, params, session or self.session, operation=operation)

    def ok(self, action, params, **kw):
        inner = self.send(action, params, **kw)
        self.assertEqual(inner["c"], 0, inner)
        return inner["d"]

    def code(self, action, params):
        return self.send(action, params)["c"]

    def upstream(self, entries, **fields):
        self.panel.control("/rules/upstreams", {"url": SOURCE, "entries": entries, **fields})

    def blob(self, record, session=None, device=None, **headers):
        device = device or self.device
        path = urlsplit(record["rlrb_url"]).path
        sent = {"X-Device-ID": device.device_id, "X-Key-ID": device.key_id,
                "Authorization": "Bearer " + (session or self.session), **headers}
        return self.panel.request("GET", path, headers=sent)

    def test_default_groups_come_in_both_forms_and_switch_per_user(self):
        groups = self.ok("user.list_rule_subscriptions", {})["default_groups"]
        self.assertEqual([g["default_group_id"] for g in groups],
                         ["airport_direct", "airport_block", "airport_proxy", "streaming"])
        self.assertEqual(groups[1]["default_action"], "REJECT")
        self.assertEqual(groups[1]["source"], "airport_default")
        self.ok("user.set_default_rule_group_enabled", {"group_id": "airport_block", "enabled": False})
        self.assertEqual(self.code("user.set_default_rule_group_enabled", {"group_id": "nope", "enabled": False}), 4211)
        self.panel.control("/rules/default-groups", {"lean": True})
        lean = self.ok("user.list_rule_subscriptions", {})["default_groups"]
        self.assertEqual(set(lean[1]), {"group_id", "name", "category", "entry_count", "enabled", "description"})
        self.assertFalse(lean[1]["enabled"])
        other = self.panel.control("/users", {"email": "o@example.test", "password": "pw"})
        device = Device(self.panel)
        theirs = self.ok("user.list_rule_subscriptions", {}, device=device, session=self.open(other, device))
        self.assertTrue(theirs["default_groups"][1]["enabled"])

    def test_preview_then_add_with_the_codes_of_each_refusal(self):
        self.assertEqual(self.code("user.preview_rule_subscription", {"url": SOURCE}), 4203)
        self.assertEqual(self.code("user.preview_rule_subscription", {"url": "http://rules.example.test/x"}), 4201)
        self.upstream(["domain:a.example", {"host": "domain:b.example", "action": "block"}], format="clash_provider")
        preview = self.ok("user.preview_rule_subscription", {"url": SOURCE})
        self.assertEqual((preview["total_entries"], preview["format"]), (2, "clash_provider"))
        self.assertEqual(preview["action_breakdown"], {"direct": 0, "proxy": 0, "block": 1, "unspecified": 1})
        # An expired preview id is refused; a fresh one adds.
        self.panel.set_clock(601)
        add = {"url": SOURCE, "default_action": "PROXY", "name": "Mine", "preview_id": preview["preview_id"]}
        self.assertEqual(self.code("user.add_rule_subscription", add), 4210)
        add["preview_id"] = self.ok("user.preview_rule_subscription", {"url": SOURCE})["preview_id"]
        record = self.ok("user.add_rule_subscription", add)
        self.assertEqual((record["source"], record["entry_count"], record["editable"]), ("upstream", 2, False))
        self.panel.control("/rules/quota", {"user_id": self.user["id"], "subscriptions": 1})
        self.assertEqual(self.code("user.add_rule_subscription", {k: v for k, v in add.items() if k != "preview_id"}),
                         4208)
        self.upstream(["x.example"], code=4205)
        self.assertEqual(self.code("user.preview_rule_subscription", {"url": SOURCE}), 4205)

    def test_creates_and_entry_updates_apply_once_per_operation_id(self):
        entries = [{"host": "domain:c.example", "action": "block"}, {"host": "1.2.3.0/24", "action": "direct"},
                   {"host": "2001:db8::1", "action": "proxy"}]
        create = {"operation_id": "op-1", "name": "File", "default_action": "DIRECT", "entries": entries}
        first = self.ok("user.create_rule_subscription_from_entries", create)["subscription"]
        again = self.ok("user.create_rule_subscription_from_entries", create)["subscription"]
        self.assertEqual(first["id"], again["id"])
        self.assertEqual(len(self.ok("user.list_rule_subscriptions", {})["subscriptions"]), 1)
        update = {"id": first["id"], "operation_id": "op-2", "add": [{"host": "domain:d.example", "action": "proxy"}],
                  "remove": ["DOMAIN:C.EXAMPLE"], "update": [{"host": "1.2.3.0/24", "action": "block"}]}
        self.ok("user.update_rule_entries", update)
        self.ok("user.update_rule_entries", {**update, "add": [{"host": "domain:e.example", "action": "proxy"}]})
        listed = self.panel.control_get("/rules/subscriptions", "user_id=%d" % self.user["id"])["subscriptions"][0]
        self.assertEqual(listed["entries"], [{"host": "1.2.3.0/24", "action": "block"},
                                             {"host": "2001:db8::1", "action": "proxy"},
                                             {"host": "domain:d.example", "action": "proxy"}])

    def test_the_panel_folds_and_refuses_by_its_own_wider_equivalences(self):
        hosts = ["domain:Bücher.example", "domain:xn--bcher-kva.example", "2001:db8:0:0::1", "2001:DB8::1",
                 "regexp:^ad", "domain:ok.example", "DOMAIN:ok.example"]
        plan = self.ok("user.preview_rule_entries", {"entries": hosts})
        self.assertEqual(plan["entry_count"], 7)
        self.assertEqual(plan["accepted_count"], 3)
        self.assertEqual(plan["reject"], [{"indexes": [4], "code": 4212, "message": "不支持的规则类型"}])
        self.assertEqual(plan["fold"], [{"into": 0, "indexes": [1]}, {"into": 2, "indexes": [3]},
                                        {"into": 5, "indexes": [6]}])
        create = {"operation_id": "op-x", "name": "F", "default_action": "DIRECT"}
        duplicate = [{"host": hosts[0], "action": "direct"}, {"host": hosts[1], "action": "direct"}]
        self.assertEqual(self.code("user.create_rule_subscription_from_entries", {**create, "entries": duplicate}),
                         4201)
        regexp = [{"host": "regexp:^ad", "action": "block"}]
        self.assertEqual(self.code("user.create_rule_subscription_from_entries", {**create, "entries": regexp}), 4212)

    def test_an_entry_update_stores_regexp_entries_undelivered(self):
        kept = {"host": "domain:ok.example", "action": "block"}
        sub = self.ok("user.create_rule_subscription_from_entries",
                      {"operation_id": "op-r", "name": "R", "default_action": "DIRECT", "entries": [kept]})
        update = {"id": sub["subscription"]["id"], "operation_id": "op-r2",
                  "add": [{"host": "regexp:^ad", "action": "block"}, {"host": "REGEXP:^Tr", "action": "proxy"}]}
        record = self.ok("user.update_rule_entries", update)["subscription"]
        self.assertEqual(self.ok("user.update_rule_entries", {**update, "add": [update["add"][0]]})["subscription"],
                         record)
        self.assertEqual((record["entry_count"], record["undeliverable_entries"]), (3, 2))
        page = self.ok("user.list_rule_entries", {"id": record["id"]})["entries"]
        self.assertEqual(page, [kept, {**update["add"][0], "deliverable": False},
                                {**update["add"][1], "deliverable": False}])
        lists = decode_rlrb(self.blob(record).body)[2]
        self.assertEqual([host for hosts in lists.values() for host in hosts], [kept["host"]])

    def test_entry_pages_follow_cursors_and_filters(self):
        entries = [{"host": "domain:h%d.example" % i, "action": ("direct", "block")[i % 2]} for i in range(5)]
        sub = self.ok("user.create_rule_subscription_from_entries",
                      {"operation_id": "op-p", "name": "P", "default_action": "DIRECT", "entries": entries})
        sub_id, seen, cursor = sub["subscription"]["id"], [], None
        while True:
            params = {"id": sub_id, "limit": 2, **({"cursor": cursor} if cursor else {})}
            page = self.ok("user.list_rule_entries", params)
            self.assertEqual(page["total_entries"], 5)
            seen += page["entries"]
            cursor = page["next_cursor"]
            if cursor is None:
                break
        self.assertEqual(seen, entries)
        blocked = self.ok("user.list_rule_entries", {"id": sub_id, "action": "block"})
        self.assertEqual((blocked["total_entries"], blocked["next_cursor"]), (2, None))
        self.assertEqual(self.code("user.list_rule_entries", {"id": sub_id, "limit": 501}), 4001)

    def test_blobs_decode_to_the_entries_and_reach_only_their_owner(self):
        self.upstream(["domain:a.example", {"host": "10.0.0.0/8", "action": "block"}])
        record = self.ok("user.add_rule_subscription", {"url": SOURCE, "default_action": "PROXY", "name": "U"})
        answer = self.blob(record)
        self.assertEqual(answer.status, 200)
        self.assertEqual(hashlib.sha256(answer.body).hexdigest(), record["sha256"])
        self.assertEqual(answer.header("X-RLRB-SHA256"), record["sha256"])
        version, airport, lists = decode_rlrb(answer.body)
        self.assertEqual((version, airport), (2, AIRPORT))
        self.assertEqual((lists["proxy_domains"], lists["block_ips"]), (["domain:a.example"], ["10.0.0.0/8"]))
        self.assertEqual(len(answer.body), record["size_bytes"])
        self.assertEqual(self.blob(record, **{"If-None-Match": answer.header("ETag")}).status, 304)
        self.assertEqual(self.blob(record, session="not-a-session").status, 401)
        other = self.panel.control("/users", {"email": "o@example.test", "password": "pw"})
        device = Device(self.panel)
        self.assertEqual(self.blob(record, session=self.open(other, device), device=device).status, 404)

    def test_a_refresh_reports_which_sources_changed(self):
        self.upstream(["a.example"])
        record = self.ok("user.add_rule_subscription", {"url": SOURCE, "default_action": "DIRECT", "name": "U"})
        unchanged = self.ok("user.refresh_rule_subscriptions", {"ids": []})["subscriptions"][0]
        self.assertFalse(unchanged["was_updated"])
        self.upstream(["a.example", "b.example"])
        changed = self.ok("user.refresh_rule_subscriptions", {"ids": [record["id"]]})["subscriptions"][0]
        self.assertTrue(changed["was_updated"])
        self.assertEqual(changed["entry_count"], 2)
        self.assertNotEqual(changed["sha256"], record["sha256"])
        forked = self.ok("user.fork_rule_subscription", {"id": record["id"]})
        self.assertEqual((forked["id"], forked["source"], forked["editable"]), (record["id"], "user_managed", True))


if __name__ == "__main__":
    unittest.main()
