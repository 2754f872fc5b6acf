"""The end-to-end scenarios' shared harness: the page call (`invoke`), the scenario runner's table,
and the helpers for media (chunk files, their durations by ffprobe, WAV files), the page's native
dialogs (xdotool under Xvfb) and the application's process.

Every scenario script loads it beside itself, as it loads webdriver.py:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from harness import invoke, scenarios_in
"""
import os
import re
import signal
import struct
import subprocess
import sys
import time

from webdriver import INVOKE, Driver, WebDriverError, wait_for

__all__ = ["invoke", "scenarios_in", "reload_page", "sign_in_stored", "BUS_NAME", "app_running", "AAC_FRAME_SECONDS", "chunk_paths", "chunk_seconds", "audio_seconds",
           "wav_seconds", "SPY_DIALOGS", "shown_windows", "answer_dialog", "application_pid", "kill_application",
           "alive", "forget_session"]

# The application's name on the session bus (its single instance, its menus and its tray).
BUS_NAME = "com.velomar.mirvo"

# One AAC frame at 48 kHz: what each chunk's cut may add or drop.
AAC_FRAME_SECONDS = 1024 / 48000


def invoke(session, key, args=None):
    """One page call through the bridge: {"ok": value} or {"error": text}."""
    return session.execute_async(INVOKE, key, {} if args is None else args)


def scenarios_in(namespace):
    """The scenario table of a script: its functions named scenario_<name>, by name."""
    return {name[len("scenario_"):]: fn for name, fn in namespace.items() if name.startswith("scenario_")}


def reload_page(session):
    """Reloads the page and waits until it is drawn again."""
    session.execute("setTimeout(() => location.reload(), 0)")
    time.sleep(1)

    def drawn():
        try:
            return (session.execute("return document.readyState") == "complete" and
                    session.execute("const e = document.getElementById('app'); return e ? e.textContent : ''") != "")
        except WebDriverError:
            return False

    wait_for(drawn, what="the reloaded page")


def sign_in_stored(session, user, locale=None):
    """Signs the page in as `user` through the stored session, with the consent given.

    A scenario before this one may have left its session in the shared keyring, with a token that
    this run's web application never issued: the page started with it, and its sign-out on the 401
    must not land after the session stored here. So the keyring is cleared and the page reloaded
    first, and a load waits behind whatever the old page had asked of the store."""
    assert invoke(session, "plugin:mirvo-capture|clear_session") == {"ok": None}
    reload_page(session)
    assert invoke(session, "plugin:mirvo-capture|load_session") == {"ok": None}
    stored = invoke(session, "plugin:mirvo-capture|store_session",
                    {"session": {"token": user["token"], "name": user["name"], "org": user["org"],
                                 "locale": locale or user["locale"]}})
    assert stored == {"ok": None}, stored
    session.execute("localStorage.setItem('velomar.mirvo.consent.v1', '1'); setTimeout(() => location.reload(), 0);")

    def signed_in():
        try:
            return session.execute(
                "const e = document.querySelector('.sidebar-name'); return e ? e.textContent : null;") == user["name"]
        except WebDriverError:  # the script met the page's unload
            return False

    try:
        wait_for(signed_in, what=f"the page signed in as {user['name']!r}")
    except AssertionError:
        print("page:", session.execute("return document.body.innerText"), file=sys.stderr)
        raise


# ---- media

def chunk_paths(folder):
    """Chunk index -> file path (the names carry the index with leading zeros)."""
    found = {}
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        match = re.fullmatch(r"chunk-(\d+)\.m4a", name)
        if match:
            found[int(match.group(1))] = os.path.join(folder, name)
    return found


