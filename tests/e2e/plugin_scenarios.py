"""End-to-end scenarios of the recording plugin: the page calls its commands in the real
application, driven by WebKitWebDriver under the test display.

Usage: plugin_scenarios.py --app LAUNCHER SCENARIO
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import invoke, scenarios_in  # noqa: E402
from webdriver import app_session  # noqa: E402


def capture(session, command, args=None):
    """A command of the recording plugin."""
    return invoke(session, "plugin:mirvo-capture|" + command, args)


def scenario_status(session):
    answer = capture(session, "listen_status", {"extra": [1, 2]})
    assert answer == {"ok": {"listening": False, "elapsedSeconds": 0, "localRef": ""}}, answer
    answer = capture(session, "stop_listen")
    assert answer == {"ok": {"localRef": "", "durationSeconds": 0, "filename": "mirvo.wav",
                             "contentType": "audio/wav", "byteSize": 0}}, answer
    # The records reach the page in their fixed key order.
    keys = session.execute_async(
        "const done = arguments[0];"
        "window.__VELOMAR_HOST__.invoke('plugin:mirvo-capture|stop_listen', {})"
        ".then(v => done(Object.keys(v).join(',')), e => done(String(e)));")
    assert keys == "localRef,durationSeconds,filename,contentType,byteSize", keys
    answer = capture(session, "list_local_chunks", {"localRef": " nothing-yet "})
    assert answer == {"ok": []}, answer


def scenario_refused(session):
    for ref in ["", "  ", ".", "..", "a..b", "a/b", "a\\b", "../escape"]:
        for command in ["list_local_chunks", "prepare_chunks", "discard_local", "read_local_audio"]:
            answer = capture(session, command, {"localRef": ref})
            assert answer == {"error": "Invalid localRef."}, (command, ref, answer)
    answer = capture(session, "upload_local_chunk",
                    {"localRef": "rec", "index": 1.5, "url": "http://127.0.0.1:1/", "contentType": "audio/mp4"})
    assert "error" in answer and "`index`" in answer["error"] and "upload_local_chunk" in answer["error"], answer
    answer = capture(session, "Listen_status")
    assert "error" in answer and "Invalid localRef." not in answer["error"], answer
    # The page still gets answers afterwards.
    assert "ok" in capture(session, "listen_status")


SCENARIOS = scenarios_in(globals())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    with app_session(options.app) as session:
        SCENARIOS[options.scenario](session)
    print(f"plugin e2e {options.scenario}: passed")


if __name__ == "__main__":
    main()
