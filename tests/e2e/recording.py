"""End to end: one recording from the page's start button to its local audio deleted, through the
real application, its plugin and the test audio server, against the development web application.

The page is signed in through the plugin's store_session, given consent through its card, and
started; tones play into the speakers and the virtual microphone. The window is closed to the tray
while the recording runs, so the rotations and their upload passes run in a hidden page. The
ten-minute rotation is shortened for this test only by wrapping the page's setInterval from
WebDriver (the product has no such setting). After the stop, every chunk file on disk must have
reached the web application byte for byte, exactly once; processing must settle; and once the
recording is confirmed in the web application the recording folder must be gone.

Usage: recording.py --app LAUNCHER --close-window HELPER [--node NODE]
"""
import argparse
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devweb import DevWeb  # noqa: E402
from harness import invoke  # noqa: E402
from webdriver import WebDriverError, app_session, use_own_folders, wait_for  # noqa: E402

ROTATION_MS = 600000
TEST_ROTATION_MS = 4000

# Every interval of ten minutes the page starts from now on fires every few seconds instead.
SHORT_ROTATION = """
const [from, to] = arguments;
const native = window.setInterval.bind(window);
window.setInterval = (handler, ms, ...rest) => native(handler, ms === from ? to : ms, ...rest);
return true;
"""


def click(session, selector):
    return session.execute("const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true;",
                           selector)


def write_tone(path, frequency, channels, seconds=90, rate=48000):
    # A whole number of samples per period, so one period repeated is the tone.
    period = rate // frequency
    assert period * frequency == rate
    one = b"".join(struct.pack("<h", int(0.3 * 32767 * math.sin(2 * math.pi * n / period))) * channels
                   for n in range(period))
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(one * (seconds * frequency))


def chunk_files(folder):
    found = {}
    for name in os.listdir(folder):
        match = re.fullmatch(r"chunk-(\d+)\.m4a", name)
        if match:
            with open(os.path.join(folder, name), "rb") as f:
                found[int(match.group(1))] = f.read()
    return found


def answer(session, script):
    """The script's answer, or None while a reload unloads the page under it."""
    try:
        return session.execute(script)
    except WebDriverError:
        return None


def run(session, web, close_window, opened_log, tones):
    # A scenario before this one may have left its session in the shared keyring: the page then
    # started with it, and its sign-out on the 401 must not land after the session stored here.
    assert invoke(session, "plugin:mirvo-capture|clear_session") == {"ok": None}
    session.execute("location.reload()")
    wait_for(lambda: answer(session, "return document.readyState") == "complete", what="the reload")
    time.sleep(1)
    assert invoke(session, "plugin:mirvo-capture|load_session") == {"ok": None}

    user = web.default_user()
    stored = invoke(session, "plugin:mirvo-capture|store_session",
                    {"session": {"token": user["token"], "name": user["name"], "org": user["org"],
                                 "locale": user["locale"]}})
    assert stored == {"ok": None}, stored
    session.execute("location.reload()")
    try:
        wait_for(lambda: answer(session, "return !!document.querySelector('[data-action=consent]')"),
                 what="the consent card of the signed-in page")
    except AssertionError:
        print("page:", session.execute("return document.body.innerText"), file=sys.stderr)
        print("requests:", web.requests(), file=sys.stderr)
        raise
    assert click(session, "[data-action=consent]")
    wait_for(lambda: session.execute("return !!document.querySelector('[data-action=start]')"),
             what="the Listen pane")

    assert session.execute(SHORT_ROTATION, ROTATION_MS, TEST_ROTATION_MS) is True
    players = [subprocess.Popen(["paplay", "--device=speakers", tones["speakers"]]),
               subprocess.Popen(["paplay", "--device=micsink", tones["micsink"]])]
    try:
        time.sleep(1)
        assert click(session, "[data-action=start]")
        wait_for(lambda: session.execute("return !!document.querySelector('[data-action=stop]')"),
                 what="the recording to start")
        [recording] = web.recordings()
        public_id = recording["publicId"]
        local_ref = recording["audio"]["localRef"]
        assert recording["status"] == "listening", recording

        # Closed to the tray: the rotations and their passes run in the hidden page.
        subprocess.run([close_window, "Velomar"], check=True, timeout=30)
        wait_for(lambda: session.execute("return document.visibilityState") == "hidden", timeout=30,
                 what="the hidden page")
        wait_for(lambda: len([c for c in web.chunks(public_id) if c["completions"] > 0]) >= 2,
                 timeout=60, what="two chunks uploaded by the rotations' passes")
        assert click(session, "[data-action=stop]")
        wait_for(lambda: session.execute("return !!document.querySelector('[data-action=start]')"),
                 timeout=60, what="the stop")
    finally:
        for player in players:
            player.terminate()
            player.wait(timeout=30)

    # The stop opens the recording's page; processing settles once the last chunks are in.
    wait_for(lambda: f"{web.origin}/app/mirvo/{public_id}" in lines(opened_log), timeout=30,
             what="the recording's page opened")
    assert web.wait_for_status(public_id, ["awaiting_confirm"], timeout=120) == "awaiting_confirm"

    folder = os.path.join(os.environ["XDG_DATA_HOME"], "com.velomar.mirvo", "listens", local_ref)
    on_disk = chunk_files(folder)
    uploaded = {chunk["index"]: chunk for chunk in web.chunks(public_id)}
    assert len(on_disk) >= 3, sorted(on_disk)
    assert sorted(uploaded) == sorted(on_disk), (sorted(uploaded), sorted(on_disk))
    for index, data in sorted(on_disk.items()):
        chunk = uploaded[index]
        assert (chunk["requests"], chunk["puts"], chunk["completions"]) == (1, 1, 1), chunk
        assert chunk["byteSize"] == len(data) > 0, (index, chunk["byteSize"], len(data))
        assert web.chunk_bytes(public_id, index) == data, f"chunk {index} differs from the file on disk"
    assert os.path.isdir(folder)

    # Confirmed in the web application: the watch loop deletes the local audio and forgets the tape.
    web.confirm(public_id)
    wait_for(lambda: not os.path.exists(folder), timeout=30, what="the recording folder deleted")
    wait_for(lambda: session.execute("return localStorage.getItem('velomar.mirvo.pending-tapes.v1')") is None,
             timeout=10, what="the pending tape forgotten")
    assert web.recording(public_id)["status"] == "confirmed"


def lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--node", default="node")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        # xdg-open stand-in: records the URL instead of starting a browser.
        bin_dir = os.path.join(temp, "bin")
        os.mkdir(bin_dir)
        opened_log = os.path.join(temp, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{opened_log}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        use_own_folders(temp)
        tones = {"speakers": os.path.join(temp, "speakers.wav"), "micsink": os.path.join(temp, "mic.wav")}
        write_tone(tones["speakers"], 480, 2)
        write_tone(tones["micsink"], 600, 1)
        with DevWeb(port=3000, node=options.node, processing_ms=2000) as web:
            with app_session(options.app) as session:
                run(session, web, options.close_window, opened_log, tones)
    print("e2e recording: passed")


if __name__ == "__main__":
    main()
