#!/usr/bin/env python3
"""Local stand-in for the launcher's web service, for tests and the demo.

HTTPS (or plain HTTP with --http) on a loopback port, port 0 picks a free one. Once it
listens it writes the port to --port-file (atomically) and prints "PORT <n>".

Answers:
  GET  /api/v4/machine/collectionInfo   {"code":200,"msg":"ok","data":<encoded catalogue>}
  POST /api/v3/machine/pcFirmwareInfo   {"code":200,"msg":"ok","data":<encoded firmware>}
  POST /api/v1/machine/saveCollectionDownloadLog   {"code":200,"msg":"ok"}
  GET  /files/<path>                    a file of --root, streamed with its length
  GET  /status/<code>                   that status with a short body
  GET  /redirect?to=<location>&code=302 a redirect to the location as given (relative or absolute)
  GET  /redirect-loop/<n>               302 to the relative "<n+1>", without end
Query options of /files/: delayMs (before the headers), rateKBps (paced body), noLength=1
(no Content-Length, the connection closes at the end), stallAfter=<bytes> with stallMs
(stop sending for that long, then close).

The catalogue (--catalogue) and firmware (--firmware) files hold the decoded data as JSON and
are read again at every request, so a test changes the answer by rewriting the file. A firmware
offer (the object, or the first element of an array) whose "version" equals the posted
"firmwareVersion" is answered as an empty object: the device runs it already. The
routes file (--routes), also read at every request, overrides any path (query ignored):
  {"/some/path": {"status": 200, "data": <JSON, encoded>, "dataText": "<data string as is>",
                  "json": <whole reply>, "body": "<raw text>", "file": "<path under root>",
                  "location": "<Location header>", "delayMs": 0, "headers": {...}}}
Encoding of "data": the compact JSON text as UTF-8, every byte XOR --mask, then Base64.
Every "${BASE}" in a catalogue, firmware or routes text is replaced by the service's own base
address ("https://127.0.0.1:<port>/"), so the files can name URLs of this service.

Packages (--standin PROGRAM): GET /files/apps/<name>.zip, when no such file is under --root and
<name> is a catalogue model's "macName" without its slashes, answers a ZIP built from PROGRAM:
the executable entry "<name>.exe" (unix mode 0755) and "<name>.model" holding the "macName".
The ZIP's bytes depend only on PROGRAM and the name; a catalogue entry whose "fileMd5" is
"${PACKAGE_MD5}" is answered with the MD5 of that model's package.

Every request is logged to --log as one JSON object per line: time, method, path (with its
query), headers, body (text), the status answered and the TLS version ("" for plain HTTP).
"""

import argparse
import base64
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import ssl
import sys
import threading
import tempfile
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 256 * 1024


def encode_data(value, mask):
    raw = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return base64.b64encode(bytes(b ^ mask for b in raw)).decode("ascii")


def remove_slashes(name):
    return name.replace("/", "")


class Packages:
    """Application packages built from the stand-in program, kept on disk while it is unchanged."""

    def __init__(self, program):
        self.program = program
        self.folder = tempfile.mkdtemp(prefix="kelvo-pkg-")
        self.lock = threading.Lock()
        self.built = {}

    def path(self, model):
        """(package file, MD5 hex) of a model, built on first use; None without the program."""
        try:
            st = os.stat(self.program)
        except OSError:
            return None
        key = (model, st.st_mtime_ns, st.st_size)
        with self.lock:
            if key not in self.built:
                base = remove_slashes(model)
                with open(self.program, "rb") as f:
                    program = f.read()
                buf = io.BytesIO()
                with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                    for name, data, mode in ((base + ".exe", program, 0o755),
                                             (base + ".model", model.encode("utf-8"), 0o644)):
                        # Fixed time stamps: the same program gives the same bytes.
                        info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                        info.create_system = 3
                        info.external_attr = (0o100000 | mode) << 16
                        info.compress_type = zipfile.ZIP_DEFLATED
                        z.writestr(info, data)
                data = buf.getvalue()
                path = os.path.join(self.folder, "%d.zip" % len(self.built))
                with open(path, "wb") as f:
                    f.write(data)
                self.built[key] = (path, hashlib.md5(data).hexdigest())
            return self.built[key]

    @staticmethod
    def model_for(file_name, catalogue):
        for entry in catalogue.get("macList", []) if isinstance(catalogue, dict) else []:
            name = entry.get("macName") if isinstance(entry, dict) else None
            if isinstance(name, str) and remove_slashes(name) + ".zip" == file_name:
                return name
        return None

    def fill_md5(self, catalogue):
        for entry in catalogue.get("macList", []) if isinstance(catalogue, dict) else []:
            if isinstance(entry, dict) and entry.get("fileMd5") == "${PACKAGE_MD5}":
                name = entry.get("macName")
                built = self.path(name) if isinstance(name, str) else None
                entry["fileMd5"] = built[1] if built else ""
        return catalogue


