"""A scripted HTTPS server on 127.0.0.1 standing in for the billing service in tests.

It answers each connection with the next response of its script and records what it was sent.
It is bounded: it serves at most one connection per scripted response and closes by itself
after its script, when told to, or `lifetime` seconds after it started, whichever comes first."""
import http.server
import ssl
import threading
import time

import trustme


class Certificates:
    """A test CA and a server certificate it signed for every loopback name."""

    def __init__(self, tmp_path, name="ca"):
        self.ca = trustme.CA()
        self.server_cert = self.ca.issue_cert("127.0.0.1", "localhost", "::1")
        self.ca_file = str(tmp_path / f"{name}.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)

    def server_context(self):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.server_cert.configure_cert(ctx)
        return ctx


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body


class ScriptedServer:
    """`script`: (status, body bytes, extra headers) per connection, in order. `on_request`, when
    given, runs on the server's thread after a request is read and before it is answered."""

    def __init__(self, certs, script, lifetime=60.0, on_request=None):
        self.script = list(script)
        self.requests = []
        self.handshake_failures = 0
        self.contacted = threading.Event()  # first request or failed handshake
        ctx = certs.server_context()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 10

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                owner.requests.append(Request(self.command, self.path, list(self.headers.items()), body))
                owner.contacted.set()
                if on_request:
                    on_request()
                status, payload, extra = owner.script[min(len(owner.requests), len(owner.script)) - 1]
                self.send_response(status)
                for k, v in extra.items():
                    self.send_header(k, v.format(port=owner.port))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST

            def log_message(self, *args):  # keep test output clean
                pass

        class Server(http.server.HTTPServer):
            def get_request(self):
                sock, addr = self.socket.accept()
                sock.settimeout(10)
                try:
                    return ctx.wrap_socket(sock, server_side=True), addr
                except OSError:
                    sock.close()
                    owner.handshake_failures += 1
                    owner.contacted.set()
                    raise

            def handle_error(self, request, client_address):
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.timeout = 0.05  # how often the loop below looks at its stop conditions
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while (len(self.requests) + self.handshake_failures < len(self.script) and not self._stop.is_set()
                   and time.monotonic() < self._deadline):
                self.httpd.handle_request()
        finally:
            self.httpd.server_close()

    def close(self):
        self._stop.set()
        self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
