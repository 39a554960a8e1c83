#!/usr/bin/env python3
"""The local test panel: the airport's panel API on loopback, for tests and for trying the app.

    python3 tools/test_panel/test_panel.py serve --state-dir DIR [--demo [--demo-node ENGINE]]

Serves two HTTPS origins and a plain-HTTP control port on 127.0.0.1 (free ports unless given),
writes DIR/ca.pem and then DIR/settings.json (by rename) once it accepts, and exits on SIGTERM or
when its standard input closes, so a test that crashes leaves no panel behind. With --demo-node the
demo account's subscription names one node, served on loopback by the given engine program with a
page behind it (settings.json names the page), stopped with the panel."""
import argparse
import json
import os
import pathlib
import signal
import sys
import tempfile
import threading

from panel.app import App
from panel.certs import make_pki
from panel.control import Control
from panel.demo_node import DemoNode
from panel.server import Servers, tls_context
from panel import chat_image, shop
from panel.state import COLLIDED_DEVICE_IDS, DEFAULT_AIRPORT_ID, REFRESH_LABEL

DEMO_FILE = pathlib.Path(__file__).resolve().parent / "demo.json"


def _write_atomically(path, text, mode=0o644):
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix="." + path.name)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def _server_context(state_dir, pki):
    # The TLS library reads the key from a file; it lives only while the context is built.
    fd, pem_file = tempfile.mkstemp(dir=state_dir, prefix=".server-key")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(pki.cert_pem + pki.key_pem)
        return tls_context(pem_file)
    finally:
        os.unlink(pem_file)


def _ports(text, count):
    ports = [int(p) for p in text.split(",")] if text else [0] * count
    if len(ports) != count:
        raise SystemExit("expected %d ports" % count)
    return ports


def serve(args):
    state_dir = pathlib.Path(args.state_dir).resolve()
    state_dir.mkdir(parents=True, exist_ok=True)
    settings_file, ca_file = state_dir / "settings.json", state_dir / "ca.pem"
    for stale in (settings_file, ca_file):
        stale.unlink(missing_ok=True)

    demo = json.loads(DEMO_FILE.read_text(encoding="utf-8")) if args.demo else None
    node = None
    if args.demo_node:
        if not demo:
            raise SystemExit("--demo-node needs --demo")
        node = DemoNode(args.demo_node)
        node.start()
        demo["users"][0]["subscription"] = node.share_link() + "\n"
    pki = make_pki((shop.PAY_HOST,))
    app = App(demo)
    servers = Servers(app, Control(app), _server_context(state_dir, pki), _ports(args.origin_ports, 2),
                      _ports(args.control_port, 1)[0])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=_wait_for_stdin_end, args=(stop,), daemon=True).start()
    servers.start()

    _write_atomically(ca_file, pki.ca_pem)
    settings = {
        "origins": [s.origin for s in servers.origins],
        "control_url": servers.control.origin,
        "airport_id": DEFAULT_AIRPORT_ID,
        "ca_pem": pki.ca_pem,
        "ca_file": str(ca_file),
        "transport_bundle": app.documents.bundle(),
        "refresh_label": REFRESH_LABEL,
        "cs_image_upload_label": chat_image.UPLOAD_LABEL,
        "cs_image_download_label": chat_image.DOWNLOAD_LABEL,
        "collided_device_ids": COLLIDED_DEVICE_IDS,
        "pay_host": shop.PAY_HOST,
        "tools_origin": servers.origins[0].origin,
        "pid": os.getpid(),
    }
    if demo:
        settings["demo_login"] = {"email": demo["users"][0]["email"], "password": demo["users"][0]["password"]}
    if node:
        settings["demo_node"] = {"page_url": node.page_url, "share_link": node.share_link()}
    _write_atomically(settings_file, json.dumps(settings, indent=2) + "\n")

    while not stop.wait(1):
        pass
    servers.stop()
    if node:
        node.stop()
    settings_file.unlink(missing_ok=True)
    return 0


def _wait_for_stdin_end(stop):
    # The raw descriptor: a buffered reader's lock held by this thread would abort the interpreter's exit.
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    stop.set()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("serve", help="serve until SIGTERM or the end of standard input")
    run.add_argument("--state-dir", required=True, help="where ca.pem and settings.json are written")
    run.add_argument("--demo", action="store_true", help="seed the demo account of demo.json")
    run.add_argument("--demo-node", metavar="ENGINE",
                     help="with --demo: serve the demo account's one node with this engine program")
    run.add_argument("--origin-ports", help="the two HTTPS ports, comma-separated (default: free ports)")
    run.add_argument("--control-port", help="the control port (default: a free port)")
    return serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
