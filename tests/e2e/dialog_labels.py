"""End to end: a native question asked with the page's French button texts.

The dialog's buttons carry the texts the page sends ("Oui", "Non") whatever the process's own
locale: Alt+O answers Yes and Alt+N answers No, keys that the toolkit's own English buttons
(_Yes, _No) would not both take. The dialog is answered with xdotool under Xvfb.

Usage: dialog_labels.py --app LAUNCHER
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import app_session, use_own_folders, wait_for  # noqa: E402

ASK = """
window.__dialogAnswer = null;
window.__VELOMAR_HOST__.invoke(arguments[0], arguments[1]).then(
  (value) => { window.__dialogAnswer = JSON.stringify(value); },
  (error) => { window.__dialogAnswer = "error: " + error; });
"""

QUESTION = {"message": "Supprimer ce mirvo ?", "title": "Velomar question", "kind": "warning",
            "buttons": "YesNo", "yesLabel": "Oui", "noLabel": "Non", "okLabel": "OK"}


def answer(session, args, keys):
    session.execute(ASK, "plugin:dialog|message", args)
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + args["title"] + "$"],
                           capture_output=True, text=True, timeout=60, check=True)
    window = found.stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
    subprocess.run(["xdotool", "key", keys], check=True, timeout=30)
    text = wait_for(lambda: session.execute("return window.__dialogAnswer;"), what="the dialog's answer")
    assert not text.startswith("error: "), text
    return json.loads(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as temp:
        use_own_folders(temp)
        with app_session(options.app) as session:
            assert answer(session, QUESTION, "alt+o") == "Yes"
            assert answer(session, QUESTION, "alt+n") == "No"
            english = dict(QUESTION, yesLabel="Yes", noLabel="No")
            assert answer(session, english, "alt+y") == "Yes"
    print("e2e dialog labels: passed")


if __name__ == "__main__":
    main()
