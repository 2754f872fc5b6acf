"""End to end: two accounts on one computer, through the real application and the development web
application (which keeps each user's recordings apart).

Ana signs in through the browser stand-in, ticks the time-entry box, records and stops; her
recording waits for confirmation with its local audio kept. While it runs, its Recents row says it
records, and the recording's folder and audio files are the user's alone although the application
runs under umask 022 and its data folder was left 0755. Ana signs out and Bob signs in in the same
run: he sees nothing of Ana's, nothing about her recording goes out under his account, his
time-entry box is clear, and her tape and folder stay on disk. Bob signs out and Ana signs in again:
her recording's watch loop runs again, so once she confirms it in the web application its local
audio is deleted.

Usage: accounts.py --app LAUNCHER [--node NODE]
"""
import argparse
import json
import os
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb, write_fake_browser  # noqa: E402
from harness import invoke  # noqa: E402
from webdriver import WebDriverError, app_session, use_own_folders, wait_for  # noqa: E402

TAPES = "velomar.mirvo.pending-tapes.v1"


def answer(session, script, *args):
    """The script's answer, or None while a render or a reload replaces what it looks at."""
    try:
        return session.execute(script, *args)
    except WebDriverError:
        return None


def present(session, selector):
    return answer(session, "return document.querySelector(arguments[0]) !== null", selector)


def text(session, selector):
    return answer(session, "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                  selector)


def click(session, selector):
    wait_for(lambda: present(session, selector), timeout=60, what=selector)
    assert answer(session, "document.querySelector(arguments[0]).click(); return true;", selector)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def stored_tapes(session):
    return json.loads(answer(session, f"return localStorage.getItem('{TAPES}')") or "[]")


def sign_in(session, folder, app, user):
    write_fake_browser(folder, app, user_id=user["id"])
    click(session, '[data-action="signin"]')
    wait_for(lambda: text(session, ".sidebar-name") == user["name"] or present(session, '[data-action="consent"]'),
             timeout=120, what=f"{user['name']} signed in")
    if present(session, '[data-action="consent"]'):
        click(session, '[data-action="consent"]')
    wait_for(lambda: text(session, ".sidebar-name") == user["name"], what=f"{user['name']}'s page")


def sign_out(session):
    click(session, '[data-action="signout"]')
    wait_for(lambda: present(session, '[data-action="signin"]'), what="the sign-in card")


def show_recents(session):
    click(session, '[data-nav="recents"]')
    wait_for(lambda: present(session, ".recents-pane"), what="the Recents pane")
    time.sleep(1)  # the list request renders again when it ends


def recent_rows(session):
    return answer(session, "return Array.from(document.querySelectorAll('.recent'), r => r.dataset.open)")


def check_private(data, folder):
    """The recording is readable by the user alone: data folder, listens folder, its folder, its WAVs."""
    wavs = [name for name in os.listdir(folder) if name.endswith(".wav")]
    assert wavs, os.listdir(folder)
    modes = {path: oct(mode(path)) for path in (data, os.path.dirname(folder), folder)}
    modes.update({name: oct(mode(os.path.join(folder, name))) for name in wavs})
    expected = {path: "0o700" for path in (data, os.path.dirname(folder), folder)}
    expected.update({name: "0o600" for name in wavs})
    assert modes == expected, modes


def run(session, web, folder, app):
    # A scenario before this one may have left its session in the shared keyring.
    assert invoke(session, "plugin:mirvo-capture|clear_session") == {"ok": None}
    session.execute("location.reload()")
    wait_for(lambda: present(session, '[data-action="signin"]'), timeout=60, what="the signed-out page")

    ana = web.default_user()
    bob = web.add_user(name="Bob", org=ana["org"])
    data = os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo")

    # Ana records, with the time-entry box ticked.
    sign_in(session, folder, app, ana)
    click(session, "[data-wants-time-entry]")
    wait_for(lambda: answer(session, "return document.querySelector('[data-wants-time-entry]').checked"),
             what="the ticked time-entry box")
    click(session, '[data-action="start"]')
    wait_for(lambda: present(session, '[data-action="stop"]'), timeout=60, what="the recording to start")
    [recording] = web.recordings()
    public_id, local_ref = recording["publicId"], recording["audio"]["localRef"]
    recording_folder = os.path.join(data, "listens", local_ref)
    wait_for(lambda: os.path.isdir(recording_folder) and any(n.endswith(".wav") for n in os.listdir(recording_folder)),
             timeout=30, what="the recording's files")
    check_private(data, recording_folder)

    show_recents(session)
    wait_for(lambda: text(session, f'.recent[data-open="{public_id}"] .recent-status') == "Listening",
             timeout=30, what="the running recording's row")
    assert not present(session, ".recent .is-uploading"), text(session, ".recents")
    time.sleep(3)
    assert text(session, f'.recent[data-open="{public_id}"] [data-listen-elapsed]') not in ("0:00", None)

    click(session, '[data-nav="listen"]')
    click(session, '[data-action="stop"]')
    wait_for(lambda: present(session, '[data-action="start"]'), timeout=60, what="the stop")
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    assert os.path.isdir(recording_folder)
    assert mode(recording_folder) == 0o700
    [tape] = stored_tapes(session)
    assert tape["publicId"] == public_id and tape["owner"] == {"name": ana["name"], "org": ana["org"]}, tape

    # Bob, in the same run: nothing of Ana's.
    sign_out(session)
    web.clear_requests()
    sign_in(session, folder, app, bob)
    assert not answer(session, "return document.querySelector('[data-wants-time-entry]').checked")
    show_recents(session)
    wait_for(lambda: text(session, ".recents-pane p.muted") == "Finished listens stay here.", timeout=30,
             what="Bob's empty Recents")
    time.sleep(9)  # two watch cycles: no loop runs for Ana's recording
    assert recent_rows(session) == []
    sent = [f"{r['method']} {r['path']}" for r in web.requests()]
    assert not [line for line in sent if public_id in line], sent
    assert [t["publicId"] for t in stored_tapes(session)] == [public_id]
    assert os.path.isdir(recording_folder)

    # Ana again, in the same run: her recording's loop runs and finishes it once she confirms it.
    sign_out(session)
    sign_in(session, folder, app, ana)
    show_recents(session)
    wait_for(lambda: recent_rows(session) == [public_id], timeout=30, what="Ana's row")
    web.confirm(public_id)
    wait_for(lambda: not os.path.exists(recording_folder), timeout=30, what="the recording folder deleted")
    wait_for(lambda: stored_tapes(session) == [], timeout=10, what="the pending tape forgotten")
    sign_out(session)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--node", default="node")
    options = parser.parse_args()
    # The application inherits the common umask; an older version left its data folder 0755.
    os.umask(0o022)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        os.makedirs(os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo"), mode=0o755)
        os.environ["PATH"] = temp + os.pathsep + os.environ.get("PATH", "")
        write_fake_browser(temp, options.app)
        with DevWeb(port=3000, node=options.node, processing_ms=2000) as web:
            with app_session(options.app) as session:
                run(session, web, temp, options.app)
    print("e2e accounts: passed")


if __name__ == "__main__":
    main()
