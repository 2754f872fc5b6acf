"""End to end: "Start Mirvo" when the web application does not take the recording.

The real application, signed in to the development web application on the build's origin (port
3000), is started three times over: with the web application answering the create with an error,
with the session revoked, and with the web application stopped. Each time the toast names the
cause and what to do, nothing is recorded (no engine start, no recording folder), and the user
stays signed in.

Usage: start_failures.py --app LAUNCHER
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb  # noqa: E402
from harness import invoke, sign_in_stored  # noqa: E402
from webdriver import app_session, use_own_folders, wait_for  # noqa: E402

TEXTS = {
    "error": "Velomar answered with an error, so nothing was recorded. Try again in a moment.",
    "refused": "Velomar refused this session, so nothing was recorded. Sign out, sign in again, then start again.",
    "unreachable": "Could not reach Velomar, so nothing was recorded. Check the connection, then start again.",
}


def text(session, selector):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                           selector)


def listens_folder():
    return os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo", "listens")


def start_and_expect(session, kind):
    wait_for(lambda: text(session, '[data-action="start"]') == "Start Mirvo", what="the idle Listen pane")
    session.execute("document.querySelector('#toast').textContent = '';"
                    "document.querySelector('[data-action=\"start\"]').click();")
    wait_for(lambda: text(session, "#toast") == TEXTS[kind], timeout=60,
             what=f"the {kind} toast (reads {text(session, '#toast')!r})")
    status = invoke(session, "plugin:mirvo-capture|listen_status")
    assert status["ok"]["listening"] is False, status
    folder = listens_folder()
    assert not os.path.isdir(folder) or os.listdir(folder) == [], os.listdir(folder)
    # Still signed in, still on the idle Listen pane, nothing left behind in the page's storage.
    assert text(session, ".sidebar-name") == "Dev User"
    assert text(session, '[data-action="start"]') == "Start Mirvo"
    assert session.execute("return localStorage.getItem('velomar.mirvo.pending-tapes.v1')") is None


def run(session, web):
    user = web.default_user()
    sign_in_stored(session, user, locale="en")

    web.fault("/api/mirvos", method="POST", status=500, error="Database down.")
    start_and_expect(session, "error")
    web.clear_faults()

    revoked = web.revoke_token(user["token"])
    assert revoked, revoked
    start_and_expect(session, "refused")

    web.stop()
    start_and_expect(session, "unreachable")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        with DevWeb(port=3000) as web, app_session(options.app, script_timeout_ms=120000) as session:
            run(session, web)
    print("e2e start failures: passed")


if __name__ == "__main__":
    main()