def chunk_seconds(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"ffprobe {os.path.basename(path)}: {done.stderr.strip()}"
    return float(done.stdout.strip())


def audio_seconds(folder):
    """The recorded audio: per rotated pair index, and for the current pair (None), the longer of
    its microphone and system files, as the chunk made from it lasts."""
    pairs = {}
    for name in os.listdir(folder):
        match = re.fullmatch(r"(?:mic|system)(?:-(\d+))?\.wav", name)
        if match:
            index = None if match.group(1) is None else int(match.group(1))
            pairs[index] = max(pairs.get(index, 0.0), wav_seconds(os.path.join(folder, name)))
    return pairs


def wav_seconds(path):
    """The audio a WAV file holds: its data chunk as far as the file really reaches, so a file whose
    process was killed between two header updates counts what it holds."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", f"{os.path.basename(path)} is not a WAV file"
    offset, rate, block = 12, None, None
    while offset + 8 <= len(raw):
        kind, size = raw[offset:offset + 4], struct.unpack("<I", raw[offset + 4:offset + 8])[0]
        body = offset + 8
        if kind == b"fmt ":
            rate, block = struct.unpack("<I", raw[body + 4:body + 8])[0], struct.unpack("<H", raw[body + 12:body + 14])[0]
        elif kind == b"data":
            assert rate and block, f"{os.path.basename(path)}: data before its format"
            return (min(size, len(raw) - body) // block) / rate
        offset = body + size + (size & 1)
    return 0.0


# ---- the page's native dialogs

# Notes the page's native dialogs (their message, title and buttons) in window.__dialogs on their
# way to the host: the dialog's own text is out of WebDriver's and xdotool's reach.
SPY_DIALOGS = """
const channel = window.webkit.messageHandlers.velomar;
window.__dialogs = [];
const post = channel.postMessage.bind(channel);
channel.postMessage = (message) => {
  if (message && message.key === "plugin:dialog|message") {
    const { message: text, title, buttons } = message.args;
    window.__dialogs.push({ text, title, buttons });
  }
  return post(message);
};
return true;
"""


def shown_windows(pid):
    """The shown windows of the process titled "Velomar": the main window and its dialogs."""
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Velomar$"],
                          capture_output=True, text=True, timeout=30)
    return {int(line) for line in done.stdout.split()}


def answer_dialog(session, pid, before, known, keys):
    """Waits for the page's next native dialog (window.__dialogs beyond `before`) and its window (a
    shown window of `pid` not in `known`), focuses it and presses `keys` (xdotool's names; there is
    no window manager under Xvfb). Answers what the page asked the dialog to show, once the answer
    has closed it."""
    noted = wait_for(lambda: (session.execute("return window.__dialogs") or [None] * before)[before:],
                     timeout=60, what="the page's dialog")
    window = wait_for(lambda: sorted(shown_windows(pid) - known), timeout=30, what="the dialog's window")[0]
    # Pressed again only while the dialog is still shown: a key sent before the toolkit took the
    # focus is lost.
    deadline = time.monotonic() + 60
    while window in shown_windows(pid):
        assert time.monotonic() < deadline, "the dialog stays after its answer"
        # The window may be gone by now: then the focus fails and nothing is pressed.
        if subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], timeout=30,
                          stderr=subprocess.DEVNULL).returncode == 0:
            subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True, timeout=30)
        try:
            wait_for(lambda: window not in shown_windows(pid), timeout=5, what="the dialog closed by its answer")
        except AssertionError:
            pass
    return noted[0]


# ---- the application's process

def app_running():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", BUS_NAME],
                         capture_output=True, text=True, timeout=30).stdout
    return "true" in out


def application_pid():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                          BUS_NAME], check=True, capture_output=True, text=True, timeout=30).stdout
    return int(out.strip().strip("(),").split()[-1])


def kill_application(app):
    """SIGKILL, as a crash or a power cut would end it; the driver is started anew for the next start."""
    os.kill(application_pid(), signal.SIGKILL)
    wait_for(lambda: not app_running(), timeout=60, what="the killed application's end")
    forget_session(app)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def forget_session(app):
    """The application ended under its driver's session: a new driver for the next start."""
    app.session = None
    app.driver.close()
    app.driver = Driver()
