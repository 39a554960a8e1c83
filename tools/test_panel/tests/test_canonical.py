"""Canonical JSON: members sorted by UTF-16 code units at every depth, no white space."""
import unittest

from panel.canonical import canonical_json, fingerprint


class CanonicalTest(unittest.TestCase):
    def test_canonical_text(self):
        cases = [({"b": 1, "a": [2, {"d": None, "c": "x"}]}, '{"a":[2,{"c":"x","d":null}],"b":1}'),
                 # U+1F600 is the surrogate pair D83D DE00, which sorts before U+FF01 in UTF-16.
                 ({"\uff01": 1, "\U0001f600": 2}, '{"\U0001f600":2,"\uff01":1}'),
                 ({"é": "ü", "e": True}, '{"e":true,"é":"ü"}'),
                 ([{"b": [], "a": {}}], '[{"a":{},"b":[]}]')]
        for value, text in cases:
            with self.subTest(text=text):
                self.assertEqual(canonical_json(value), text)

    def test_member_order_does_not_change_the_fingerprint(self):
        self.assertEqual(fingerprint({"a": 1, "b": {"c": 2, "d": 3}}), fingerprint({"b": {"d": 3, "c": 2}, "a": 1}))
        self.assertNotEqual(fingerprint({"a": 1}), fingerprint({"a": "1"}))


if __name__ == "__main__":
    unittest.main()
