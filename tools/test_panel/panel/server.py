"""HTTP plumbing: two HTTPS origins and the plain control port, all on 127.0.0.1. Answers are framed
by Content-Length only, carry a Date under the panel clock, and idle connections stay open for
longer than clients keep them."""
import email.utils
import socket
import ssl
import struct
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .wire import Request, json_reply

BODY_LIMIT = 2 * 1024 * 1024
# A chat image of 5 MiB and its framing.
IMAGE_BODY_LIMIT = 5 * 1024 * 1024 + 4096
IMAGE_PATH = "/api/v3/client/cs/image"
IDLE_TIMEOUT = 120  # clients reuse idle connections for 30 s and never rewrite a POST
HANDSHAKE_TIMEOUT = 10


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    server_version = "test-panel"

    def log_message(self, format, *args):  # the request log replaces the access log
        pass

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def _serve(self):
        site = self.server.site
        path, _, query = self.path.partition("?")
        request = Request(self.server.origin, self.command, path, self.headers, query)
        if site.resets_before_reading(request):
            return self._reset()
        if self.headers.get("Transfer-Encoding"):
            return self._write(request, json_reply({"message": "chunked requests are not accepted"}, 411), True)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0:
            return self._write(request, json_reply({"message": "bad Content-Length"}, 400), True)
        if length > (IMAGE_BODY_LIMIT if path == IMAGE_PATH else BODY_LIMIT):
            # Read it first: a client still sending would lose the answer to the reset of an early close.
            while length > 0:
                chunk = self.rfile.read(min(length, 65536))
                if not chunk:
                    break
                length -= len(chunk)
            return self._write(request, json_reply({"message": "request body too large"}, 413))
        request.body = self.rfile.read(length)
        try:
            reply = site.dispatch(request)
        except Exception:
            # A broken handler costs its own request only.
            traceback.print_exc(file=sys.stderr)
            reply = json_reply({"message": "internal error"}, 500)
        reply = site.finish(request, reply)
        if reply.reset:
            return self._reset()
        self._write(request, reply)

    def _write(self, request, reply, close=False):
        self.send_response_only(reply.status)
        date = self.server.site.date(request)
        if date is not None:
            self.send_header("Date", email.utils.formatdate(date, usegmt=True))
        self.send_header("x-kq-request-id", request.request_id)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)
        self.wfile.flush()

    def _reset(self):
        # An abortive close: the client sees a reset, not an orderly end.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()


class _Server(ThreadingHTTPServer):
    """`site` answers the requests: resets_before_reading(request), dispatch(request) -> Reply,
    finish(request, reply) -> Reply, and date(request) -> Unix seconds or None."""

    def __init__(self, site, port, tls_context=None):
        self.site, self._tls = site, tls_context
        super().__init__(("127.0.0.1", port), _Handler)
        scheme = "https" if tls_context else "http"
        self.origin = "%s://127.0.0.1:%d" % (scheme, self.server_address[1])

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow client holds up no one.
        if self._tls is None:
            return super().finish_request(request, client_address)
        try:
            request.settimeout(HANDSHAKE_TIMEOUT)
            connection = self._tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            request.close()
            return
        try:
            super().finish_request(connection, client_address)
        finally:
            connection.close()


def tls_context(pem_file):
    """From one PEM file holding the certificate and its key."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(["http/1.1"])
    context.load_cert_chain(pem_file)
    return context


class Servers:
    """Both origins and the control port, each served on a thread of its own."""

    def __init__(self, origin_site, control_site, context, origin_ports=(0, 0), control_port=0):
        self.origins = [_Server(origin_site, port, context) for port in origin_ports]
        self.control = _Server(control_site, control_port)
        self._threads = [threading.Thread(target=s.serve_forever, args=(0.1,), daemon=True)
                         for s in self.origins + [self.control]]

    def start(self):
        for thread in self._threads:
            thread.start()

    def stop(self):
        for server in self.origins + [self.control]:
            server.shutdown()
            server.server_close()
