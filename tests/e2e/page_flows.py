"""End to end: the page's own flows in the real application against the development web application.

- sign_in: the sign-in button opens the authorize page in a stand-in browser (the xdg-open on the
  application's PATH), which follows the page's link and hands the callback URL to the application
  as a second start; then the consent, and the session surviving a restart from the secret store.
- timers: a timer started from the tray's D-Bus menu shows in the Timers pane and in the tray's
  count; the tray's "Stop timer" pauses it and opens the stop sheet, whose save stores a time entry.

Usage: page_flows.py --app LAUNCHER SCENARIO
"""
import argparse
import glob
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb, DevWebError, write_fake_browser  # noqa: E402
from harness import app_running, scenarios_in, sign_in_stored  # noqa: E402
from tray_scenarios import click as click_tray, menu_ids, tooltip  # noqa: E402
from webdriver import INVOKE, Driver, Session, WebDriverError, use_own_folders, wait_for  # noqa: E402

# Sets a list's value as a user's choice does, with the change event the page listens for.
CHOOSE = """
const [selector, value] = arguments;
const list = document.querySelector(selector);
list.value = value;
list.dispatchEvent(new Event('change', {bubbles: true}));
"""


def text(session, selector):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                           selector)


def element(session, selector):
    found = wait_for(lambda: session.execute("return document.querySelector(arguments[0]) !== null", selector),
                     timeout=60, what=selector)
    assert found
    reference = session.call("POST", "/element", {"using": "css selector", "value": selector})
    return list(reference.values())[0]


def on_element(session, selector, action, body, attempts=20):
    """Runs a WebDriver element action on `selector`. The page redraws by replacing its markup, so
    the element found may be gone before the action reaches it: WebDriver then refuses the action
    as stale (nothing was done) and it is tried again on the new element."""
    for attempt in range(attempts):
        try:
            return session.call("POST", f"/element/{element(session, selector)}/{action}", body)
        except WebDriverError as error:
            if "stale element reference" not in str(error) or attempt == attempts - 1:
                raise
            time.sleep(0.1)


def press(session, selector):
    on_element(session, selector, "click", {})


def type_into(session, selector, typed):
    on_element(session, selector, "value", {"text": typed})


def wait_text(session, selector, expected, timeout=60):
    wait_for(lambda: text(session, selector) == expected, timeout=timeout,
             what=f"{selector} to read {expected!r} (reads {text(session, selector)!r})")


def start_devweb():
    # The built page's origin is http://localhost:3000; another run may hold the port a while.
    deadline = time.monotonic() + 120
    while True:
        try:
            return DevWeb(port=3000)
        except DevWebError:
            if time.monotonic() > deadline:
                raise
            time.sleep(2)


