#!/usr/bin/env python3
"""Builds the engine's geo data files from the plain lists in lists/.

geosite.dat is a GeoSiteList and geoip.dat a GeoIPList (the engine's protobuf messages); the
encoder below writes exactly the fields the engine reads, so no protobuf package is needed.
The same bytes are also written as the shipped snapshots the client mirrors and checks: rs.bin
(geosite) and rd.bin (geoip). A manifest (geodata.json) records what went in, for the core's
capability report.

List files: lists/site_<category>.txt with one rule per line ("domain:", "full:", "keyword:",
"regexp:" or a bare domain), optionally followed by attributes such as "@cn"; and
lists/ip_<country>.txt with one CIDR per line. "#" starts a comment.
"""
import hashlib
import ipaddress
import json
import pathlib
import sys

DOMAIN_TYPES = {"keyword": 0, "regexp": 1, "domain": 2, "full": 3}


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def rules(path):
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            yield line


def encode_domain(rule):
    parts = rule.split()
    value, attrs = parts[0], [p[1:] for p in parts[1:] if p.startswith("@")]
    kind, sep, rest = value.partition(":")
    if sep and kind in DOMAIN_TYPES:
        dtype, value = DOMAIN_TYPES[kind], rest
    else:
        dtype = DOMAIN_TYPES["domain"]
    if not value:
        raise ValueError(f"empty rule: {rule!r}")
    msg = field_varint(1, dtype) + field_bytes(2, value.encode())
    for attr in attrs:
        msg += field_bytes(3, field_bytes(1, attr.encode()) + field_varint(2, 1))
    return msg, attrs


def encode_cidr(text):
    net = ipaddress.ip_network(text, strict=False)
    return field_bytes(1, net.network_address.packed) + field_varint(2, net.prefixlen)


def main(src_dir, out_dir):
    src, out = pathlib.Path(src_dir), pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    site_list, categories, site_rules = b"", [], 0
    for path in sorted(src.glob("site_*.txt")):
        name = path.stem[len("site_"):]
        entry, attr_names = field_bytes(1, name.upper().encode()), set()
        for rule in rules(path):
            msg, attrs = encode_domain(rule)
            entry += field_bytes(2, msg)
            attr_names.update(attrs)
            site_rules += 1
        site_list += field_bytes(1, entry)
        categories.append(name)
        categories.extend(f"{name}@{a}" for a in sorted(attr_names))
    ip_list, countries, cidrs = b"", [], 0
    for path in sorted(src.glob("ip_*.txt")):
        name = path.stem[len("ip_"):]
        entry = field_bytes(1, name.upper().encode())
        for rule in rules(path):
            entry += field_bytes(2, encode_cidr(rule))
            cidrs += 1
        ip_list += field_bytes(1, entry)
        countries.append(name)
    for name, data in (("geosite.dat", site_list), ("rs.bin", site_list), ("geoip.dat", ip_list), ("rd.bin", ip_list)):
        (out / name).write_bytes(data)
    manifest = {
        "site": {"file": "geosite.dat", "snapshot": "rs.bin", "categories": categories, "rules": site_rules,
                 "sha256": hashlib.sha256(site_list).hexdigest(), "size_bytes": len(site_list)},
        "ip": {"file": "geoip.dat", "snapshot": "rd.bin", "countries": countries, "cidrs": cidrs,
               "sha256": hashlib.sha256(ip_list).hexdigest(), "size_bytes": len(ip_list)},
    }
    (out / "geodata.json").write_text(json.dumps(manifest, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_geodata.py <lists dir> <output dir>")
    main(sys.argv[1], sys.argv[2])
