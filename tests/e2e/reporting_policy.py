"""End to end: a build with error reporting on lets the page's reports out.

The build's address carries the project key as its user part; the page's policy must admit the
ingest origin without it. The scenario serves the ingest on loopback and sends, from the page of
that build, the request the page's reporting client sends (an envelope POSTed to the project's
envelope path with the key in the query), and it must arrive; no policy violation may be raised.

Usage: reporting_policy.py --app LAUNCHER --address ADDRESS
"""
import argparse
import http.server
import os
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import app_session, use_own_folders, wait_for  # noqa: E402

SEND = """
const [url, body, done] = arguments;
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective));
fetch(url, {method: "POST", body, keepalive: true}).then(
  (answer) => done({status: answer.status, violations}),
  (error) => done({error: String(error), violations}));
"""


class Ingest(http.server.ThreadingHTTPServer):
    def __init__(self, port):
        self.received = []
        super().__init__(("127.0.0.1", port), IngestHandler)


class IngestHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        self.server.received.append((self.path, self.rfile.read(length)))
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--address", required=True)
    options = parser.parse_args()
    address = urllib.parse.urlsplit(options.address)
    key, project = address.username, address.path.strip("/")
    envelope_path = f"/api/{project}/envelope/"
    url = f"{address.scheme}://{address.hostname}:{address.port}{envelope_path}?sentry_key={key}&sentry_version=7"
    envelope = '{"event_id":"0123456789abcdef0123456789abcdef"}\n{"type":"event"}\n{"message":"e2e"}\n'

    ingest = Ingest(address.port)
    threading.Thread(target=ingest.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
            use_own_folders(temp)
            with app_session(options.app) as session:
                answer = session.execute_async(SEND, url, envelope)
                assert answer.get("status") == 200 and answer["violations"] == [], answer
                wait_for(lambda: ingest.received, timeout=10, what="the report at the ingest")
                path, body = ingest.received[0]
                assert urllib.parse.urlsplit(path).path == envelope_path, path
                assert body.decode() == envelope
    finally:
        ingest.shutdown()
    print("e2e reporting policy: passed")


if __name__ == "__main__":
    main()