class App:
    """The application under WebKitWebDriver; start() again after stop() is a restart."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.driver = Driver()
        self.session = None

    def start(self):
        self.session = Session(self.driver, self.launcher)
        self.session.set_script_timeout(120000)
        wait_for(lambda: self.session.execute("return document.readyState") == "complete", what="page load")
        # Nothing of the page shows before the start-up's first render.
        wait_for(lambda: text(self.session, "#app") not in (None, ""), what="the first render")
        return self.session

    def stop(self):
        if self.session is not None:
            self.session.quit()
            self.session = None
        wait_for(lambda: not app_running(), timeout=60, what="the application's end")

    def close(self):
        try:
            self.stop()
        finally:
            self.driver.close()


def session_files():
    data_home = os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share"))
    return glob.glob(os.path.join(data_home, "**", "companion-session.json"), recursive=True)


def scenario_sign_in(app, web, browser_log):
    # A test before this one may have left a session in the shared keyring: clear it and start again,
    # so the page starts signed out and no late sign-out of that session meets this one.
    session = app.start()
    assert session.execute_async(INVOKE, "plugin:mirvo-capture|clear_session", {}) == {"ok": None}
    app.stop()
    session = app.start()
    wait_text(session, '[data-action="signin"]', "Sign in with Velomar")
    press(session, '[data-action="signin"]')
    # Signed in, the page asks for consent first.
    wait_text(session, ".consent h1", "Before Mirvo can listen", timeout=120)
    with open(browser_log) as f:
        opened = [line.strip() for line in f if line.strip()]
    assert len(opened) == 1 and re.fullmatch(
        r"http://localhost:3000/app/mirvo/companion/authorize\?callback=velomar-mirvo%3A%2F%2Fauth%2Fcallback"
        r"&state=[0-9a-f]{32}", opened[0]), "unexpected authorize URL"
    press(session, '[data-action="consent"]')
    wait_text(session, ".sidebar-name", "Dev User")
    assert text(session, ".sidebar-org") == "Velomar Dev"
    token = web.default_user()["token"]
    calls = {(r["method"], r["path"], r["status"]) for r in web.requests()}
    for path in ("/api/mirvos", "/api/mirvos/context", "/api/timers"):
        assert ("GET", path, 200) in calls, (path, calls)
    files = session_files()
    assert len(files) == 1, files
    assert oct(os.stat(files[0]).st_mode & 0o777) == "0o600"

    # A restart finds the session in the secret store, without its file copy.
    app.stop()
    os.remove(files[0])
    web.clear_requests()
    session = app.start()
    wait_text(session, ".sidebar-name", "Dev User")
    assert session_files() == files, "the file copy is written again from the secret store"
    answer = session.execute_async(INVOKE, "plugin:mirvo-capture|load_session", {})
    assert answer["ok"]["token"] == token, "the stored session is not the signed-in one"
    assert ("GET", "/api/timers", 200) in {(r["method"], r["path"], r["status"]) for r in web.requests()}


def scenario_timers(app, web, browser_log):
    user = web.default_user()
    session = app.start()
    sign_in_stored(session, user, locale="en")
    wait_for(lambda: tooltip() == "Velomar", timeout=30, what="the tray without timers")

    click_tray("Start timer")
    wait_for(lambda: tooltip() == "1 timer", timeout=60, what="the tray's count")
    assert "Pause" in menu_ids()
    timers = web.timers(user["id"])["timers"]
    assert len(timers) == 1 and timers[0]["runningSince"] is not None, timers
    timer_id = timers[0]["id"]

    press(session, '[data-nav="timers"]')
    wait_text(session, ".timer-row .timer-title", "Untitled timer")
    assert session.execute("return document.querySelectorAll('.timer-row').length") == 1
    assert text(session, f'[data-timer-elapsed="{timer_id}"]').startswith("00:00:")

    # "Stop timer" pauses the timer and opens the sheet.
    click_tray("Stop timer")
    element(session, "form[data-timer-stop-sheet]")
    wait_for(lambda: web.timers(user["id"])["timers"][0]["runningSince"] is None, timeout=30, what="the pause")
    wait_for(lambda: tooltip() == "Velomar", timeout=30, what="the tray after the pause")
    acme = next(client for client in web.timers(user["id"])["clients"] if client["name"] == "Acme")
    session.execute(CHOOSE, "[data-stop-client]", str(acme["id"]))
    wait_for(lambda: session.execute("return !document.querySelector('[data-stop-subclient]').disabled"),
             what="the sub-client list")
    type_into(session, "[data-stop-description]", "Weekly call")
    press(session, '.sheet-actions button[type="submit"]')
    wait_text(session, "#toast", "Time entry saved.")

    state = web.timers(user["id"])
    assert state["timers"] == [], state["timers"]
    assert len(state["timeEntries"]) == 1, state["timeEntries"]
    entry = state["timeEntries"][0]
    assert (entry["timerId"], entry["description"], entry["clientId"]) == (timer_id, "Weekly call", acme["id"]), entry
    assert entry["body"] == {"clientId": acme["id"], "subClientId": None, "projectId": None,
                             "description": "Weekly call"}, entry["body"]
    wait_text(session, ".timers-pane .muted", "No timers yet.")
    assert session.execute("return document.querySelector('form[data-timer-stop-sheet]')") is None


SCENARIOS = scenarios_in(globals())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        write_fake_browser(temp, options.app)
        os.environ["PATH"] = temp + os.pathsep + os.environ.get("PATH", "")
        with start_devweb() as web:
            app = App(options.app)
            try:
                SCENARIOS[options.scenario](app, web, os.path.join(temp, "xdg-open.log"))
            finally:
                app.close()
    print(f"e2e page {options.scenario}: passed")


if __name__ == "__main__":
    main()
