"""The development web application (tests/devweb/server.mjs) for end-to-end tests.

    with DevWeb(port=3000) as web:          # the built application's default origin
        web.origin                           # "http://localhost:3000"
        user = web.add_user(name="Ada")      # {"id", "name", "org", "locale", "token", ...}
        web.fault("/api/timers", status=500, times=1)
        web.recordings()                     # every recording, as the API answers them
        web.chunks(public_id)                # [{"index", "byteSize", "sha256", "puts", ...}]
        web.chunk_bytes(public_id, 0)        # the bytes the application uploaded
        web.confirm(public_id)               # what the user does on the recording's page
        web.sign_in_link(authorize_url)      # the "Sign in as ..." link of the authorize page

port=0 picks a free port (for tests that do not run the built application against it).
"""
import html
import json
import os
import re
import subprocess
import time
import urllib.error
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "devweb", "server.mjs")


class DevWebError(Exception):
    pass


class DevWeb:
    def __init__(self, port=3000, token_prefix="vm_", processing_ms=2000, node="node", timeout=20.0,
                 port_wait=120.0):
        """A port in use (another test's server) is tried again for up to port_wait seconds."""
        args = [node, SERVER, "--port", str(port), "--token-prefix", token_prefix,
                "--processing-ms", str(processing_ms)]
        port_deadline = time.monotonic() + port_wait
        while True:
            self._process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self._process.stdout.readline()  # "devweb ready http://127.0.0.1:PORT", or nothing
            match = re.match(r"devweb ready http://127\.0\.0\.1:(\d+)$", line.strip())
            if match:
                break
            self._process.wait(timeout=timeout)
            error = (line + self._process.stderr.read()).strip()
            self._process.stdout.close()
            self._process.stderr.close()
            if "EADDRINUSE" not in error or time.monotonic() > port_deadline:
                raise DevWebError("devweb did not start: " + error)
            time.sleep(1)
        self.port = int(match.group(1))
        self.control = f"http://127.0.0.1:{self.port}"
        # The application's origin names localhost: its page prefix and callbacks depend on it.
        self.origin = f"http://localhost:{self.port}"
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.call("GET", "/__devweb/health")
                break
            except (OSError, DevWebError):
                if time.monotonic() > deadline:
                    self.stop()
                    raise
                time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()
        self._process.stderr.close()

    def call(self, method, path, body=None, raw=False):
        """One request; answers the parsed JSON (or bytes with raw), raises DevWebError on >= 400."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                content = answer.read()
        except urllib.error.HTTPError as error:
            raise DevWebError(f"{method} {path}: {error.code} {error.read().decode(errors='replace')}") from None
        if raw:
            return content
        return json.loads(content) if content else None

    # users and tokens
    def users(self):
        return self.call("GET", "/__devweb/users")["users"]

    def default_user(self):
        return self.users()[0]

    def add_user(self, **fields):
        """Fields: name, org, locale, access (False answers its requests 403), clients (a client tree)."""
        return self.call("POST", "/__devweb/users", fields)["user"]

    def update_user(self, user_id, **fields):
        return self.call("PATCH", f"/__devweb/users/{user_id}", fields)["user"]

    def new_token(self, user_id):
        return self.call("POST", f"/__devweb/users/{user_id}/tokens", {})["token"]

    def revoke_token(self, token):
        return self.call("POST", "/__devweb/tokens/revoke", {"token": token})["revoked"]

    def timers(self, user_id):
        """{"timers", "timeEntries", "clients", "user"} of one user."""
        return self.call("GET", f"/__devweb/users/{user_id}")

    # recordings and storage
    def recordings(self):
        return self.call("GET", "/__devweb/recordings")["recordings"]

    def recording(self, public_id):
        return self.call("GET", f"/__devweb/recordings/{public_id}")["mirvo"]

    def confirm(self, public_id):
        return self.call("POST", f"/__devweb/recordings/{public_id}/confirm", {})["mirvo"]

    def discard(self, public_id):
        return self.call("POST", f"/__devweb/recordings/{public_id}/discard", {})["mirvo"]

    def set_status(self, public_id, status):
        return self.call("POST", f"/__devweb/recordings/{public_id}/status", {"status": status})["mirvo"]

    def chunks(self, public_id):
        return self.call("GET", f"/__devweb/recordings/{public_id}/chunks")["chunks"]

    def chunk_bytes(self, public_id, index):
        return self.call("GET", f"/__devweb/recordings/{public_id}/chunks/{index}", raw=True)

    def wait_for_status(self, public_id, statuses, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                status = self.recording(public_id)["status"]
            except DevWebError:
                status = None
            if status in statuses:
                return status
            if time.monotonic() > deadline:
                raise DevWebError(f"recording status {status!r}, not one of {statuses}")
            time.sleep(0.2)

    # faults, settings, request log
    def fault(self, path, method=None, status=None, error=None, reset=False, delay_ms=0, times=None):
        """Answer requests to `path` (exact) with `status` (JSON {"error"}), reset the connection, or
        delay them first; `times` limits how many requests it hits (None: all)."""
        fault = {"path": path, "reset": reset, "delayMs": delay_ms}
        for key, value in (("method", method), ("status", status), ("error", error), ("times", times)):
            if value is not None:
                fault[key] = value
        return self.call("POST", "/__devweb/faults", fault)["fault"]

    def clear_faults(self):
        self.call("DELETE", "/__devweb/faults")

    def settings(self, **fields):
        """Fields: processingMs, settleStatus, maxChunkBytes, urlTtlSeconds."""
        return self.call("PATCH", "/__devweb/settings", fields)["settings"]

    def requests(self):
        """Requests to /api/ and /storage/ as received: method, path, contentType, body (text), status."""
        return self.call("GET", "/__devweb/requests")["requests"]

    def clear_requests(self):
        self.call("DELETE", "/__devweb/requests")

    # sign-in
    def sign_in_link(self, authorize_url, user_id=None):
        """The callback URL that the authorize page's "Sign in as ..." link of a user (default: the
        first) holds, as a browser would follow it. The URL's origin is replaced by this server's."""
        path = re.sub(r"^https?://[^/]+", "", authorize_url)
        with urllib.request.urlopen(self.control + path, timeout=30) as answer:
            page = answer.read().decode()
        links = re.findall(r'<a class="button" data-user="(\d+)" href="([^"]*)"', page)
        for found_user, href in links:
            if user_id is None or int(found_user) == user_id:
                return html.unescape(href)
        raise DevWebError("no sign-in link on the authorize page")


BROWSER = r'''#!/usr/bin/env python3
# A stand-in for xdg-open: loads the authorize page like a browser and follows its first
# "Sign in as ..." link, which hands the callback URL to the application, as a desktop would.
import html, re, subprocess, sys, urllib.request
url = sys.argv[1] if len(sys.argv) > 1 else ""
if not url.startswith(("http://", "https://")):
    sys.exit(9)
with open({log!r}, "a") as log:
    log.write(url + "\n")
with urllib.request.urlopen(url, timeout=30) as answer:
    page = answer.read().decode()
links = re.findall(r'<a class="button" data-user="(\d+)" href="([^"]*)"', page)
wanted = [href for user, href in links if {user!r} is None or user == {user!r}]
if not wanted:
    sys.exit(8)
sys.exit(subprocess.call([{app!r}, html.unescape(wanted[0])]))
'''


def write_fake_browser(folder, app, user_id=None, name="xdg-open"):
    """Writes an executable `xdg-open` into `folder` (put it first on the application's PATH) that
    signs in through the authorize page as the first user, or as `user_id`. Every URL it is given
    is appended to folder/xdg-open.log. Answers the script's path."""
    path = os.path.join(folder, name)
    log = os.path.join(folder, name + ".log")
    with open(path, "w") as f:
        f.write(BROWSER.format(log=log, app=app, user=None if user_id is None else str(user_id)))
    os.chmod(path, 0o755)
    return path
