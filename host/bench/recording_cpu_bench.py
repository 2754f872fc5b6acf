"""CPU while recording, with the window hidden and with it shown: the application and its web-view
processes beside the capture engine alone, in one run (a program, not a test; run it inside
scripts/test-env.sh).

    python3 host/bench/recording_cpu_bench.py build/Velomar.app/velomar [SECONDS]

1. Signs a user of the development web application (tests/devweb, started on the built origin's
   port 3000) in through WebDriver and gives the consent, then ends that session: WebDriver keeps
   WebKit's compositing, so the measured application is started again without it.
2. Hidden: starts the application as a user does, closes its window to the tray, plays tones into
   the test audio server's microphone and speakers, starts a recording from the tray's menu over
   D-Bus, and measures the CPU of the application and every process under it over SECONDS (default
   60), with its busiest threads; then stops the recording from the tray.
3. Shown: the same with the window left open, measured on the Listen pane and then, after a click
   on its navigation button (xdotool), on Recents, SECONDS each.
4. Runs the capture engine alone for as long (build/capture-engine/listen_bench, beside the
   launcher's build folder) on the same audio server.
The application's own cost while recording is the hidden figure less the engine's; the window's
cost is each shown figure less the hidden one.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from devweb import DevWeb  # noqa: E402
from page_flows import App, app_running  # noqa: E402
from recording import write_tone  # noqa: E402
from tray_scenarios import click, tooltip  # noqa: E402
from webdriver import INVOKE, use_own_folders, wait_for  # noqa: E402

CONSENT = "velomar.mirvo.consent.v1"
TICKS = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stat_fields(path):
    """The fields after the command name of a /proc stat file (state is field 0)."""
    text = read(path)
    close = text.rfind(")")
    return text[close + 2:].split() if close >= 0 else []


def process_tree(top):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(f"/proc/{name}/stat")
            if len(fields) > 1:
                children.setdefault(int(fields[1]), []).append(int(name))
    tree = [top]
    for pid in tree:
        tree.extend(children.get(pid, []))
    return tree


def kind_of(pid, top):
    if pid == top:
        return "app"
    command = read(f"/proc/{pid}/cmdline")
    for marker, kind in (("WebKitWebProcess", "web"), ("WebKitNetworkProcess", "network")):
        if marker in command:
            return kind
    return "other"


def ticks(fields):
    return int(fields[11]) + int(fields[12])  # utime + stime


def sample(top):
    """Ticks by process kind, and by thread of the application (name -> ticks)."""
    kinds, threads = {}, {}
    for pid in process_tree(top):
        fields = stat_fields(f"/proc/{pid}/stat")
        if len(fields) > 12:
            kind = kind_of(pid, top)
            kinds[kind] = kinds.get(kind, 0) + ticks(fields)
    for tid in os.listdir(f"/proc/{top}/task"):
        fields = stat_fields(f"/proc/{top}/task/{tid}/stat")
        if len(fields) > 12:
            name = read(f"/proc/{top}/task/{tid}/comm").strip()
            threads[name] = threads.get(name, 0) + ticks(fields)
    return kinds, threads


def percent(delta_ticks, seconds):
    return 100.0 * delta_ticks / TICKS / seconds


def tray_tooltip():
    """The tray's tool tip, or None while the application has not put its tray on the bus."""
    try:
        return tooltip()
    except subprocess.CalledProcessError:
        return None


def sign_in(launcher, web):
    """The default user's session stored and the consent given, through WebDriver."""
    user = web.default_user()
    app = App(launcher)
    try:
        session = app.start()
        stored = session.execute_async(INVOKE, "plugin:mirvo-capture|store_session",
                                       {"session": {key: user[key] for key in ("token", "name", "org", "locale")}})
        assert stored == {"ok": None}, "the session could not be stored"
        session.execute("localStorage.setItem(arguments[0], '1')", CONSENT)
        time.sleep(2)  # local storage is written behind the page
    finally:
        app.close()


# The Recents button of the sidebar, in the window's coordinates: below the 25-high menu bar, the
# sidebar's 16 and the brand's 68, the third of the navigation's 36-high buttons, 4 apart.
RECENTS_BUTTON = (100, 207)


def window_of(pid):
    return subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid), "--name", "^Velomar$"],
                          check=True, capture_output=True, text=True, timeout=60).stdout.split()[0]


def open_recents(pid):
    window = window_of(pid)
    subprocess.run(["xdotool", "mousemove", "--window", window, *map(str, RECENTS_BUTTON), "click", "1"],
                   check=True, timeout=30)
    # The pointer rests on the sidebar's spacer, which has no hover tint.
    subprocess.run(["xdotool", "mousemove", "--window", window, "100", "400"], check=True, timeout=30)