def read_json(path, default, base=""):
    if not path:
        return default
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.loads(f.read().replace("${BASE}", base))
    except (OSError, ValueError):
        return default


class Service(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, options):
        self.options = options
        self.log_lock = threading.Lock()
        self.base_url = ""
        self.packages = Packages(options.standin) if options.standin else None
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # Refused handshakes and dropped connections are part of the tests.
        pass

    def log_request_entry(self, entry):
        if not self.options.log:
            return
        line = json.dumps(entry, ensure_ascii=False, separators=(",", ":"))
        with self.log_lock:
            with open(self.options.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvoLocalService/1"

    def log_message(self, fmt, *args):  # the JSON log replaces the console lines
        pass

    def setup(self):
        # The handshake runs here, on the connection's own thread, so a client that never
        # finishes it holds up nobody else.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    # -- plumbing --------------------------------------------------------------------------
    def _begin(self):
        self.body = b""
        length = self.headers.get("Content-Length")
        if length:
            try:
                self.body = self.rfile.read(int(length))
            except (ValueError, OSError):
                self.body = b""
        self.parsed = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(self.parsed.query, keep_blank_values=True))
        self.answered = 0

    def _log(self):
        self.server.log_request_entry({
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": self.body.decode("utf-8", "replace"),
            "status": self.answered,
            "tls": self.request.version() if isinstance(self.request, ssl.SSLSocket) else "",
        })

    def _send(self, status, body=b"", content_type="application/json", headers=None, length=True):
        self.answered = status
        self._log()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, value, status=200):
        self._send(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def _reply_with_data(self, value):
        self._send_json({"code": 200, "msg": "ok", "data": encode_data(value, self.server.options.mask)})

    def _root_path(self, relative):
        root = os.path.realpath(self.server.options.root or ".")
        path = os.path.realpath(os.path.join(root, relative))
        if path != root and not path.startswith(root + os.sep):
            return None
        return path

    # -- answers ---------------------------------------------------------------------------
    def _route(self, answer):
        delay = int(answer.get("delayMs", 0))
        if delay:
            time.sleep(delay / 1000.0)
        status = int(answer.get("status", 200))
        headers = dict(answer.get("headers", {}))
        if "location" in answer:
            headers["Location"] = answer["location"]
        if "file" in answer:
            return self._serve_file(answer["file"], {})
        if "data" in answer:
            body = json.dumps({"code": 200, "msg": "ok",
                               "data": encode_data(answer["data"], self.server.options.mask)},
                              ensure_ascii=False).encode("utf-8")
        elif "dataText" in answer:
            body = json.dumps({"code": 200, "msg": "ok", "data": answer["dataText"]},
                              ensure_ascii=False).encode("utf-8")
        elif "json" in answer:
            body = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
        else:
            body = str(answer.get("body", "")).encode("utf-8")
        self._send(status, body, answer.get("contentType", "application/json"), headers)

    def _serve_file(self, relative, options):
        relative = urllib.parse.unquote(relative)
        path = self._root_path(relative)
        packages = self.server.packages
        if packages and path is not None and not os.path.isfile(path) and relative.startswith("apps/"):
            catalogue = read_json(self.server.options.catalogue, {}, self.server.base_url)
            model = packages.model_for(relative[len("apps/"):], catalogue)
            built = packages.path(model) if model else None
            if built:
                path = built[0]
        if path is None or not os.path.isfile(path):
            return self._send(404, b'{"code":404,"msg":"not found"}')
        delay = int(options.get("delayMs", 0) or 0)
        if delay:
            time.sleep(delay / 1000.0)
        size = os.path.getsize(path)
        no_length = options.get("noLength") == "1"
        rate = float(options.get("rateKBps", 0) or 0)
        stall_after = int(options.get("stallAfter", -1) or -1)
        stall_ms = int(options.get("stallMs", 0) or 0)
        self.answered = 200
        self._log()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if no_length or stall_after >= 0:
            self.send_header("Connection", "close")
            self.close_connection = True
        if not no_length:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        started = time.monotonic()
        try:
            with open(path, "rb") as f:
                while True:
                    want = CHUNK
                    if stall_after >= 0:
                        want = min(want, stall_after - sent)
                        if want <= 0:
                            self.wfile.flush()
                            time.sleep(stall_ms / 1000.0)
                            self.close_connection = True
                            return
                    if rate > 0:
                        want = min(want, 16 * 1024)
                    block = f.read(want)
                    if not block:
                        break
                    self.wfile.write(block)
                    sent += len(block)
                    if rate > 0:
                        due = started + sent / (rate * 1024.0)
                        pause = due - time.monotonic()
                        if pause > 0:
                            time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _firmware_offer(self, data):
        # Like the real service: nothing is offered to a device that already runs that version.
        form = dict(urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True))
        offer = data[0] if isinstance(data, list) and data else data
        if isinstance(offer, dict) and offer.get("version") and offer.get("version") == form.get("firmwareVersion"):
            return {}
        return data

    def _handle(self):
        self._begin()
        opts = self.server.options
        path = self.parsed.path
        base = self.server.base_url
        routes = read_json(opts.routes, {}, base)
        if isinstance(routes, dict) and path in routes:
            return self._route(routes[path])

        if path == "/api/v4/machine/collectionInfo":
            catalogue = read_json(opts.catalogue, {"macList": [], "appList": []}, base)
            if self.server.packages:
                catalogue = self.server.packages.fill_md5(catalogue)
            return self._reply_with_data(catalogue)
        if path == "/api/v3/machine/pcFirmwareInfo":
            return self._reply_with_data(self._firmware_offer(read_json(opts.firmware, {}, base)))
        if path == "/api/v1/machine/saveCollectionDownloadLog":
            return self._send_json({"code": 200, "msg": "ok"})
        if path.startswith("/files/"):
            return self._serve_file(path[len("/files/"):], self.query)
        if path.startswith("/status/"):
            try:
                code = int(path[len("/status/"):])
            except ValueError:
                code = 400
            return self._send(code, json.dumps({"code": code}).encode("utf-8"))
        if path == "/redirect":
            code = int(self.query.get("code", "302"))
            return self._send(code, b"redirect body", "text/plain",
                              {"Location": self.query.get("to", "/")})
        if path.startswith("/redirect-loop/"):
            try:
                n = int(path[len("/redirect-loop/"):])
            except ValueError:
                n = 0
            return self._send(302, b"loop", "text/plain", {"Location": str(n + 1)})
        return self._send(404, b'{"code":404,"msg":"not found"}')

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_HEAD(self):
        self._handle()


