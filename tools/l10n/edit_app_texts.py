#!/usr/bin/env python3
"""Translator's helper for client/foundation/l10n/app_texts.json.

  edit_app_texts.py missing <locale> [--all]   keys without a text of <locale>, as a JSON object
                                               key -> English text, ready to be translated; a
                                               further locale lists only the keys marked
                                               "all_locales" unless --all is given
  edit_app_texts.py merge <batch.json>...      writes the texts of each batch ({"<locale>":
                                               {key: text}}) into the data file, then checks
                                               the whole file as the build does

The data file keeps one entry per line and its locale fields in the generator's order, so a
change reads as a small diff.
"""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from gen_app_localizations import LOCALES, check  # noqa: E402

DATA = Path(__file__).resolve().parents[2] / "client/foundation/l10n/app_texts.json"
LIVE = {"en", "zh", "zh_TW", "ar"}
FIELD_ORDER = ["key"] + LOCALES + ["one_text", "all_locales"]


def load():
    return json.loads(DATA.read_text(encoding="utf-8"))


def save(entries):
    ordered = [{f: e[f] for f in FIELD_ORDER if f in e} for e in entries]
    DATA.write_text("[\n" + ",\n".join(json.dumps(e, ensure_ascii=False) for e in ordered) + "\n]\n",
                    encoding="utf-8")


def missing(locale, every_key):
    if locale not in LOCALES[1:]:
        sys.exit(f"unknown locale {locale!r}")
    out = {}
    for e in load():
        if e.get("one_text") or locale in e:
            continue
        if locale not in LIVE and not (every_key or e.get("all_locales")):
            continue
        out[e["key"]] = e["en"]
    print(json.dumps(out, ensure_ascii=False, indent=1))


def merge(batch_files):
    entries = load()
    by_key = {e["key"]: e for e in entries}
    for name in batch_files:
        for locale, texts in json.loads(Path(name).read_text(encoding="utf-8")).items():
            if locale not in LOCALES[1:]:
                sys.exit(f"{name}: unknown locale {locale!r}")
            for key, text in texts.items():
                if key not in by_key:
                    sys.exit(f"{name}: unknown key {key!r}")
                if by_key[key].get("one_text"):
                    sys.exit(f"{name}: {key} has one text in every locale")
                by_key[key][locale] = text
    check(entries)
    save(entries)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "missing":
        missing(args[1], "--all" in args[2:])
    elif len(args) >= 2 and args[0] == "merge":
        merge(args[1:])
    else:
        sys.exit(__doc__)