def cpu_over(top, seconds):
    """The CPU of the process tree by kind, and of the top process by thread, over SECONDS."""
    before, threads_before = sample(top)
    started = time.monotonic()
    time.sleep(seconds)
    after, threads_after = sample(top)
    elapsed = time.monotonic() - started
    by_kind = {kind: percent(after[kind] - before.get(kind, 0), elapsed) for kind in after}
    by_thread = {name: percent(threads_after[name] - threads_before.get(name, 0), elapsed)
                 for name in threads_after}
    return elapsed, by_kind, by_thread


def measure(launcher, close_window, seconds, tones, shown):
    """Hidden: one figure; shown: the Listen pane's, then Recents'. Each (label, elapsed, kinds, threads)."""
    process = subprocess.Popen([launcher], start_new_session=True)
    players = []
    figures = []
    try:
        wait_for(lambda: app_running() and tray_tooltip() == "Velomar", timeout=60, what="the tray")
        time.sleep(5)  # the page's start-up: recents, timers, listeners
        if not shown:
            subprocess.run([close_window, "Velomar"], check=True, timeout=30)
        players = [subprocess.Popen(["paplay", "--device=speakers", tones[0]]),
                   subprocess.Popen(["paplay", "--device=micsink", tones[1]])]
        time.sleep(1)
        click("Start listening")
        wait_for(lambda: tray_tooltip() == "Listening", timeout=60, what="the tray to show the recording")
        time.sleep(5)  # the recording's first upload bookkeeping
        if not shown:
            figures.append(("window hidden", *cpu_over(process.pid, seconds)))
        else:
            figures.append(("window shown, Listen pane", *cpu_over(process.pid, seconds)))
            open_recents(process.pid)
            time.sleep(3)
            figures.append(("window shown, Recents", *cpu_over(process.pid, seconds)))
        click("Stop listening")
        wait_for(lambda: tray_tooltip() == "Velomar", timeout=60, what="the tray after the stop")
    finally:
        for player in players:
            player.terminate()
            player.wait(timeout=30)
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=60)
    return figures


def engine_alone(launcher, seconds):
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(launcher))), "capture-engine",
                         "listen_bench")
    out = subprocess.run([bench, str(seconds)], check=True, capture_output=True, text=True,
                         timeout=seconds * 3 + 60).stdout
    match = re.search(r"CPU seconds per recorded minute: engine ([\d.]+)", out)
    if not match:
        raise SystemExit("listen_bench printed no engine figure:\n" + out)
    return 100.0 * float(match.group(1)) / 60.0


def print_figure(label, elapsed, by_kind, by_thread):
    total = sum(by_kind.values())
    print(f"recording, {label}, {elapsed:.0f} s: application and its processes {total:.2f} % of one core "
          f"({', '.join(f'{k} {v:.2f}' for k, v in sorted(by_kind.items()))})")
    busiest = sorted(by_thread.items(), key=lambda item: -item[1])[:8]
    print("  busiest threads of the application process: "
          + ", ".join(f"{name} {value:.2f}" for name, value in busiest))
    return total


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: recording_cpu_bench.py LAUNCHER [SECONDS]")
    launcher = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) == 3 else 60
    build = os.path.dirname(os.path.dirname(launcher))
    close_window = os.path.join(build, "tests", "velomar_e2e_close_window")
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        tones = (os.path.join(temp, "speakers.wav"), os.path.join(temp, "mic.wav"))
        write_tone(tones[0], 480, 2)
        write_tone(tones[1], 600, 1)
        with DevWeb(port=3000) as web:
            sign_in(launcher, web)
            figures = measure(launcher, close_window, seconds, tones, shown=False)
            figures += measure(launcher, close_window, seconds, tones, shown=True)
            recordings = web.recordings()
        if len(recordings) != 2:
            raise SystemExit(f"expected two recordings in the web application, found {len(recordings)}")
    engine = engine_alone(launcher, seconds)
    totals = [print_figure(*figure) for figure in figures]
    print(f"capture engine alone (listen_bench {seconds}): {engine:.2f} % of one core")
    print(f"application and web view beside the engine, window hidden: {totals[0] - engine:+.2f} % of one core")
    for (label, *_), total in zip(figures[1:], totals[1:]):
        print(f"{label}, beside the window hidden: {total - totals[0]:+.2f} % of one core")


if __name__ == "__main__":
    main()
