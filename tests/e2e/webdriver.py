"""A small WebDriver client (W3C protocol over HTTP, standard library only) for WebKitWebDriver.

Every request has a client time-out: a session against an application that does not allow
automation never answers.
"""
import contextlib
import http.client
import json
import os
import socket
import subprocess
import time


def use_own_folders(temp):
    """Points this process's XDG data, config and cache folders into `temp`, so the page's storage,
    the session file and the recordings of tests run before in the same test services stay out of
    the application this test starts. Remove `temp` with ignore_cleanup_errors: the web process may
    still write its cache there while the application ends."""
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.environ[name] = os.path.join(temp, name.lower())
        os.mkdir(os.environ[name])


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, timeout=120.0):
        self.port = free_port()
        self.timeout = timeout
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 60
        while True:
            try:
                self.request("GET", "/status", timeout=5)
                return
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.2)

    def request(self, method, path, body=None, timeout=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout or self.timeout)
        try:
            payload = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            data = json.loads(response.read() or b"{}")
        finally:
            connection.close()
        value = data.get("value")
        if response.status >= 400:
            raise WebDriverError(f"{method} {path}: {response.status} {value}")
        return value

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    def __init__(self, driver, binary, args=("--automation",), timeout=120.0):
        self.driver = driver
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                }
            }
        }
        value = driver.request("POST", "/session", capabilities, timeout=timeout)
        self.id = value["sessionId"]
        self.base = f"/session/{self.id}"

    def call(self, method, path, body=None, timeout=None):
        return self.driver.request(method, self.base + path, body, timeout)

    def execute(self, script, *args, timeout=None):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=None):
        """The script ends by calling arguments[arguments.length - 1] with its result."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def set_script_timeout(self, milliseconds):
        self.call("POST", "/timeouts", {"script": milliseconds})

    def url(self):
        return self.call("GET", "/url")

    def screenshot_png(self):
        import base64

        return base64.b64decode(self.call("GET", "/screenshot"))

    def quit(self):
        try:
            self.call("DELETE", "", timeout=30)
        except (OSError, WebDriverError):
            pass


def wait_for(predicate, timeout=60.0, interval=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def app_environment(extra_path=None):
    env = dict(os.environ)
    if extra_path:
        env["PATH"] = extra_path + os.pathsep + env.get("PATH", "")
    return env


# Calls a bridge function and reports {"ok": value} or {"error": text} to WebDriver.
INVOKE = """
const [key, args, done] = arguments;
window.__VELOMAR_HOST__.invoke(key, args).then(v => done({ok: v}), e => done({error: e}));
"""


@contextlib.contextmanager
def app_session(app, script_timeout_ms=60000):
    """A WebDriver session on the application started by `app`, with its page loaded; the
    session and the driver end with the block."""
    driver = Driver()
    session = None
    try:
        session = Session(driver, app)
        session.set_script_timeout(script_timeout_ms)
        wait_for(lambda: session.execute("return document.readyState") == "complete", what="page load")
        yield session
    finally:
        if session is not None:
            session.quit()
        driver.close()
