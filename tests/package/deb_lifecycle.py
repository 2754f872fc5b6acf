"""The Debian package from scripts/make-deb.sh, as a user meets it: lintian finds no error and no
warning beyond those the README explains; apt installs it into this machine; its desktop entry
handles velomar-mirvo: links; started from the entry's Exec line the application shows its
window, writes no desktop entry or scheme registration of its own into the user's folders, and
its updater leaves updates to the package manager; it quits from the tray with status 0; and
`apt-get remove --purge` leaves none of its files, while the user's data folder stays.

Usage: deb_lifecycle.py DEB      (inside scripts/test-env.sh, as root; exit 77 when not root)

The package goes into the machine itself, not into an extracted tree: that is how dpkg's
triggers, the dependencies and the removal are tried for real. A lock keeps two runs apart, and
a package already installed is left alone (the test fails instead).
"""
import fcntl
import os
import shlex
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
from webdriver import INVOKE, app_session, use_own_folders, wait_for  # noqa: E402
from tray_quit import quit_from_tray  # noqa: E402

SKIP = 77
IDENTIFIER = "com.velomar.mirvo"
ENTRY = f"/usr/share/applications/{IDENTIFIER}.desktop"
BUNDLE = "/usr/lib/velomar/Velomar.app"
# The warnings the README explains (its packaging limits); any other warning fails.
EXPLAINED_WARNINGS = {"no-manual-page"}
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "--no-install-recommends"]
# The application writes the user's own entry 5 s after start when it is not the package's.
REGISTRATION_DELAY = 5


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=900, **kwargs).stdout


def installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "velomar"], capture_output=True, text=True)
    return result.returncode == 0 and "ok installed" in result.stdout


def check_lintian(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True, timeout=900)
    print(result.stdout.rstrip() or "lintian: no tags")
    assert result.returncode == 0, f"lintian found errors: {result.stderr}"
    warnings = {line.split(": ")[2].split()[0] for line in result.stdout.splitlines() if line.startswith("W: ")}
    unexplained = warnings - EXPLAINED_WARNINGS
    assert not unexplained, f"lintian warnings the README does not explain: {sorted(unexplained)}"


def desktop_entry():
    entry = {}
    with open(ENTRY) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                entry.setdefault(key, value)
    return entry


def check_installed_files(files):
    for path in ("/usr/bin/velomar", f"{BUNDLE}/velomar", f"{BUNDLE}/package-managed", ENTRY,
                 f"/usr/share/icons/hicolor/32x32/apps/{IDENTIFIER}.png",
                 "/usr/share/doc/velomar/copyright", "/usr/share/doc/velomar/changelog.gz"):
        assert path in files and os.path.exists(path), f"the package lacks {path}"
    assert os.path.realpath("/usr/bin/velomar") == f"{BUNDLE}/velomar"
    entry = desktop_entry()
    assert "x-scheme-handler/velomar-mirvo" in entry["MimeType"].split(";"), entry
    assert "NoDisplay" not in entry, "the package's entry shows in the applications menu"
    handler = run("xdg-mime", "query", "default", "x-scheme-handler/velomar-mirvo").strip()
    assert handler == f"{IDENTIFIER}.desktop", f"velomar-mirvo: links go to {handler!r}"
    print(f"installed: {len(files)} paths; velomar-mirvo: links open {handler}")


def exec_line(entry):
    """The Exec line's program and arguments, without its field codes."""
    return [arg for arg in shlex.split(entry["Exec"]) if not (len(arg) == 2 and arg[0] == "%")]


def start_from_entry(temp):
    command = exec_line(desktop_entry())
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = subprocess.run(["timeout", "90", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                str(process.pid), "--name", "^Velomar$"], capture_output=True)
        assert shown.returncode == 0, f"no window from {command}"
        print(f"started from the entry's Exec line ({shlex.join(command)}): window shown")
        time.sleep(REGISTRATION_DELAY + 3)
        assert process.poll() is None, f"the application ended with {process.returncode}"
        data = os.environ["XDG_DATA_HOME"]
        for written in (f"applications/{IDENTIFIER}.desktop", f"icons/hicolor/32x32/apps/{IDENTIFIER}.png"):
            assert not os.path.exists(os.path.join(data, written)), f"the application wrote {written}"
        mimeapps = os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list")
        assert not os.path.exists(mimeapps), "the application registered its scheme in mimeapps.list"
        wait_for(quit_from_tray, timeout=30, what="the tray's menu")
        status = process.wait(timeout=30)
        assert status == 0, f"the application ended with {status}"
        print("no user desktop entry or registration written; quit from the tray with status 0")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()



def check_updater():
    with app_session(f"{BUNDLE}/velomar") as session:
        answer = session.execute_async(INVOKE, "plugin:updater|check", {})
        assert answer == {"ok": {"packageManaged": True}}, answer
    print("the updater leaves updates to the package manager")


def check_removed(files, data_folder):
    run(*APT, "remove", "--purge", "velomar")
    assert not installed(), "velomar is still installed"
    left = [path for path in files if os.path.lexists(path) and not os.path.isdir(path)]
    left += [path for path in ("/usr/lib/velomar", "/usr/share/doc/velomar") if os.path.lexists(path)]
    assert not left, f"left after the purge: {left}"
    assert os.path.isdir(data_folder), "the purge took the user's data folder"
    print("removed with --purge: none of its files left; the user's data folder stays")


def main():
    deb = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("not root: apt cannot install the package")
        return SKIP
    check_lintian(deb)
    with open("/tmp/velomar-system-package.lock", "w") as lock, \
            tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        fcntl.flock(lock, fcntl.LOCK_EX)
        assert not installed(), "a velomar package is installed already: remove it before this test"
        use_own_folders(temp)
        try:
            run(*APT, "install", deb)
            files = [line for line in run("dpkg-query", "-L", "velomar").splitlines() if line not in ("", "/.")]
            check_installed_files(files)
            start_from_entry(temp)
            check_updater()
            data_folder = os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER)
            check_removed(files, data_folder)
        finally:
            if installed():
                subprocess.run([*APT, "remove", "--purge", "velomar"], capture_output=True, timeout=900)
    print("debian package: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
