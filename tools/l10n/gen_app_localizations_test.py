#!/usr/bin/env python3
"""The generator refuses a data file whose tables would drop, invent or garble a text."""
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
GENERATOR = HERE / "gen_app_localizations.py"
DATA = HERE.parents[1] / "client/foundation/l10n/app_texts.json"
FURTHER = ["de", "es", "fr", "hi", "id", "ja", "ko", "pt", "ru", "th", "tr", "vi"]


def everywhere(text, **own):
    entry = {"key": "k", "en": text, "zh": text, "ar": text, "all_locales": True}
    entry.update({loc: text for loc in FURTHER})
    entry.update(own)
    return entry


class GeneratorChecks(unittest.TestCase):
    def generate(self, entries):
        with tempfile.TemporaryDirectory() as tmp:
            data = Path(tmp) / "texts.json"
            data.write_text(json.dumps(entries, ensure_ascii=False), encoding="utf-8")
            run = subprocess.run([sys.executable, str(GENERATOR), str(data), str(Path(tmp) / "out")],
                                 capture_output=True, text=True)
            tables = Path(tmp) / "out/app_text_tables.cpp"
            return run.returncode, run.stderr, tables.read_text(encoding="utf-8") if tables.exists() else ""

    def test_refuses_broken_entries(self):
        cases = [
            ("drops a placeholder", {"key": "k", "en": "Port {0} busy", "zh": "端口被占用"}, "placeholders"),
            ("invents a placeholder", {"key": "k", "en": "Port {0}", "ar": "{0} {1}"}, "placeholders"),
            ("repeats a placeholder", everywhere("Port {0}", de="{0} {0}"), "placeholders"),
            ("garbled placeholder", {"key": "k", "en": "Port {0}", "zh": "端口 {0}，{ 1}"}, "placeholders"),
            ("letter for digit", {"key": "k", "en": "Port {0}", "zh_TW": "連接埠 {O}"}, "placeholders"),
            ("empty text", {"key": "k", "en": "Save", "zh": ""}, "empty zh"),
            ("misspelt locale", {"key": "k", "en": "Save", "zh-TW": "儲存"}, "unknown fields"),
            ("no English", {"key": "k", "zh": "保存"}, "no English"),
            ("bad key", {"key": "Save", "en": "Save"}, "bad or duplicate"),
            ("one text with a translation", {"key": "k", "en": "VPN", "one_text": True, "zh": "VPN"}, "one text"),
            ("all locales, one missing", {k: v for k, v in everywhere("Retry").items() if k != "vi"}, "['vi']"),
            ("further text on an unmarked key", {"key": "k", "en": "Save", "fr": "Enregistrer"}, "not marked"),
        ]
        for name, entry, message in cases:
            with self.subTest(name):
                rc, err, _ = self.generate([entry])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err, _ = self.generate([{"key": "k", "en": "Save"}, {"key": "k", "en": "Save"}])
        self.assertIn("duplicate", err)

    def test_accepts_sound_entries(self):
        entries = [
            everywhere("Retry {0}"),
            {"key": "quoted", "en": 'Tap "{0}"', "zh": "点击“{0}”", "zh_TW": "點擊「{0}」"},
            {"key": "pair", "en": "{0}/{1}", "ar": "{1}/{0}"},
            {"key": "vpn", "en": "VPN", "one_text": True},
        ]
        rc, err, tables = self.generate(entries)
        self.assertEqual(rc, 0, err)
        self.assertIn('"點擊「{0}」"', tables)
        self.assertIn('"Tap \\"{0}\\""', tables)

    def test_the_app_texts_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = subprocess.run([sys.executable, str(GENERATOR), str(DATA), tmp], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
