"""The demo account's node: a page fetched through it arrives, and the node ends with the panel."""
import base64
import json
import os
import signal
import socket
import subprocess
import time
import unittest
from urllib.parse import urlsplit

from panel import demo_node
from tests.harness import Panel

ENGINE = os.environ.get("KQ_ENGINE_PATH", "")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _engines_below(parent):
    """The engine processes whose parent is `parent`."""
    pids = set()
    for entry in os.listdir("/proc"):
        try:
            if not entry.isdigit() or os.path.realpath("/proc/%s/exe" % entry) != os.path.realpath(ENGINE):
                continue
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rpartition(")")[2].split()[1]) == parent:
                    pids.add(int(entry))
        except OSError:
            pass
    return pids


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(ENGINE and os.access(ENGINE, os.X_OK), "needs the build's engine (KQ_ENGINE_PATH)")
class DemoNodeTest(unittest.TestCase):
    def setUp(self):
        self.panel = Panel("--demo", "--demo-node", ENGINE)
        self.addCleanup(self.panel.stop)

    def client(self, link):
        """A second engine as the app would run it: an HTTP listener in front of the share link's node."""
        node = json.loads(base64.b64decode(link[len("vmess://"):]))
        port = _free_port()
        config = {
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "http"}],
            "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": node["add"], "port": int(node["port"]),
                                                                         "users": [{"id": node["id"]}]}]}}],
        }
        process = subprocess.Popen([ENGINE, "run", "-config", "stdin:", "-format", "json"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process.stdin.write(json.dumps(config).encode())
        process.stdin.close()
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return port
            except OSError:
                time.sleep(0.05)
        self.fail("the client engine did not listen")

    def test_the_page_arrives_through_the_node_only(self):
        node = self.panel.settings["demo_node"]
        self.assertTrue(node["share_link"].startswith("vmess://"))
        host = urlsplit(node["page_url"]).hostname
        with self.assertRaises(OSError, msg="only the node's host table knows the page's host"):
            socket.getaddrinfo(host, 80)
        port = self.client(node["share_link"])
        page = subprocess.run(["curl", "-sS", "--max-time", "10", "--proxy", "http://127.0.0.1:%d" % port,
                               node["page_url"]], capture_output=True, text=True)
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertEqual(page.stdout, "Hello from the demo node.\n")

    def test_a_killed_panel_takes_its_node_along(self):
        node = _engines_below(self.panel.process.pid)
        self.assertEqual(len(node), 1)
        self.panel.process.send_signal(signal.SIGKILL)
        self.panel.process.wait()
        deadline = time.monotonic() + 2
        while any(map(_alive, node)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(any(map(_alive, node)), "the demo node outlived its panel")


@unittest.skipUnless(ENGINE and os.access(ENGINE, os.X_OK), "needs the build's engine (KQ_ENGINE_PATH)")
class DemoNodePortTest(unittest.TestCase):
    def test_a_port_taken_before_the_engine_binds_it_is_chosen_again(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        ports = [taken.getsockname()[1], _free_port()]
        original = demo_node._free_port
        demo_node._free_port = lambda: ports.pop(0)
        self.addCleanup(setattr, demo_node, "_free_port", original)
        node = demo_node.DemoNode(ENGINE)
        self.addCleanup(node.stop)
        node.start()
        self.assertEqual(ports, [])
        self.assertNotEqual(node.port, taken.getsockname()[1])
        socket.create_connection(("127.0.0.1", node.port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
