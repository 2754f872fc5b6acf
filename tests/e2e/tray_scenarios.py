"""End-to-end scenarios of the tray and the application commands: the page drives the real
application through WebKitWebDriver while this script plays the status-notifier host on the
session bus.

Usage: tray_scenarios.py --app LAUNCHER --close-window HELPER SCENARIO
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUS_NAME, invoke, scenarios_in  # noqa: E402
from webdriver import WebDriverError, app_session, wait_for  # noqa: E402


# Starts recording the page events named in arguments[0] into window.__seen.
LISTEN = """
const [names, done] = arguments;
window.__seen = [];
Promise.all(names.map(n => window.__VELOMAR_HOST__.listen(n, e => window.__seen.push([n, e.payload]))))
  .then(() => done(true), e => done('listen failed: ' + e));
"""


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, *args],
                          check=True, capture_output=True, text=True, timeout=30).stdout.strip()


def item_text(name):
    out = gdbus("--object-path", "/StatusNotifierItem", "--method",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
    return out


def tooltip():
    out = item_text("ToolTip")
    return re.search(r"\[\], '([^']*)'", out).group(1)


def menu_ids():
    """Label -> dbusmenu id, from GetLayout."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={BUS_NAME}", "/MenuBar",
                          "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1", "array:string:"],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    ids, current = {}, None
    for line in out.splitlines():
        line = line.strip()
        m = re.match(r"^int32 (\d+)$", line)
        if m:
            current = int(m.group(1))
        m = re.match(r'^variant\s+string "(.*)"$', line)
        if m and current is not None and m.group(1) not in ("separator",):
            ids.setdefault(m.group(1), current)
    return ids


def click(label):
    gdbus("--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
          str(menu_ids()[label]), "clicked", "<0>", "0")


def visibility(session):
    return session.execute("return document.visibilityState")


def hide_window(session, ctx):
    subprocess.run([ctx.close_window, "Velomar"], check=True, timeout=30)
    wait_for(lambda: visibility(session) == "hidden", timeout=30, what="the hidden window")


def scenario_tray(session, ctx):
    # The page pushes its own tray state at start, before its first render.
    wait_for(lambda: session.execute("return document.querySelector('#app').textContent") != "",
             what="the page's first render")
    wait_for(lambda: tooltip() == "Velomar", timeout=30, what="the tray after start")
    assert item_text("Title") == "(<''>,)", item_text("Title")
    answer = invoke(session, "set_tray_listening",
                    {"listening": True, "timerCount": 2, "locale": "fr", "timerRunning": True})
    assert answer == {"ok": None}, answer
    assert item_text("Title") == "(<'En écoute · Minuteurs (2)'>,)", item_text("Title")
    assert tooltip() == "En écoute · Minuteurs (2)"
    assert "Arrêter le timer" in menu_ids()
    # Refused arguments leave the tray as it was.
    for bad in (-1, 2.5, "2"):
        answer = invoke(session, "set_tray_listening",
                        {"listening": False, "timerCount": bad, "locale": "en", "timerRunning": False})
        assert "error" in answer and "`timerCount`" in answer["error"], (bad, answer)
    answer = invoke(session, "set_tray_listening", {"listening": False, "timerCount": 0, "locale": "en"})
    assert "error" in answer and "`timerRunning`" in answer["error"], answer
    assert tooltip() == "En écoute · Minuteurs (2)"
    # The page's numbers are doubles: its largest exact whole number.
    assert invoke(session, "set_tray_listening",
                  {"listening": False, "timerCount": 9007199254740991, "locale": "de",
                   "timerRunning": False}) == {"ok": None}
    assert tooltip() == "Timers (9007199254740991)", tooltip()

    # Tray clicks reach the page; "Stop timer" brings the hidden window back first.
    assert session.execute_async(LISTEN, ["mirvo://timer-stop", "mirvo://start", "mirvo://timer-start"]) is True
    hide_window(session, ctx)
    click("Stop timer")
    wait_for(lambda: session.execute("return window.__seen.length") >= 1, timeout=30, what="timer-stop")
    assert visibility(session) == "visible"
    click("Start listening")
    click("Start timer")
    wait_for(lambda: session.execute("return window.__seen.length") >= 3, timeout=30, what="more events")
    assert session.execute("return window.__seen") == [
        ["mirvo://timer-stop", None], ["mirvo://start", None], ["mirvo://timer-start", None]]

    # A left click on the icon (Activate) and show_window bring the window back.
    hide_window(session, ctx)
    gdbus("--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0")
    wait_for(lambda: visibility(session) == "visible", timeout=30, what="the window after Activate")
    hide_window(session, ctx)
    assert invoke(session, "show_window") == {"ok": None}
    wait_for(lambda: visibility(session) == "visible", timeout=30, what="the window after show_window")
    # A second start from the launcher, without a URL, is the dock icon's click: the window comes back.
    hide_window(session, ctx)
    subprocess.run([ctx.app], check=True, timeout=60)
    wait_for(lambda: visibility(session) == "visible", timeout=30, what="the window after a second start")

    # The Edit menu's items run in the page.
    app_path = "/" + BUS_NAME.replace(".", "/")
    session.execute("const i = document.createElement('input'); i.id = '__edit'; i.value = 'abc';"
                    "document.body.appendChild(i); i.focus(); i.setSelectionRange(0, 0);")
    gdbus("--object-path", app_path, "--method", "org.gtk.Actions.Activate", "menu-select-all", "[]", "{}")
    wait_for(lambda: session.execute("const i = document.getElementById('__edit');"
                                     "return [i.selectionStart, i.selectionEnd]") == [0, 3],
             timeout=30, what="Select All in the page")
    session.execute("document.getElementById('__edit').remove()")

    # The application menu's own item reaches the page; a standard one (Minimize) sends nothing.
    assert session.execute_async(LISTEN, ["mirvo://check-for-updates"]) is True
    for action in ("menu-minimize", "menu-check-for-updates"):
        gdbus("--object-path", app_path, "--method", "org.gtk.Actions.Activate", action, "[]", "{}")
    wait_for(lambda: session.execute("return window.__seen.length") >= 1, timeout=30, what="check-for-updates")
    time.sleep(0.5)
    assert session.execute("return window.__seen") == [["mirvo://check-for-updates", None]]
    # The menu bar sits in the window and the page keeps its 800 x 600.
    assert session.execute("return [window.innerWidth, window.innerHeight]") == [800, 600]


def scenario_quit_for_update(session, ctx):
    # The answer races the end of the process: either it arrives as null or the session ends.
    try:
        answer = invoke(session, "quit_for_update")
        assert answer == {"ok": None}, answer
    except WebDriverError:
        pass
    status = wait_for(lambda: ctx.exit_status(), timeout=60, what="the application's end")
    assert status == "0", status


SCENARIOS = scenarios_in(globals())


class Context:
    def __init__(self, app, close_window, status_file):
        self.app = app
        self.close_window = close_window
        self.status_file = status_file

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    # The wrapper may still write the status while the folder goes.
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        # The application runs under a wrapper that records its exit status.
        status_file = os.path.join(temp, "status")
        wrapper = os.path.join(temp, "velomar-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{options.app}" "$@"\necho $? > "{status_file}.tmp"\n'
                    f'mv "{status_file}.tmp" "{status_file}"\n')
        os.chmod(wrapper, 0o755)
        ctx = Context(options.app, options.close_window, status_file)
        with app_session(wrapper) as session:
            SCENARIOS[options.scenario](session, ctx)
    print(f"e2e {options.scenario}: passed")


if __name__ == "__main__":
    main()
