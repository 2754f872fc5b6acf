"""End to end: a user's day with the whole product, through the real application, its tray, the test
audio server and secret store, against the development web application on the built origin's port.

- tray_call: a call started from the tray's menu with the window closed, two rotations, stopped
  from the tray; every chunk reaches storage once and byte for byte, the chunk durations add up to
  the recording's, processing settles, and the confirmation deletes the local audio.
- killed: the process killed during a recording; the next start reports the recording stopped
  with the length its files hold, uploads them and has it processed.
- flaky_storage: storage answers 500 and resets connections during a recording; once the faults
  stop every chunk arrives, nothing is lost.
- signed_out: the session revoked while processing waits; the page signs out and keeps the local
  audio; a new sign-in and a restart finish the recording.
- update_while_recording: version A, recording, is offered version B through the page's update
  button; the native yes/no dialog is answered Yes (xdotool, under Xvfb) and the install is kept for
  after the recording, which goes on; the stop installs B, the application quits and comes back as
  B from the same folder, and B finishes the stopped recording's uploads and processing.
- update_then_start: a kept version downloads at the page's start and a recording starts during
  the download; nothing is installed and the application stays until the stop, which installs it.
- double_start: the web application holds the create; Start is not offered meanwhile and the
  tray's start makes no second recording.

The ten-minute rotation is shortened for these tests only by wrapping the page's setInterval from
WebDriver (the product has no such setting).

Usage: product_scenarios.py --app LAUNCHER --close-window HELPER SCENARIO
       (update_while_recording: --bundle-a DIR --bundle-b DIR --key SECRET_KEY --port N
        --make-update SCRIPT, as update_scenario.py; --app is then version A's copy)
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb, write_fake_browser  # noqa: E402
from harness import (AAC_FRAME_SECONDS, SPY_DIALOGS, alive, answer_dialog, audio_seconds, chunk_paths,  # noqa: E402
                     chunk_seconds, forget_session, invoke, kill_application, reload_page, scenarios_in,
                     shown_windows, sign_in_stored)
from page_flows import App, press, session_files, text, wait_text  # noqa: E402
from recording import ROTATION_MS, SHORT_ROTATION, TEST_ROTATION_MS, chunk_files, lines, write_tone  # noqa: E402
from tray_scenarios import click as click_tray, tooltip  # noqa: E402
from update_scenario import VERSION_B, offer_update, processes_of, same_file, serve, stop_all  # noqa: E402
from webdriver import WebDriverError, use_own_folders, wait_for  # noqa: E402

PENDING_TAPES = "velomar.mirvo.pending-tapes.v1"


class Context:
    def __init__(self, app, web, close_window, opened_log, tones, update=None):
        self.app = app
        self.update = update
        self.web = web
        self.close_window = close_window
        self.opened_log = opened_log
        self.tones = tones
        self.players = []

    def play_tones(self):
        self.players = [subprocess.Popen(["paplay", "--device=speakers", self.tones["speakers"]]),
                        subprocess.Popen(["paplay", "--device=micsink", self.tones["micsink"]])]
        time.sleep(1)

    def stop_tones(self):
        for player in self.players:
            player.terminate()
            player.wait(timeout=30)
        self.players = []


def listens_folder(local_ref):
    return os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo", "listens", local_ref)


def stored_tapes(session):
    raw = session.execute("return localStorage.getItem(arguments[0])", PENDING_TAPES)
    return [] if raw is None else json.loads(raw)


def signed_in_page(ctx, user=None):
    """A started application with the user's session stored, the consent given and the page reloaded
    with the short rotation in place."""
    user = user or ctx.web.default_user()
    session = ctx.app.start()
    sign_in_stored(session, user)
    shorten_rotation(session)
    return session


def shorten_rotation(session):
    assert session.execute(SHORT_ROTATION, ROTATION_MS, TEST_ROTATION_MS) is True


def the_recording(web, status="listening"):
    [recording] = web.recordings()
    assert recording["status"] == status, recording
    return recording["publicId"], recording["audio"]["localRef"]


def completed(web, public_id):
    return [chunk for chunk in web.chunks(public_id) if chunk["completions"] > 0]


def check_storage(web, public_id, folder, sent_before=None):
    """Every chunk file of the folder is in storage byte for byte (the control API's sha256 and the
    stored bytes), requested, put and completed once more than `sent_before` (index -> completions,
    or the chunk's record, before a restart, which forgets what was sent); answers the files by
    index."""
    on_disk = chunk_files(folder)
    uploaded = {chunk["index"]: chunk for chunk in web.chunks(public_id)}
    assert on_disk, f"no chunk file in {folder}"
    assert sorted(uploaded) == sorted(on_disk), (sorted(uploaded), sorted(on_disk))
    for index, data in sorted(on_disk.items()):
        chunk = uploaded[index]
        before = (sent_before or {}).get(index, 0)
        counts = (before["requests"], before["puts"], before["completions"]) if isinstance(before, dict) else (before,) * 3
        sent = (chunk["requests"] - counts[0], chunk["puts"] - counts[1], chunk["completions"] - counts[2])
        assert sent == (1, 1, 1), (chunk, before)
        assert chunk["sha256"] == hashlib.sha256(data).hexdigest(), f"chunk {index}: stored sha256 differs"
        assert chunk["byteSize"] == len(data) > 0, (index, chunk["byteSize"], len(data))
        assert chunk["completion"]["byteSize"] == len(data), chunk
        assert web.chunk_bytes(public_id, index) == data, f"chunk {index} differs from the file on disk"
    return on_disk


def check_durations(web, public_id, folder):
    """Each rotated pair's chunk lasts as long as the pair, the chunks cut at the end as long as the
    current pair, within one AAC frame per chunk; each completion carries its chunk's duration to
    the nearest second; and the chunks add up to the recording's whole seconds. Answers the total."""
    seconds = {index: chunk_seconds(path) for index, path in chunk_paths(folder).items()}
    audio = audio_seconds(folder)
    for index, length in seconds.items():
        if index in audio:
            assert abs(length - audio[index]) <= AAC_FRAME_SECONDS, (index, length, audio)
    cut = [length for index, length in seconds.items() if index not in audio]
    assert abs(sum(cut) - audio.get(None, 0.0)) <= AAC_FRAME_SECONDS * max(1, len(cut)), (seconds, audio)
    for chunk in web.chunks(public_id):
        assert chunk["completion"]["durationSeconds"] == int(seconds[chunk["index"]] + 0.5), (chunk, seconds)
    total = sum(seconds.values())
    # The recording's duration is whole seconds of the clock; the audio starts once the audio
    # server delivers, a fraction of a second after the clock.
    reported = web.recording(public_id)["durationSeconds"]
    assert -1 < total - reported < 1 + AAC_FRAME_SECONDS * len(seconds), (total, reported, seconds, audio)
    return total


def recent_status(session, public_id):
    return text(session, f'.recent[data-open="{public_id}"] .recent-status')


def show_recents(session):
    # A script's click: the window may be closed to the tray.
    assert session.execute("const b = document.querySelector('[data-nav=recents]'); b && b.click(); return !!b;")


def settle_and_confirm(ctx, session, public_id, folder):
    """Processing settles (the Recents row reads "Uploaded"); the confirmation in the web application
    deletes the local folder and forgets the pending tape."""
    assert ctx.web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    show_recents(session)
    wait_for(lambda: recent_status(session, public_id) == "Uploaded", timeout=30,
             what=f"the Recents row to read Uploaded (reads {recent_status(session, public_id)!r})")
    assert os.path.isdir(folder)
    assert [tape["publicId"] for tape in stored_tapes(session)] == [public_id]
    ctx.web.confirm(public_id)
    wait_for(lambda: not os.path.exists(folder), timeout=30, what="the recording folder deleted")
    wait_for(lambda: stored_tapes(session) == [], timeout=10, what="the pending tape forgotten")
    assert ctx.web.recording(public_id)["status"] == "confirmed"


def start_from_page(ctx, session):
    press(session, "[data-action=start]")
    wait_for(lambda: session.execute("return !!document.querySelector('[data-action=stop]')"),
             what="the recording to start")
    wait_text(session, ".listen-status strong", "Listening")
    return the_recording(ctx.web)


def stop_from_page(ctx, session, public_id):
    press(session, "[data-action=stop]")
    wait_text(session, "[data-action=start]", "Start Mirvo", timeout=60)
    wait_for(lambda: f"{ctx.web.origin}/app/mirvo/{public_id}" in lines(ctx.opened_log), timeout=30,
             what="the recording's page opened")


def scenario_tray_call(ctx):
    web = ctx.web
    session = signed_in_page(ctx)
    wait_for(lambda: tooltip() == "Velomar", timeout=30, what="the idle tray")
    subprocess.run([ctx.close_window, "Velomar"], check=True, timeout=30)
    wait_for(lambda: session.execute("return document.visibilityState") == "hidden", timeout=30,
             what="the window closed to the tray")
    ctx.play_tones()
    try:
        click_tray("Start listening")
        wait_for(lambda: tooltip() == "Listening", timeout=60, what="the tray to show the recording")
        public_id, local_ref = the_recording(web)
        folder = listens_folder(local_ref)
        assert session.execute("return document.visibilityState") == "hidden", "the tray's start showed the window"
        wait_text(session, ".listen-status strong", "Listening")
        assert text(session, "[data-action=stop]") == "Stop listening"
        # Two rotations, each followed by its upload pass.
        wait_for(lambda: len(completed(web, public_id)) >= 2, timeout=60, what="two rotated chunks uploaded")
        click_tray("Stop listening")
        wait_for(lambda: tooltip() == "Velomar", timeout=60, what="the tray after the stop")
    finally:
        ctx.stop_tones()
    wait_for(lambda: f"{web.origin}/app/mirvo/{public_id}" in lines(ctx.opened_log), timeout=30,
             what="the recording's page opened")
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    on_disk = check_storage(web, public_id, folder)
    assert len(on_disk) >= 3, sorted(on_disk)
    total = check_durations(web, public_id, folder)
    # Two rotations' worth, less the audio server's start.
    assert total > 2 * TEST_ROTATION_MS / 1000 - 1, total
    assert text(session, "[data-action=start]") == "Start Mirvo"
    settle_and_confirm(ctx, session, public_id, folder)


def scenario_killed(ctx):
    web = ctx.web
    session = signed_in_page(ctx)
    ctx.play_tones()
    try:
        public_id, local_ref = start_from_page(ctx, session)
        folder = listens_folder(local_ref)
        wait_for(lambda: len(chunk_paths(folder)) >= 1, timeout=30,
                 what="the first rotation's chunk")
        time.sleep(2)
        elapsed = invoke(session, "plugin:mirvo-capture|listen_status")["ok"]["elapsedSeconds"]
        kill_application(ctx.app)
        sent_before = {chunk["index"]: chunk["completions"] for chunk in web.chunks(public_id)}
    finally:
        ctx.stop_tones()
    assert web.recording(public_id)["status"] == "listening"
    assert os.path.isfile(os.path.join(folder, "mic.wav")), sorted(os.listdir(folder))

    # The next start finds the recording still listening on the web application: its stop is
    # reported with what its files hold, and it is processed from them.
    session = ctx.app.start()
    wait_text(session, ".sidebar-name", "Dev User")
    assert web.wait_for_status(public_id, ["stopped", "processing", "awaiting_confirm"], timeout=60)
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    on_disk = check_storage(web, public_id, folder, sent_before)
    assert len(on_disk) >= 2, sorted(on_disk)
    # The chunks hold what the files hold, and the files what was recorded up to the kill, but for
    # the last quarter second and the audio server's start (the clock runs from the start call).
    seconds = check_durations(web, public_id, folder)
    assert seconds >= elapsed - 1.25, (seconds, elapsed)
    assert web.recording(public_id)["durationSeconds"] == int(seconds + 0.5), (web.recording(public_id), seconds)
    settle_and_confirm(ctx, session, public_id, folder)


def scenario_flaky_storage(ctx):
    web = ctx.web
    session = signed_in_page(ctx)
    ctx.play_tones()
    try:
        public_id, local_ref = start_from_page(ctx, session)
        folder = listens_folder(local_ref)
        # The first chunks' puts fail: answered 500, or their connection reset, in turns; one chunk
        # request is answered 500 too. Each failure ends its upload pass until the next rotation.
        for index in range(3):
            path = f"/storage/{public_id}/chunk-{index}"
            web.fault(path, method="PUT", status=500, reset=index == 1, times=1)
            web.fault(path, method="PUT", status=500, reset=index != 1, times=1)
        web.fault(f"/api/mirvos/{public_id}/chunks", method="POST", status=500, times=1)

        def met():
            # A reset connection logs no status.
            return {r["status"] for r in web.requests() if r["path"].startswith("/storage/") and r["status"] != 200}

        wait_for(lambda: {500, None} <= met(), timeout=90, what="both kinds of fault met")
        assert any(r["path"] == f"/api/mirvos/{public_id}/chunks" and r["status"] == 500 for r in web.requests())
        web.clear_faults()
        # Once the faults stop, the upload passes catch up while the recording runs.
        wait_for(lambda: {0, 1, 2} <= {c["index"] for c in completed(web, public_id)}, timeout=60,
                 what="the faulted chunks uploaded after the faults")
        stop_from_page(ctx, session, public_id)
    finally:
        ctx.stop_tones()
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    on_disk = chunk_files(folder)
    uploaded = {chunk["index"]: chunk for chunk in web.chunks(public_id)}
    assert sorted(uploaded) == sorted(on_disk), (sorted(uploaded), sorted(on_disk))
    for index, data in sorted(on_disk.items()):
        chunk = uploaded[index]
        assert chunk["completions"] == 1 and chunk["puts"] == 1, chunk
        assert chunk["sha256"] == hashlib.sha256(data).hexdigest(), f"chunk {index}: stored sha256 differs"
        assert web.chunk_bytes(public_id, index) == data, f"chunk {index} differs from the file on disk"
    check_durations(web, public_id, folder)
    settle_and_confirm(ctx, session, public_id, folder)


def scenario_signed_out(ctx):
    web = ctx.web
    user = web.default_user()
    session = signed_in_page(ctx, user)
    # Processing takes long enough for the revocation to land in its wait.
    web.settings(processingMs=600000)
    ctx.play_tones()
    try:
        public_id, local_ref = start_from_page(ctx, session)
        folder = listens_folder(local_ref)
        wait_for(lambda: len(chunk_paths(folder)) >= 1, timeout=30, what="a rotation")
        stop_from_page(ctx, session, public_id)
    finally:
        ctx.stop_tones()
    assert web.wait_for_status(public_id, ["processing"], timeout=60) == "processing"
    assert web.revoke_token(user["token"]) is True
    wait_text(session, '[data-action="signin"]', "Sign in with Velomar", timeout=60)
    assert session_files() == [], "the session file outlives the sign-out"
    assert invoke(session, "plugin:mirvo-capture|load_session") == {"ok": None}
    assert os.path.isdir(folder) and chunk_files(folder), "the local audio went with the session"
    assert [tape["publicId"] for tape in stored_tapes(session)] == [public_id]
    assert web.recording(public_id)["status"] == "processing"
    sent_before = {chunk["index"]: chunk["completions"] for chunk in web.chunks(public_id)}

    # A new sign-in through the browser; processing settles quickly from now on.
    web.new_token(user["id"])
    # The server's long processing is cut short: the next process request settles in a second.
    web.settings(processingMs=1000)
    web.set_status(public_id, "processing")
    press(session, '[data-action="signin"]')
    wait_text(session, ".sidebar-name", user["name"], timeout=120)
    # After the sign-out no loop watches the stored tape until the page starts again.
    ctx.app.stop()
    session = ctx.app.start()
    wait_text(session, ".sidebar-name", user["name"])
    # A restart forgets which chunks were sent: every one is sent again.
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    check_storage(web, public_id, folder, sent_before)
    assert set(sent_before) == set(chunk_files(folder))
    settle_and_confirm(ctx, session, public_id, folder)


PENDING_UPDATE = "velomar.mirvo.pendingUpdate"


def pending_update(session):
    return session.execute("return localStorage.getItem(arguments[0])", PENDING_UPDATE)


def scenario_update_while_recording(ctx):
    web, launcher = ctx.web, ctx.app.launcher
    bundle_a, bundle_b = (os.path.join(bundle, "velomar") for bundle in (ctx.update.bundle_a, ctx.update.bundle_b))
    session = signed_in_page(ctx)
    assert invoke(session, "plugin:app|version")["ok"] != VERSION_B
    [pid_a] = processes_of(launcher)
    # The quiet check at the start shows the version on offer on the update button.
    wait_text(session, ".sidebar-update-version", VERSION_B)
    assert session.execute(SPY_DIALOGS) is True
    # Processing waits long enough for the quit to come before it settles.
    web.settings(processingMs=600000)
    ctx.play_tones()
    try:
        public_id, local_ref = start_from_page(ctx, session)
        folder = listens_folder(local_ref)
        wait_for(lambda: len(chunk_paths(folder)) >= 1, timeout=30, what="the first rotation")

        known = shown_windows(pid_a)
        press(session, "[data-action=update]")
        # Yes through its mnemonic ("_Yes" in the test services' C locale): no button of the
        # question is the default.
        asked = answer_dialog(session, pid_a, 0, known, ["alt+y"])
        assert asked == {"text": f"Version {VERSION_B} is available. Install and restart?", "title": "Velomar",
                         "buttons": "YesNo"}, asked
        told = answer_dialog(session, pid_a, 1, known, ["Return"])
        assert told == {"text": "The update will install after you stop listening.", "title": "Velomar",
                        "buttons": "Ok"}, told
        # Kept for after the recording; nothing installed meanwhile, and the recording goes on.
        assert pending_update(session) == VERSION_B
        assert same_file(launcher, bundle_a), "installed while recording"
        wait_text(session, ".listen-status strong", "Listening")
        assert tooltip() == "Listening"
        wait_text(session, ".sidebar-update-label", "Update")
        # The archive was downloaded once, for the question answered Yes.
        assert ctx.update.served.count("/Velomar.app.tar.gz") == 1, ctx.update.served
        chunks = len(chunk_paths(folder))
        wait_for(lambda: len(chunk_paths(folder)) > chunks, timeout=30, what="a rotation after the deferral")
        assert processes_of(launcher) == [pid_a] and same_file(launcher, bundle_a), "installed while recording"

        # The stop, then the install kept for it: the application quits and comes back as B.
        press(session, "[data-action=stop]")
        wait_for(lambda: not alive(pid_a), timeout=90, what="version A's quit")
        # What A sent before it quit, taken before the relaunch (a second and a half after the
        # quit): B starts anew and sends every chunk once more.
        sent_before = {chunk["index"]: chunk for chunk in web.chunks(public_id)}
        status = web.recording(public_id)["status"]
        # The server's long processing is cut short: B's process request settles in a second.
        web.settings(processingMs=1000)
        if status == "processing":
            web.set_status(public_id, "processing")
    finally:
        ctx.stop_tones()
    assert status in ("stopped", "processing"), status
    forget_session(ctx.app)
    wait_for(lambda: f"{web.origin}/app/mirvo/{public_id}" in lines(ctx.opened_log), timeout=10,
             what="the recording's page opened by the stop")
    # After the stop the kept version was checked for and downloaded again, then installed.
    assert ctx.update.served.count("/Velomar.app.tar.gz") == 2, ctx.update.served
    assert same_file(launcher, bundle_b), "the bundle on disk is not B"
    # Neither the downloads nor the unpacked archive are left beside the bundle.
    apps = os.path.dirname(os.path.dirname(launcher))
    assert os.listdir(apps) == ["Velomar.app"], os.listdir(apps)
    [pid_b] = wait_for(lambda: processes_of(launcher), timeout=60, what="the relaunched application")
    assert same_file(f"/proc/{pid_b}/exe", bundle_b), "the relaunched process does not run B"
    # B, started by the relaunch without a driver, finds the stopped recording and finishes it.
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"
    check_storage(web, public_id, folder, sent_before)
    check_durations(web, public_id, folder)
    assert not [name for name in os.listdir(folder) if name.endswith(".part")], sorted(os.listdir(folder))
    stop_all(launcher)

    session = ctx.app.start()
    assert invoke(session, "plugin:app|version") == {"ok": VERSION_B}
    wait_text(session, ".sidebar-name", web.default_user()["name"])
    assert pending_update(session) is None
    assert session.execute("return document.querySelector('[data-action=update]') === null"), "B is offered B"
    settle_and_confirm(ctx, session, public_id, folder)


def scenario_update_then_start(ctx):
    """A kept version downloads at the page's start; a recording started during the download holds
    the install back (the application does not quit under it) until its stop."""
    web, launcher, gate = ctx.web, ctx.app.launcher, ctx.update.gate
    bundle_a, bundle_b = (os.path.join(bundle, "velomar") for bundle in (ctx.update.bundle_a, ctx.update.bundle_b))
    session = signed_in_page(ctx)
    [pid_a] = processes_of(launcher)
    gate.clear()
    session.execute("localStorage.setItem(arguments[0], arguments[1])", PENDING_UPDATE, VERSION_B)
    reload_page(session)
    wait_for(lambda: gate.waiting, timeout=60, what="the kept version's download")
    ctx.play_tones()
    try:
        public_id, _ = start_from_page(ctx, session)
        gate.set()
        wait_for(lambda: ctx.update.served.count("/Velomar.app.tar.gz") == 1, timeout=60, what="the download")
        # The download ended during the recording: the page sets the update back, installs nothing.
        wait_text(session, ".sidebar-update-label", "Update", timeout=30)
        assert processes_of(launcher) == [pid_a] and same_file(launcher, bundle_a), "installed during the recording"
        assert tooltip() == "Listening"
        assert pending_update(session) == VERSION_B
        assert web.recording(public_id)["status"] == "listening"
        # The stop reports the recording, then installs the kept version.
        press(session, "[data-action=stop]")
        wait_for(lambda: not alive(pid_a), timeout=90, what="version A's quit after the stop")
    finally:
        ctx.stop_tones()
    forget_session(ctx.app)
    assert web.recording(public_id)["status"] in ("stopped", "processing", "awaiting_confirm")
    assert web.recording(public_id)["durationSeconds"] > 0
    assert same_file(launcher, bundle_b), "the bundle on disk is not B"
    wait_for(lambda: processes_of(launcher), timeout=60, what="the relaunched application")
    stop_all(launcher)
    session = ctx.app.start()
    assert invoke(session, "plugin:app|version") == {"ok": VERSION_B}


def scenario_double_start(ctx):
    """A create that the web application holds: Start is not offered meanwhile, and a second start
    (the tray's) makes no second recording."""
    web = ctx.web
    session = signed_in_page(ctx)
    web.fault("/api/mirvos", method="POST", delay_ms=4000, times=1)
    web.clear_requests()
    press(session, "[data-action=start]")
    wait_for(lambda: session.execute("return document.querySelector('[data-action=start]')?.disabled === true"),
             timeout=10, what="Start not offered while the create waits")
    click_tray("Start listening")
    wait_text(session, ".listen-status strong", "Listening", timeout=60)
    public_id, _ = the_recording(web)
    # The tray's start, had it run, would have answered by now.
    wait_for(lambda: tooltip() == "Listening", timeout=30, what="the tray to show the recording")
    creates = [request for request in web.requests() if request["method"] == "POST" and request["path"] == "/api/mirvos"]
    assert len(creates) == 1, creates
    assert [recording["publicId"] for recording in web.recordings()] == [public_id]
    stop_from_page(ctx, session, public_id)
    assert len(web.recordings()) == 1, web.recordings()


SCENARIOS = scenarios_in(globals())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--node", default="node")
    for name in ("--bundle-a", "--bundle-b", "--key", "--make-update"):
        parser.add_argument(name)
    parser.add_argument("--port", type=int)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        server = update = None
        if options.scenario.startswith("update_"):
            options.app, out = offer_update(temp, options)
            gate = threading.Event()
            gate.waiting = []
            gate.set()
            update = types.SimpleNamespace(bundle_a=options.bundle_a, bundle_b=options.bundle_b, served=[], gate=gate)
            server = serve(out, options.port, update.served, gate)
        # The stand-in browser signs in through the authorize page and logs every URL it is given.
        write_fake_browser(temp, options.app)
        os.environ["PATH"] = temp + os.pathsep + os.environ.get("PATH", "")
        tones = {"speakers": os.path.join(temp, "speakers.wav"), "micsink": os.path.join(temp, "mic.wav")}
        write_tone(tones["speakers"], 480, 2)
        write_tone(tones["micsink"], 600, 1)
        with DevWeb(port=3000, node=options.node, processing_ms=1000) as web:
            app = App(options.app)
            ctx = Context(app, web, options.close_window, os.path.join(temp, "xdg-open.log"), tones,
                          update=update)
            try:
                SCENARIOS[options.scenario](ctx)
                # The keyring is shared with the scenarios after this one: leave it without a session.
                assert invoke(app.session, "plugin:mirvo-capture|clear_session") == {"ok": None}
            finally:
                ctx.stop_tones()
                if server:
                    # A relaunched application runs without a driver.
                    server.shutdown()
                    stop_all(options.app)
                app.close()
    print(f"e2e product {options.scenario}: passed in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
