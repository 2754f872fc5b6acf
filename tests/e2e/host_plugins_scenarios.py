"""End to end through the page: the HTTP client, the URL opener and the dialogs of the real
application, driven over WebDriver under the test display.

    host_plugins_e2e.py <application binary> <web application origin>
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
WEB_APP_ORIGIN = sys.argv[2] if len(sys.argv) > 2 else "http://localhost:3000"


class TestServer(http.server.ThreadingHTTPServer):
    """Records every connection and request; answers by path."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.connections = 0
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()

    def handle_error(self, request, client_address):
        pass  # a client that went away (a cancelled request) is expected here

    def get_request(self):
        connection = super().get_request()
        with self.lock:
            self.connections += 1
        return connection


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with self.server.lock:
            self.server.requests.append((self.command, self.path, dict(self.headers.items()), body))
        if self.path == "/hello":
            status, reason, headers, out = 200, "OK", [("X-Velomar", "yes")], b"hello"
        elif self.path == "/echo":
            status, reason, headers, out = 201, "Created", [], self.command.encode() + b" " + body
        elif self.path == "/fail":
            status, reason, headers, out = 500, "Internal Server Error", [], b'{"error":"boom"}'
        elif self.path == "/hang":
            self.server.release.wait(60)  # until the test ends; the client gives up first
            status, reason, headers, out = 200, "OK", [], b"late"
        elif self.path == "/to-loopback-ip":
            port = self.server.server_address[1]
            status, reason, headers, out = 302, "Found", [("Location", f"http://127.0.0.1:{port}/hello")], b""
        else:
            status, reason, headers, out = 404, "Not Found", [], b""
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Calls the bridge and hands back {ok, value} or {ok: false, error}.
CALL = """
const done = arguments[arguments.length - 1];
window.__VELOMAR_HOST__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));
"""

# fetch, fetch_send and fetch_read_body in a row, as the page's adapter does.
FETCH = """
const done = arguments[arguments.length - 1];
const host = window.__VELOMAR_HOST__;
(async () => {
  const rid = await host.invoke("plugin:http|fetch", { clientConfig: arguments[0] });
  const answer = await host.invoke("plugin:http|fetch_send", { rid });
  const body = await host.invoke("plugin:http|fetch_read_body", { rid: answer.rid });
  return { answer, body: String.fromCharCode(...body) };
})().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));
"""

# Starts a request, then stops it with the command given while the answer is awaited.
CANCEL = """
const done = arguments[arguments.length - 1];
const host = window.__VELOMAR_HOST__;
(async () => {
  const rid = await host.invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: arguments[0], headers: [], data: null } });
  const answer = host.invoke("plugin:http|fetch_send", { rid });
  await new Promise((resolve) => setTimeout(resolve, 500));
  await host.invoke(arguments[1], { rid });
  return await answer;
})().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));
"""

# Starts a dialog and keeps its answer in the page for the test to poll.
ASK = """
window.__dialogAnswer = null;
window.__VELOMAR_HOST__.invoke(arguments[0], arguments[1]).then(
  (value) => { window.__dialogAnswer = JSON.stringify(value); },
  (error) => { window.__dialogAnswer = "error: " + error; });
"""


class HostPluginsThroughThePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer()
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.port = cls.server.server_address[1]
        cls.folder = tempfile.mkdtemp(prefix="velomar-e2e-plugins-")
        cls.opened = os.path.join(cls.folder, "opened")
        fake = os.path.join(cls.folder, "bin")
        os.mkdir(fake)
        with open(os.path.join(fake, "xdg-open"), "w") as script:
            script.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{cls.opened}'\n")
        os.chmod(os.path.join(fake, "xdg-open"), 0o755)
        # The application inherits the driver's environment: the fake opener comes first on PATH.
        os.environ["PATH"] = fake + os.pathsep + os.environ.get("PATH", "")
        cls.driver = webdriver.Driver()
        cls.session = webdriver.Session(cls.driver, APP)
        cls.session.set_script_timeout(60000)
        webdriver.wait_for(
            lambda: cls.session.execute("return !!window.__VELOMAR_HOST__;"), what="the host bridge")

    @classmethod
    def tearDownClass(cls):
        cls.session.quit()
        cls.driver.close()
        cls.server.release.set()
        cls.server.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def call(self, key, args):
        return self.session.execute_async(CALL, key, args)

    def fetch(self, url, method="GET", headers=(), data=None):
        config = {"method": method, "url": url, "headers": [list(h) for h in headers], "data": data}
        return self.session.execute_async(FETCH, config)

    def url(self, path):
        return f"http://localhost:{self.port}{path}"

    def test_a_request_to_loopback_answers_status_headers_and_body(self):
        result = self.fetch(self.url("/hello"), headers=[("X-Request", "1")])
        self.assertTrue(result["ok"], result)
        answer = result["value"]["answer"]
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["statusText"], "OK")
        self.assertEqual(answer["url"], self.url("/hello"))
        self.assertIn(["X-Velomar", "yes"], answer["headers"])
        self.assertEqual(result["value"]["body"], "hello")
        with self.server.lock:
            method, path, headers, _ = self.server.requests[-1]
        self.assertEqual((method, path, headers.get("X-Request")), ("GET", "/hello", "1"))

        posted = self.fetch(self.url("/echo"), "POST", [("Content-Type", "application/json")],
                            list(b'{"a":1}'))
        self.assertTrue(posted["ok"], posted)
        self.assertEqual(posted["value"]["answer"]["status"], 201)
        self.assertEqual(posted["value"]["body"], 'POST {"a":1}')

    def test_an_error_status_is_an_answer(self):
        result = self.fetch(self.url("/fail"))
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"]["answer"]["status"], 500)
        self.assertEqual(result["value"]["body"], '{"error":"boom"}')

    def test_a_refused_connection_rejects(self):
        result = self.fetch(f"http://localhost:{closed_port()}/")
        self.assertFalse(result["ok"])
        self.assertIn("error sending request", result["error"])

    def test_the_scope_refuses_before_any_connection(self):
        p = self.port
        refused = [
            f"http://127.0.0.1:{p}/hello",
            f"http://localhost:{p}@127.0.0.1:{p}/hello",
            "http://localhost:1@evil.example/",
            "http://localhost.evil.example/",
            f"http://localhost%2eevil.example:{p}/",
            "https://evil.example/",
            f"ftp://localhost:{p}/",
        ]
        if WEB_APP_ORIGIN.startswith("https://"):
            refused.append("http://" + WEB_APP_ORIGIN[len("https://"):] + "/api/mirvos")
        with self.server.lock:
            before = self.server.connections
        for url in refused:
            result = self.fetch(url)
            self.assertFalse(result["ok"], url)
            self.assertIn("not allowed", result["error"], url)
        redirected = self.fetch(self.url("/to-loopback-ip"))
        self.assertFalse(redirected["ok"])
        self.assertIn("not allowed", redirected["error"])
        with self.server.lock:
            self.assertEqual(self.server.connections, before + 1)  # the redirect's first hop only

    def test_a_cancelled_or_closed_request_rejects(self):
        for command in ["plugin:http|fetch_cancel", "plugin:resources|close"]:
            result = self.session.execute_async(CANCEL, self.url("/hang"), command)
            self.assertFalse(result["ok"], command)
            self.assertIn("request cancelled", result["error"], command)

    def test_the_opener_opens_web_urls_only(self):
        for url in ["file:///etc/passwd", "javascript:alert(1)", "velomar-mirvo://x"]:
            result = self.call("plugin:opener|open_url", {"url": url})
            self.assertFalse(result["ok"], url)
        target = "https://app.velomar.test/mirvos/abc?x=1"
        result = self.call("plugin:opener|open_url", {"url": target})
        self.assertTrue(result["ok"], result)

        def opened():
            try:
                with open(self.opened) as log:
                    return log.read().splitlines()
            except FileNotFoundError:
                return None

        self.assertEqual(webdriver.wait_for(opened, what="the fake opener"), [target])

    def test_commands_outside_the_access_list_are_refused(self):
        for key, args in [("plugin:opener|open_path", {"path": "/etc/passwd"}),
                          ("plugin:deep-link|register", {"protocol": "velomar-mirvo"})]:
            result = self.call(key, args)
            self.assertFalse(result["ok"], key)
            self.assertIn("by the access list", result["error"], key)

    def answer_dialog(self, args, keys, command="plugin:dialog|message", title=None):
        self.session.execute(ASK, command, args)
        title = title or args["title"]
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"],
                               capture_output=True, text=True, timeout=60, check=True)
        window = found.stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        subprocess.run(["xdotool", "key", keys], check=True, timeout=30)
        answer = webdriver.wait_for(lambda: self.session.execute("return window.__dialogAnswer;"),
                                    what="the dialog's answer")
        return answer if answer.startswith("error: ") else json.loads(answer)

    def test_a_question_is_answered_yes_or_no(self):
        ask = {"message": "Delete this mirvo?", "title": "Velomar question", "kind": "warning",
               "buttons": "YesNo"}
        self.assertEqual(self.answer_dialog(ask, "alt+y"), "Yes")
        self.assertEqual(self.answer_dialog(ask, "alt+n"), "No")
        self.assertEqual(self.answer_dialog(dict(ask, kind="info"), "Escape"), "No")
        info = {"message": "Done", "title": "Velomar message", "kind": "info", "buttons": "Ok"}
        self.assertEqual(self.answer_dialog(info, "Return"), "Ok")

    def test_file_choosers_answer_the_chosen_path_or_null(self):
        target = os.path.join(self.folder, "velomar-export.m4a")
        saved = self.answer_dialog({"options": {"title": "Velomar save", "defaultPath": target}},
                                   "Return", "plugin:dialog|save", "Velomar save")
        self.assertEqual(saved, target)
        cancelled = self.answer_dialog({"options": {"title": "Velomar open", "multiple": True}},
                                       "Escape", "plugin:dialog|open", "Velomar open")
        self.assertIsNone(cancelled)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
