"""The outside services the client's toolbox talks to, served on the panel's origins so a client
build that trusts the panel reaches them on loopback ("tools_origin" in settings.json names the
origin): GET "/" answers the caller's address as plain text; GET "/__down?bytes=N",
"/100mb.test" and "/files/100Mb.dat" answer zero bytes as a download, at most DOWNLOAD_LIMIT of
them (N when smaller). Every request lands in the request log with its headers, like any other."""
from urllib.parse import parse_qs

from .wire import Reply

DOWNLOAD_LIMIT = 4 * 1024 * 1024
DOWNLOAD_PATHS = ("/__down", "/100mb.test", "/files/100Mb.dat")
PATHS = ("/",) + DOWNLOAD_PATHS


def handle(request):
    if request.path == "/":
        return Reply(200, b"127.0.0.1", content_type="text/plain")
    size = DOWNLOAD_LIMIT
    if request.path == "/__down":
        try:
            size = min(size, max(0, int(parse_qs(request.query).get("bytes", ["0"])[0])))
        except ValueError:
            return Reply(400, b"bytes is not a number", content_type="text/plain")
    return Reply(200, bytes(size), content_type="application/octet-stream")
