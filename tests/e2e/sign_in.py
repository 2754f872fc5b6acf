"""End to end: a sign-in through the browser and the single-instance path, and the window's close.

A stand-in for xdg-open plays the browser: given the authorize URL it starts the application a
second time with the callback URL, as the web application's redirect would. The second start hands
the URL to the running instance over the session bus and exits.

Usage: sign_in.py --app LAUNCHER --close-window HELPER
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import invoke  # noqa: E402
from webdriver import Driver, Session, wait_for  # noqa: E402

FAKE_BROWSER = """#!/bin/sh
# The browser: the web application answers the authorize URL with a redirect to the callback.
case "$1" in
  http://*|https://*) ;;
  *) exit 9 ;;
esac
printf '%s\\n' "$#" >> "{log}"
state=$(printf '%s' "$1" | sed -n 's/.*[?&]state=\\([^&#]*\\).*/\\1/p')
"{app}" "velomar-mirvo://auth/callback?state=$state&token=vm_e2e_token"
printf '%s\\n' "$?" >> "{log}"
exit 0
"""


def visibility(session):
    return session.execute("return document.visibilityState")


def lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def check_desktop_entry(app):
    data_home = os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share"))
    entry = os.path.join(data_home, "applications", "com.velomar.mirvo.desktop")

    def registered():
        query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/velomar-mirvo"],
                               capture_output=True, text=True, timeout=30)
        return os.path.exists(entry) and query.stdout.strip() == "com.velomar.mirvo.desktop"

    wait_for(registered, timeout=60, what="the desktop entry and its registration")
    with open(entry) as f:
        text = f.read()
    assert f"\nExec={os.path.realpath(app)} %u\n" in text, text
    assert "\nMimeType=x-scheme-handler/velomar-mirvo;\n" in text, text


def run(session, app, close_window, log):
    wait_for(lambda: visibility(session) == "visible", what="the window at start")
    check_desktop_entry(app)

    # An authorize URL that could become an option of the opener is refused before it runs.
    refused = invoke(session, "plugin:mirvo-capture|login",
                     {"authorizeUrl": "--help", "callbackScheme": "velomar-mirvo"})
    assert refused == {"error": "Could not open the system browser."}, refused
    assert lines(log) == []

    # The sign-in: the callback URL comes back through the second start.
    answer = invoke(session, "plugin:mirvo-capture|login",
                    {"authorizeUrl": "https://app.example/authorize?state=e2e-state-1&x=1",
                     "callbackScheme": ""})
    assert answer == {"ok": "velomar-mirvo://auth/callback?state=e2e-state-1&token=vm_e2e_token"}, \
        answer
    assert lines(log) == ["1", "0"], lines(log)  # one argument; the second start exited with 0
    assert visibility(session) == "visible"
    assert invoke(session, "plugin:deep-link|get_current") == \
        {"ok": ["velomar-mirvo://auth/callback?state=e2e-state-1&token=vm_e2e_token"]}
    refused = invoke(session, "plugin:deep-link|register", {"protocol": "other"})
    assert "error" in refused, refused

    # Closing the window hides it and the application keeps running.
    subprocess.run([close_window, "Velomar"], check=True, timeout=30)
    wait_for(lambda: visibility(session) == "hidden", timeout=30, what="the hidden window")
    assert invoke(session, "plugin:app|version") == {"ok": "1.14.5"}

    # A callback URL with no sign-in waiting only brings the window back; this one goes through
    # the system's opener and the registered desktop entry.
    opened = subprocess.run(["/usr/bin/xdg-open", "velomar-mirvo://auth/callback?state=late"],
                            timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert opened.returncode == 0, opened.returncode
    wait_for(lambda: visibility(session) == "visible", timeout=60, what="the window shown again")

    # Closing it again does the same steps without harm; a URL without an accepted prefix does
    # not show it.
    subprocess.run([close_window, "Velomar"], check=True, timeout=30)
    wait_for(lambda: visibility(session) == "hidden", timeout=30, what="the hidden window")
    second = subprocess.run([app, "velomar-mirvo:/auth/callback"], timeout=120,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert second.returncode == 0, second.returncode
    time.sleep(2)  # the hand-over is asynchronous; nothing may show the window meanwhile
    assert invoke(session, "plugin:app|version") == {"ok": "1.14.5"}
    assert visibility(session) == "hidden"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        bin_dir = os.path.join(temp, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(temp, "browser.txt")
        browser = os.path.join(bin_dir, "xdg-open")
        with open(browser, "w") as f:
            f.write(FAKE_BROWSER.replace("{log}", log).replace("{app}", options.app))
        os.chmod(browser, 0o755)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        driver = Driver()
        session = None
        try:
            session = Session(driver, options.app)
            session.set_script_timeout(120000)
            wait_for(lambda: session.execute("return document.readyState") == "complete",
                     what="page load")
            run(session, options.app, options.close_window, log)
        finally:
            if session is not None:
                session.quit()
            driver.close()
    print("e2e sign_in: passed")


if __name__ == "__main__":
    main()