def main():
    parser = argparse.ArgumentParser(description="Local web service for tests and the demo")
    here = os.path.dirname(os.path.abspath(__file__))
    fixtures = os.path.join(here, "..", "..", "tests", "fixtures", "webservice")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--root", help="folder served under /files/")
    parser.add_argument("--catalogue", help="decoded catalogue data (JSON)")
    parser.add_argument("--firmware", help="decoded firmware data (JSON)")
    parser.add_argument("--routes", help="per-path answers (JSON)")
    parser.add_argument("--log", help="request log, one JSON object per line")
    parser.add_argument("--mask", type=lambda s: int(s, 0), default=0x5A)
    parser.add_argument("--cert", default=os.path.join(fixtures, "server.pem"))
    parser.add_argument("--key", default=os.path.join(fixtures, "server.key"))
    parser.add_argument("--http", action="store_true", help="plain HTTP instead of HTTPS")
    parser.add_argument("--standin", help="program delivered in each model's package under files/apps/")
    options = parser.parse_args()

    service = Service((options.host, options.port), options)
    if not options.http:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        service.socket = context.wrap_socket(service.socket, server_side=True,
                                             do_handshake_on_connect=False)
    port = service.server_address[1]
    service.base_url = "%s://%s:%d/" % ("http" if options.http else "https", options.host, port)
    if options.port_file:
        tmp = options.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, options.port_file)
    print("PORT %d" % port, flush=True)
    # Stopped by SIGTERM: leave through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        service.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        service.server_close()
        if service.packages:
            shutil.rmtree(service.packages.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
