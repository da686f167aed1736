"""The base of the small fake document services the window tests run on 127.0.0.1."""
import http.server
import json
import threading


class JsonService(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, status=200):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class SignedIn(JsonService):
    """A document service at which the device key is signed in to EMAIL's account, with nothing in
    it: every list is empty and every change is taken."""
    EMAIL = "ada@example.com"

    def do_GET(self):
        if self.path.startswith("/api/v1/account"):
            return self.reply({"isAnonymous": False, "email": self.EMAIL})
        self.reply([])

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.reply({})


def serve(handler):
    """A service of `handler` on a free loopback port, answering on a thread of its own."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
