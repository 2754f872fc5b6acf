"""The application on a Wayland desktop, under weston's headless compositor with no X display
(GDK_BACKEND=wayland): started as a user starts it, it maps its window, a toplevel titled
"Velomar" that the compositor puts on its output (the client's protocol log, WAYLAND_DEBUG=client),
and quits with status 0 from the tray's "Quit Velomar"; started under WebDriver, it serves and
renders its page.

Usage: wayland_window.py LAUNCHER        (exit 77: weston is not installed)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from harness import invoke, reload_page  # noqa: E402
from webdriver import app_session, use_own_folders, wait_for  # noqa: E402
from tray_quit import quit_from_tray  # noqa: E402

SKIP = 77


def start_weston(temp):
    """weston on a socket of its own in XDG_RUNTIME_DIR; answers the process and the socket's name."""
    name = f"velomar-wayland-{os.getpid()}"
    log = open(os.path.join(temp, "weston.log"), "w")
    weston = subprocess.Popen(
        ["weston", "--backend=headless-backend.so", f"--socket={name}", "--idle-time=0",
         "--width=1280", "--height=800"],
        stdout=log, stderr=subprocess.STDOUT)
    socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
    wait_for(lambda: os.path.exists(socket) or weston.poll() is not None, timeout=30, what="weston's socket")
    if weston.poll() is not None:
        raise AssertionError(f"weston ended with {weston.returncode}: {open(log.name).read()}")
    return weston, name


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# WAYLAND_DEBUG=client lines: " -> " for requests the client sends, without it for events.
REQUEST = re.compile(r"\]\s+-> (\w+)@(\d+)\.(\w+)\((.*)\)$")
EVENT = re.compile(r"\]\s+(\w+)@(\d+)\.(\w+)\((.*)\)$")


def mapped_toplevel(log_text):
    """The wl_surface and app_id of the toplevel titled "Velomar" once the compositor has put it on
    an output (its enter event), else None."""
    surface_of_xdg, xdg_of_toplevel, app_ids, titled = {}, {}, {}, None
    for line in log_text.splitlines():
        request = REQUEST.search(line)
        if request:
            interface, oid, name, args = request.groups()
            if name == "get_xdg_surface":
                ids = re.findall(r"@(\d+)", args)
                surface_of_xdg[ids[0]] = ids[1]
            elif name == "get_toplevel" and interface == "xdg_surface":
                xdg_of_toplevel[re.findall(r"@(\d+)", args)[0]] = oid
            elif interface == "xdg_toplevel" and name == "set_title" and args == '"Velomar"':
                titled = oid
            elif interface == "xdg_toplevel" and name == "set_app_id":
                app_ids[oid] = args.strip('"')
            continue
        event = EVENT.search(line)
        surface = surface_of_xdg.get(xdg_of_toplevel.get(titled))
        if event and surface and event.group(1) == "wl_surface" and event.group(2) == surface \
                and event.group(3) == "enter":
            return surface, app_ids.get(titled)
    return None


def entry_key(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def user_start(app, env, temp):
    log_path = os.path.join(temp, "client.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([app], env={**env, "WAYLAND_DEBUG": "client"},
                                   stdout=subprocess.DEVNULL, stderr=log)
    try:
        def shown():
            if process.poll() is not None:
                raise AssertionError(f"the application ended with {process.returncode}")
            with open(log_path, errors="replace") as f:
                return mapped_toplevel(f.read())
        surface, app_id = wait_for(shown, timeout=90, what='the toplevel "Velomar" on the output')
        print(f'toplevel "Velomar" mapped (wl_surface@{surface}, app_id {app_id!r})')
        # The desktop ties the window to the entry by it: the entry's name and icon show for it.
        wm_class = entry_key(os.path.join(os.path.dirname(app), "com.velomar.mirvo.desktop"), "StartupWMClass")
        assert app_id == wm_class, f"app_id {app_id!r} is not the desktop entry's StartupWMClass {wm_class!r}"
        time.sleep(2)  # the page's first render; the tray is on the bus by now
        assert process.poll() is None, f"the application ended with {process.returncode}"
        wait_for(quit_from_tray, timeout=30, what="the tray's menu")
        status = process.wait(timeout=30)
        assert status == 0, f"the application ended with {status}"
        print("quit from the tray with status 0")
    finally:
        stop(process)



def page_under_webdriver(app, temp):
    status_file = os.path.join(temp, "status")
    wrapper = os.path.join(temp, "velomar-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{app}" "$@"\necho $? > "{status_file}.tmp"\nmv "{status_file}.tmp" "{status_file}"\n')
    os.chmod(wrapper, 0o755)
    with app_session(wrapper) as session:
        # Fresh folders, and no session that another test left in the shared keyring: the page
        # shows its sign-in screen.
        assert invoke(session, "plugin:mirvo-capture|clear_session") == {"ok": None}
        reload_page(session)
        wait_for(lambda: "Sign in with Velomar" in session.execute("return document.body.innerText"),
                 timeout=60, what="the page's sign-in screen")
        print("page served and rendered: its sign-in screen")
        wait_for(quit_from_tray, timeout=30, what="the tray's menu")
        status = wait_for(lambda: os.path.exists(status_file) and open(status_file).read().strip(),
                          timeout=30, what="the application's end")
        assert status == "0", f"the application ended with {status}"


def main():
    app = sys.argv[1]
    if shutil.which("weston") is None:
        print("weston is not installed")
        return SKIP
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        weston, socket = start_weston(temp)
        try:
            for name in ("DISPLAY", "XAUTHORITY"):
                os.environ.pop(name, None)
            os.environ.update({"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": socket})
            user_start(app, dict(os.environ), temp)
            page_under_webdriver(app, temp)
        finally:
            stop(weston)
    print("wayland window: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
