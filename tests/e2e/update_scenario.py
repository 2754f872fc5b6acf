"""End to end of an update: version A runs from a bundle folder, a loopback server offers version B
made by scripts/make-update.sh, the page takes it through the updater's commands (check, download
with its events, the relaunch, install, quit), the bundle is replaced, and the application comes
back from the same folder as version B.

Usage: update_scenario.py --bundle-a DIR --bundle-b DIR --key SECRET_KEY --port N --make-update SCRIPT
"""
import argparse
import errno
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import invoke  # noqa: E402
from webdriver import WebDriverError, app_session, wait_for  # noqa: E402

VERSION_B = "99.0.0"

# Listens on a channel of its own, downloads, and answers the events seen.
DOWNLOAD = """
const [rid, done] = arguments;
const host = window.__VELOMAR_HOST__;
const events = [];
const channel = "updater-download-e2e";
host.listen(channel, (e) => events.push(e.payload))
  .then(() => host.invoke("plugin:updater|download", { rid, onEvent: channel }))
  .then(() => setTimeout(() => done({ ok: events }), 500), (e) => done({ error: String(e) }));
"""


def processes_of(launcher):
    """Ids of the processes whose executable is the launcher file now at that path."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == launcher:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def serve(folder, port, served=None, gate=None):
    """Serves `folder` on the loopback port; the path of every request answered is appended to
    `served` when given. With a `gate` (a threading.Event), an archive's download waits while the
    gate is closed, and its path is appended to `gate.waiting` meanwhile."""

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def do_GET(self):  # noqa: N802
            if gate is not None and self.path.endswith(".tar.gz") and not gate.is_set():
                gate.waiting.append(self.path)
                gate.wait(120)
            super().do_GET()

        def log_request(self, code="-", size="-"):
            if served is not None:
                served.append(self.path)

        def log_message(self, *args):
            pass

    # The port is fixed in the builds' configuration; another run may hold it a while.
    deadline = time.monotonic() + 120
    while True:
        try:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(2)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def offer_update(temp, options):
    """Version A copied into a bundle folder of `temp`, and version B packed and signed into
    temp/out with its manifest, to be served on `options.port`. Answers A's launcher and the folder
    to serve."""
    bundle = os.path.join(temp, "apps", "Velomar.app")
    shutil.copytree(options.bundle_a, bundle, symlinks=True)
    out = os.path.join(temp, "out")
    subprocess.run([options.make_update, "--bundle", options.bundle_b, "--key", options.key,
                    "--unencrypted", "--version", VERSION_B, "--notes", "e2e",
                    "--url", f"http://127.0.0.1:{options.port}/Velomar.app.tar.gz", "--out", out],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
    return os.path.join(bundle, "velomar"), out


def same_file(path, other):
    with open(path, "rb") as a, open(other, "rb") as b:
        return a.read() == b.read()


def stop_all(launcher):
    for pid in processes_of(launcher):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_for(lambda: not processes_of(launcher), timeout=30, what="the application's end")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--bundle-a", "--bundle-b", "--key", "--make-update"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        launcher, out = offer_update(temp, options)
        archive_size = os.path.getsize(os.path.join(out, "Velomar.app.tar.gz"))
        server = serve(out, options.port)
        try:
            with app_session(launcher) as session:
                version = invoke(session, "plugin:app|version")
                assert version["ok"] != VERSION_B, version
                offer = invoke(session, "plugin:updater|check")["ok"]
                assert offer and offer["version"] == VERSION_B, offer
                refused = invoke(session, "plugin:updater|install", {"rid": offer["rid"]})
                assert refused == {"error": "The update has not been downloaded."}, refused
                events = session.execute_async(DOWNLOAD, offer["rid"], timeout=120)
                assert "ok" in events, events
                events = events["ok"]
                assert events[0] == {"event": "Started", "data": {"contentLength": archive_size}}, events[0]
                assert events[-1] == {"event": "Finished"}, events[-1]
                assert sum(e["data"]["chunkLength"] for e in events[1:-1]) == archive_size
                assert invoke(session, "schedule_app_relaunch") == {"ok": None}
                assert invoke(session, "plugin:updater|install", {"rid": offer["rid"]}) == {"ok": None}
                assert same_file(launcher, os.path.join(options.bundle_b, "velomar")), "the bundle was not replaced"
                try:
                    invoke(session, "quit_for_update")
                except WebDriverError:
                    pass  # the answer races the end of the process
            # The relaunch script starts the new launcher from the same folder.
            wait_for(lambda: processes_of(launcher), timeout=90, what="the relaunched application")
            stop_all(launcher)
            with app_session(launcher) as session:
                assert invoke(session, "plugin:app|version") == {"ok": VERSION_B}
                assert invoke(session, "plugin:updater|check") == {"ok": None}
        finally:
            server.shutdown()
            stop_all(launcher)
    print("e2e update: passed")


if __name__ == "__main__":
    main()
