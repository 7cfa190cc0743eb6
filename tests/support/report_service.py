"""A report service for tests: the two endpoints of the real one, on
loopback, with Basic authentication, storing uploaded archives, and told by
the test what to answer.

    with ReportService(key, secret) as service:
        service.script("create", [500, 500])            # two failures, then normal
        service.script("report", ["object"])            # one malformed answer
        service.script("create", ["endless"])           # an answer that never ends
        service.delay("report", 2.0)                    # answers after 2 s
        ... run the client against service.url ...
        service.archives[job_id]                        # the stored archive bytes
"""

import base64
import collections
import http.server
import json
import ssl
import threading
import time
import uuid


class ReportService:
    def __init__(self, key, secret, download_key="dl-key-1", tls=None):
        self.key = key
        self.secret = secret
        self.download_key = download_key  # None: registrations carry no download key
        self.tls = tls                    # (certificate file, private key file)
        self.archives = {}
        self.requests = []                # (path, headers, body length, time)
        self._scripts = collections.defaultdict(collections.deque)
        self._delays = {}
        self._lock = threading.Lock()

    def script(self, endpoint, answers):
        """Answers for the next requests to "create" or "report": a status
        code, "object" (a JSON object body), "garbage" (not JSON) or
        "endless" (a body that goes on until the client hangs up, 1 GiB at
        most)."""
        with self._lock:
            self._scripts[endpoint].extend(answers)

    def delay(self, endpoint, seconds):
        self._delays[endpoint] = seconds

    def requests_to(self, endpoint):
        return [r for r in self.requests if r[0].endswith(endpoint)]

    def __enter__(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                service.requests.append((self.path, dict(self.headers), len(body), time.monotonic()))
                if self.path == "/v1/jobs/create":
                    endpoint = "create"
                elif self.path.startswith("/v1/jobs/") and self.path.endswith("/report"):
                    endpoint = "report"
                else:
                    return self.answer(404, {"error": "not found"})
                if endpoint in service._delays:
                    time.sleep(service._delays[endpoint])
                if not self.authorised():
                    return self.answer(401, {"error": "unauthorised"})
                with service._lock:
                    scripted = service._scripts[endpoint].popleft() if service._scripts[endpoint] else None
                if isinstance(scripted, int):
                    return self.answer(scripted, {"error": "scripted"})
                if scripted == "object":
                    return self.answer(200, {"unexpected": "object"})
                if scripted == "garbage":
                    return self.answer(200, raw=b"<html>not json</html>")
                if scripted == "endless":
                    return self.answer_endlessly()
                if endpoint == "create":
                    answer = {"id": str(uuid.uuid4()).upper()}
                    if service.download_key is not None:
                        answer["download_key"] = service.download_key
                    return self.answer(200, answer)
                job_id = self.path.split("/")[3]
                service.archives[job_id] = body
                return self.answer(200, None)

            def authorised(self):
                expected = base64.b64encode(f"{service.key}:{service.secret}".encode()).decode()
                return self.headers.get("Authorization") == f"Basic {expected}"

            def answer_endlessly(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"[" * 65536
                try:
                    for _ in range(16384):
                        self.wfile.write(chunk)
                except OSError:
                    pass

            def answer(self, status, payload=None, raw=None):
                data = raw if raw is not None else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        scheme = "http"
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        host = "localhost" if self.tls else "127.0.0.1"
        self.url = f"{scheme}://{host}:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
