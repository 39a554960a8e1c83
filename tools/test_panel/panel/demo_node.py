"""The demo account's node: a vmess server on loopback run by the build's own engine, and a small
page behind it. The engine's host table alone knows the page's host, so a fetch of the page that
succeeds went through the node. Both stop with the panel."""
import base64
import ctypes
import json
import signal
import socket
import subprocess
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_HOST = "demo.kq.test"
PAGE_TEXT = "Hello from the demo node.\n"
_START_LIMIT = 10.0


class _Page(BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE_TEXT.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def _die_with_the_panel():
    # Runs in the child before the engine starts: a panel that is killed takes its node along.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _EngineEnded(RuntimeError):
    def __init__(self, output):
        super().__init__("the demo node's engine ended at start: " + output)
        self.output = output


def _wait_listening(port, process):
    deadline = time.monotonic() + _START_LIMIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise _EngineEnded(process.stdout.read().decode(errors="replace"))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the demo node's engine did not listen within %.0f s" % _START_LIMIT)


class DemoNode:
    def __init__(self, engine):
        self.engine = engine
        self.id = str(uuid.uuid4())
        self.process = None
        self.page = None

    def start(self):
        self.page = ThreadingHTTPServer(("127.0.0.1", 0), _Page)
        threading.Thread(target=self.page.serve_forever, daemon=True).start()
        # The port is free when chosen, not when the engine binds it: beside other tests another
        # process can take it in between, and the engine then ends at once. A new port is tried.
        for attempt in range(3):
            try:
                self._start_engine(_free_port())
                break
            except _EngineEnded as e:
                if attempt == 2 or "address already in use" not in e.output:
                    raise
        # The engine's output is drained so that it never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def _start_engine(self, port):
        self.port = port
        config = {
            "log": {"loglevel": "warning"},
            "dns": {"hosts": {PAGE_HOST: "127.0.0.1"}},
            "inbounds": [{"listen": "127.0.0.1", "port": self.port, "protocol": "vmess",
                          "settings": {"clients": [{"id": self.id, "alterId": 0}]}}],
            "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}],
        }
        self.process = subprocess.Popen([self.engine, "run", "-config", "stdin:", "-format", "json"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        preexec_fn=_die_with_the_panel)
        self.process.stdin.write(json.dumps(config).encode())
        self.process.stdin.close()
        _wait_listening(self.port, self.process)

    @property
    def page_url(self):
        return "http://%s:%d/" % (PAGE_HOST, self.page.server_address[1])

    def share_link(self):
        link = {"v": "2", "ps": "Demo node", "add": "127.0.0.1", "port": str(self.port), "id": self.id,
                "aid": "0", "net": "tcp", "type": "none", "tls": ""}
        return "vmess://" + base64.b64encode(json.dumps(link).encode()).decode()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.page:
            self.page.shutdown()
            self.page.server_close()
