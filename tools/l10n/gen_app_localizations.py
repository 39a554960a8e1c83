#!/usr/bin/env python3
"""Generates the C++ text tables of AppLocalizations from the one data file of all texts.

Input: a JSON array, one object per key: "key" (the accessor name), "en" (the reference text) and
the text of each further locale that has its own ("zh", "zh_TW", "ar", "de", ...). "one_text": the
English text is the text of every locale. "all_locales": the key has a text of its own in every
locale but zh_TW, which may show the Simplified one; the twelve tables beyond en, zh, zh_TW and ar
carry texts for these keys only.
{0} and {1} mark placeholders; every locale's text must hold exactly the placeholders of the
English one (no more, no fewer, no stray braces), so a table can never drop or invent a value.
A file that breaks any of these rules fails the build.

Output (into the given folder): app_text_keys.h (the key enumeration and the accessors, included
into the AppLocalizations class) and app_text_tables.cpp (one table per locale; an empty entry means
"fall back", resolved by the classes: zh_TW to zh, every other locale to en).
"""
import json
import re
import sys
from pathlib import Path

LOCALES = ["en", "zh", "zh_TW", "ar", "de", "es", "fr", "hi", "id", "ja", "ko", "pt", "ru", "th", "tr", "vi"]
IDENT = re.compile(r"^[a-z][A-Za-z0-9]*$")
CXX_KEYWORDS = set("""alignas alignof and asm auto bool break case catch char class concept const consteval constexpr
constinit continue default delete do double else enum explicit export extern false float for friend goto if
import inline int long module mutable namespace new noexcept not operator or private protected public register
requires return short signed sizeof static struct switch template this throw true try typedef typeid typename
union unsigned using virtual void volatile while xor""".split())
PLACEHOLDER = re.compile(r"\{(\d)\}")


def fail(msg):
    sys.exit("gen_app_localizations: " + msg)


def cxx(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def check(entries):
    """Fails on any entry the tables cannot carry faithfully."""
    seen = set()
    for e in entries:
        ident = e.get("key", "")
        if not IDENT.match(ident) or ident in seen or ident in CXX_KEYWORDS:
            fail(f"bad or duplicate id {ident!r}")
        seen.add(ident)
        unknown = set(e) - set(LOCALES) - {"key", "one_text", "all_locales"}
        if unknown:
            fail(f"{ident}: unknown fields {sorted(unknown)}")
        en = e.get("en")
        if not isinstance(en, str) or not en:
            fail(f"{ident}: no English text")
        wanted = sorted(PLACEHOLDER.findall(en))
        if sorted(set(wanted)) not in ([], ["0"], ["0", "1"]):
            fail(f"{ident}: placeholders must be {{0}} or {{0}} and {{1}}")
        en_braces = stray_braces(en)
        own = [loc for loc in LOCALES[1:] if loc in e]
        if e.get("one_text") and own:
            fail(f"{ident}: one text in every locale, yet {own} texts of its own")
        further = [loc for loc in LOCALES[4:] if loc in e]
        # zh_TW may leave a key to the Simplified text: that is its fallback, not a gap.
        lacking = sorted(set(LOCALES[1:]) - set(own) - {"zh_TW"})
        if e.get("all_locales") and not e.get("one_text") and lacking:
            fail(f"{ident}: marked all_locales but no text for {lacking}")
        if further and not e.get("all_locales"):
            fail(f"{ident}: {further} texts on a key not marked all_locales")
        for loc in own:
            text = e[loc]
            if not isinstance(text, str) or not text:
                fail(f"{ident}: empty {loc} text")
            if sorted(PLACEHOLDER.findall(text)) != wanted or stray_braces(text) > en_braces:
                fail(f"{ident}: {loc} text does not keep the placeholders of the English text")


def stray_braces(text):
    rest = PLACEHOLDER.sub("", text)
    return rest.count("{") + rest.count("}")


def main(data_file, out_dir):
    entries = json.loads(Path(data_file).read_text(encoding="utf-8"))
    check(entries)

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    keys = ["// Generated from client/foundation/l10n/app_texts.json by tools/l10n/gen_app_localizations.py.",
            "#pragma once", "#include <cstddef>", "#include <cstdint>", "", "namespace kq {", "",
            "enum class TextKey : std::uint16_t {"]
    keys += [f"  {e['key']}," for e in entries]
    keys += ["};", f"inline constexpr std::size_t kTextKeyCount = {len(entries)};", "", "}  // namespace kq", ""]
    accessors = ["// Generated: one accessor per key, included into class AppLocalizations."]
    for e in entries:
        n = len(set(PLACEHOLDER.findall(e["en"])))
        if n == 0:
            accessors.append(f"std::string_view {e['key']}() const {{ return text(TextKey::{e['key']}); }}")
        elif n == 1:
            accessors.append(f"std::string {e['key']}(const TextArg& a0) const {{ return format(TextKey::{e['key']}, {{a0}}); }}")
        else:
            accessors.append(f"std::string {e['key']}(const TextArg& a0, const TextArg& a1) const "
                             f"{{ return format(TextKey::{e['key']}, {{a0, a1}}); }}")
    tables = ["// Generated from client/foundation/l10n/app_texts.json by tools/l10n/gen_app_localizations.py.",
              '#include "client/foundation/l10n/app_text_tables.h"', "", "namespace kq::l10n {", ""]
    for loc in LOCALES:
        rows = []
        for e in entries:
            text = e["en"] if (loc == "en" or e.get("one_text")) else e.get(loc)
            rows.append("    " + (cxx(text) if text is not None else '""') + ",")
        tables.append(f"const std::array<std::string_view, kTextKeyCount> k{loc.replace('_', '')}Texts{{{{")
        tables += rows
        tables += ["}};", ""]
    tables.append("const std::array<LocaleTable, 16> kLocaleTables{{")
    tables += [f'    {{"{loc}", &k{loc.replace("_", "")}Texts}},' for loc in LOCALES]
    tables += ["}};", "", "}  // namespace kq::l10n", ""]
    (out / "app_text_keys.h").write_text("\n".join(keys), encoding="utf-8")
    (out / "app_text_accessors.inc").write_text("\n".join(accessors) + "\n", encoding="utf-8")
    (out / "app_text_tables.cpp").write_text("\n".join(tables), encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        fail("usage: gen_app_localizations.py <app_texts.json> <output folder>")
    main(sys.argv[1], sys.argv[2])
