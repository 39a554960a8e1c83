"""The diagnostic pack exchange: a pack offered, sent in the chunks asked for, checked chunk by chunk
and as a whole, given back inflated; the scripted answers and the refusals."""
import base64
import gzip
import hashlib
import json
import unittest

from tests.harness import Device, PanelTestCase

PATH = "/api/v3/client/diag/upload"


def pack_of(document, pack_id="ab" * 16):
    blob = gzip.compress(json.dumps(document).encode())
    return pack_id, blob


class DiagTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.device = Device(self.panel)
        self.user = self.panel.control("/users", {"email": "d@example.test", "password": "secret"})
        self.session = self.panel.control("/sessions/open", {"user_id": self.user["id"],
                                                             "device_id": self.device.device_id})["token"]

    def send(self, params, action="client.diag.upload"):
        session = self.session if action == "client.diag.upload" else None
        return self.device.query(action, params, session=session, path=PATH)

    def offer(self, pack_id, blob, **extra):
        return self.send(dict({"step": "offer", "pack_id": pack_id, "pack_bytes": len(blob),
                               "pack_sha256": hashlib.sha256(blob).hexdigest(), "chunks": 1, "meta": {"v": 1}}, **extra))

    def chunk(self, pack_id, blob, seq, size, data=None):
        piece = blob[seq * size:(seq + 1) * size] if data is None else data
        return self.send({"step": "chunk", "pack_id": pack_id, "seq": seq,
                          "chunk_sha256": hashlib.sha256(piece).hexdigest(), "data": base64.b64encode(piece).decode()})

    def test_a_pack_in_chunks_is_checked_and_given_back_inflated(self):
        self.panel.control("/diag/chunk-bytes", {"chunk_bytes": 100})
        document = {"v": 1, "kind": "kq_diag_pack", "core_log": [{"m": "x" * 50 + str(i)} for i in range(40)]}
        pack_id, blob = pack_of(document)
        self.assertGreater(len(blob), 100)
        answer = self.offer(pack_id, blob)["d"]
        self.assertEqual(answer, {"decision": "upload", "next_seq": 0, "chunk_bytes": 100})
        seq = 0
        while True:
            answer = self.chunk(pack_id, blob, seq, 100)["d"]
            if answer.get("complete"):
                break
            self.assertEqual(answer["next_seq"], seq + 1)
            seq = answer["next_seq"]
        self.assertEqual(self.offer(pack_id, blob)["d"], {"decision": "have"})
        held = self.panel.control_get("/diag/packs")["packs"][pack_id]
        self.assertEqual(held["document"], document)
        self.assertTrue(held["complete"])
        self.assertEqual(held["offers"], 2)
        self.assertEqual(held["operation"], "client.diag.upload")

    def test_bad_requests_are_refused(self):
        pack_id, blob = pack_of({"v": 1}, "cd" * 16)
        self.offer(pack_id, blob)
        cases = [
            ("offer without a digest", {"step": "offer", "pack_id": pack_id, "pack_bytes": 5, "chunks": 1, "meta": {}}),
            ("offer with an upper-case id", {"step": "offer", "pack_id": "AB" * 16, "pack_bytes": 5,
                                             "pack_sha256": "0" * 64, "chunks": 1, "meta": {}}),
            ("unknown step", {"step": "finish", "pack_id": pack_id}),
            ("unknown pack", {"step": "chunk", "pack_id": "ef" * 16, "seq": 0, "chunk_sha256": "0" * 64, "data": ""}),
        ]
        for name, params in cases:
            with self.subTest(name):
                self.assertEqual(self.send(params)["c"], 4001)
        bad_digest = self.send({"step": "chunk", "pack_id": pack_id, "seq": 0, "chunk_sha256": "0" * 64,
                                "data": base64.b64encode(blob).decode()})
        self.assertEqual(bad_digest["c"], 4001)
        self.assertEqual(self.chunk(pack_id, blob, 1, len(blob))["c"], 4001)  # outside the pack
        self.assertEqual(self.chunk(pack_id, blob, 0, len(blob), data=blob[:-1])["c"], 4001)  # short
        self.assertEqual(self.panel.control_get("/diag/packs")["packs"][pack_id]["chunks"], [])

    def test_a_whole_pack_that_does_not_match_its_digest_is_asked_again(self):
        _, blob = pack_of({"v": 1})
        pack_id = "12" * 16
        self.send({"step": "offer", "pack_id": pack_id, "pack_bytes": len(blob), "pack_sha256": "1" * 64,
                   "chunks": 1, "meta": {}})
        self.assertEqual(self.chunk(pack_id, blob, 0, len(blob))["d"], {"decision": "resend", "next_seq": 0})
        self.assertFalse(self.panel.control_get("/diag/packs")["packs"][pack_id]["complete"])

    def test_scripted_answers_come_first_in_order(self):
        pack_id, blob = pack_of({"v": 1}, "34" * 16)
        self.panel.control("/diag/script", {"answers": [
            {"decision": "defer", "retry_after_s": 5},
            {"policy": {"mode": "paused", "pause_s": 60}},
            {"decision": "resend", "next_seq": 0},
            {"code": 4001},
            {"decision": "upload", "next_seq": 99},
        ]})
        self.assertEqual(self.offer(pack_id, blob)["d"], {"decision": "defer", "retry_after_s": 5})
        merged = self.offer(pack_id, blob)["d"]
        self.assertEqual(merged, {"decision": "upload", "next_seq": 0, "chunk_bytes": 262144,
                                  "policy": {"mode": "paused", "pause_s": 60}})
        self.assertEqual(self.chunk(pack_id, blob, 0, len(blob))["d"], {"decision": "resend", "next_seq": 0})
        self.assertEqual(self.chunk(pack_id, blob, 0, len(blob))["c"], 4001)
        self.assertEqual(self.offer(pack_id, blob)["d"]["next_seq"], 99)
        self.assertEqual(self.panel.control_get("/diag/packs")["packs"][pack_id]["chunks"], [])
        self.assertEqual(self.chunk(pack_id, blob, 0, len(blob))["d"], {"decision": "upload", "complete": True})
        self.assertEqual(self.panel.control("/diag/script", {"answers": [{"decision": "drop"}]}), {"queued": 1})
        self.panel.control("/diag/script/clear", {})
        self.assertEqual(self.offer(pack_id, blob)["d"], {"decision": "have"})
        with self.assertRaises(Exception):
            self.panel.control("/diag/script", {"answers": [{"code": "x"}]})

    def test_the_signed_out_operation_runs_the_same_exchange(self):
        pack_id, blob = pack_of({"v": 1}, "56" * 16)
        answer = self.send({"step": "offer", "pack_id": pack_id, "pack_bytes": len(blob),
                            "pack_sha256": hashlib.sha256(blob).hexdigest(), "chunks": 1, "meta": {}},
                           action="client.diag.upload_preauth")["d"]
        self.assertEqual(answer["next_seq"], 0)
        self.assertEqual(self.panel.control_get("/diag/packs")["packs"][pack_id]["operation"], "client.diag.upload_preauth")


if __name__ == "__main__":
    unittest.main()
