"""End to end: "Start Mirvo" when the audio server is down or the web application does not take
the recording.

The real application runs with its audio server gone (the address names the socket that a server
which died left behind), signed in to the development web application on the build's origin (port
3000). Its start is pressed four times: with the web application answering, where the engine
refuses and the toast gives the engine's reason, not a refused permission, and the recording is
discarded; then with the web application answering the create with an error, with the session
revoked, and with the web application stopped. Each of those three times the toast names the
cause and what to do, and nothing is recorded (no engine start, no recording folder). The user
stays signed in throughout.

Usage: start_failures.py --app LAUNCHER
"""
import argparse
import os
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb  # noqa: E402
from harness import invoke, sign_in_stored  # noqa: E402
from webdriver import app_session, use_own_folders, wait_for  # noqa: E402

TEXTS = {
    "no audio server": "Microphone is not available.",
    "error": "Velomar answered with an error, so nothing was recorded. Try again in a moment.",
    "refused": "Velomar refused this session, so nothing was recorded. Sign out, sign in again, then start again.",
    "unreachable": "Could not reach Velomar, so nothing was recorded. Check the connection, then start again.",
}


def text(session, selector):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                           selector)


def recording_folders():
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo", "listens")
    return {os.path.join(folder, name) for name in os.listdir(folder)} if os.path.isdir(folder) else set()


def start_and_expect(session, kind, engine_started=False):
    wait_for(lambda: text(session, '[data-action="start"]') == "Start Mirvo", what="the idle Listen pane")
    before = recording_folders()
    session.execute("document.querySelector('#toast').textContent = '';"
                    "document.querySelector('[data-action=\"start\"]').click();")
    wait_for(lambda: text(session, "#toast") == TEXTS[kind], timeout=60,
             what=f"the {kind} toast (reads {text(session, '#toast')!r})")
    status = invoke(session, "plugin:mirvo-capture|listen_status")
    assert status["ok"]["listening"] is False, status
    made = recording_folders() - before
    if engine_started:  # the engine made the recording's folder before it met the server's absence
        assert len(made) == 1 and all(os.listdir(folder) == [] for folder in made), made
    else:
        assert made == set(), made
    # Still signed in, still on the idle Listen pane, nothing left behind in the page's storage.
    assert text(session, ".sidebar-name") == "Dev User"
    assert text(session, '[data-action="start"]') == "Start Mirvo"
    assert session.execute("return localStorage.getItem('velomar.mirvo.pending-tapes.v1')") is None


def dead_audio_server(temp):
    """The address of a socket that no server listens on any more, as a crashed server leaves it."""
    path = os.path.join(temp, "pulse-native")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as left:
        left.bind(path)
    return f"unix:{path}"


def run(session, web):
    user = web.default_user()
    sign_in_stored(session, user, locale="en")

    start_and_expect(session, "no audio server", engine_started=True)
    recordings = web.recordings()
    assert [r["status"] for r in recordings] == ["discarded"], recordings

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
        os.environ["PULSE_SERVER"] = dead_audio_server(temp)
        with DevWeb(port=3000) as web, app_session(options.app, script_timeout_ms=120000) as session:
            run(session, web)
    print("e2e start failures: passed")


if __name__ == "__main__":
    main()
