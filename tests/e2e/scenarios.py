"""End-to-end scenarios: WebKitWebDriver drives the real application under the test display.

Usage: scenarios.py --app LAUNCHER --close-window HELPER SCENARIO
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import invoke, scenarios_in  # noqa: E402
from webdriver import app_session, wait_for  # noqa: E402

PAGE_URL = "velomar://localhost/index.html"

# Posts a raw message to the bridge's channel and reports the host's reply text.
RAW_POST = """
const [message, done] = arguments;
try {
  window.webkit.messageHandlers.velomar.postMessage(message).then(
    t => done({reply: t}), e => done({rejected: String(e)}));
} catch (e) { done({thrown: String(e)}); }
"""


def expect_refused(session, key, args, *fragments):
    answer = invoke(session, key, args)
    assert "error" in answer, f"{key} {args} was not refused: {answer}"
    for fragment in fragments:
        assert fragment in answer["error"], f"{key}: {answer['error']!r} lacks {fragment!r}"


def expect_alive(session):
    assert invoke(session, "plugin:app|version") == {"ok": "1.14.5"}


def scenario_page(session, ctx):
    wait_for(lambda: session.execute("return document.readyState") == "complete", what="page load")
    assert session.url() == PAGE_URL, session.url()
    assert session.execute("return document.title") == "Velomar"
    wait_for(lambda: session.execute("return document.querySelector('#app').textContent") != "",
             what="the page script")
    assert session.execute("return [window.innerWidth, window.innerHeight]") == [800, 600]
    # The policy lets the page's own script run and no inline script.
    ran = session.execute_async("""
        const done = arguments[0];
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(s);
        setTimeout(() => done(window.__inlineRan === true), 300);
    """)
    assert ran is False, "an inline script ran"
    # The page cannot be made smaller than its minimum size; the menu bar in the window adds its
    # own height.
    session.call("POST", "/window/rect", {"width": 500, "height": 400})
    rect = wait_for(lambda: (lambda r: r if r["width"] != 800 else None)(session.call("GET", "/window/rect")),
                    timeout=30, what="the resize")
    assert rect["width"] == 720 and rect["height"] > 520, rect
    wait_for(lambda: session.execute("return [window.innerWidth, window.innerHeight]") == [720, 520],
             timeout=30, what="the page at its minimum size")
    png = session.screenshot_png()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 1000
    with open(os.path.join(ctx.out, "page.png"), "wb") as f:
        f.write(png)


def scenario_command(session, ctx):
    assert invoke(session, "plugin:app|version") == {"ok": "1.14.5"}
    assert invoke(session, "plugin:app|name") == {"ok": "Velomar"}
    identifier = invoke(session, "plugin:app|identifier")
    assert identifier.get("ok", "").count(".") >= 2, identifier
    # Calls overlap and each gets its own answer.
    answers = session.execute_async("""
        const done = arguments[0];
        const keys = ['plugin:app|name', 'plugin:app|version', 'plugin:app|name'];
        Promise.all(keys.map(k => window.__VELOMAR_HOST__.invoke(k, {}))).then(done, e => done(String(e)));
    """)
    assert answers == ["Velomar", "1.14.5", "Velomar"], answers


def scenario_event(session, ctx):
    payload = {"text": "quote \" apostrophe ' </script> \u2028 line \u00e9", "n": [1, 2.5, None]}
    got = session.execute_async("""
        const [payload, done] = arguments;
        const host = window.__VELOMAR_HOST__;
        const seen = [];
        host.listen('e2e://ping', e => seen.push(e.payload)).then(async (unlisten) => {
          await host.invoke('plugin:event|emit', {event: 'e2e://ping', payload});
          await host.invoke('plugin:event|emit_to', {target: 'main', event: 'e2e://ping', payload: 2});
          await host.invoke('plugin:event|emit_to', {target: 'other', event: 'e2e://ping', payload: 3});
          await new Promise(r => setTimeout(r, 500));
          await unlisten();
          await host.emit('e2e://ping', 4);
          await new Promise(r => setTimeout(r, 500));
          done(seen);
        }, e => done('listen failed: ' + e));
    """, payload)
    assert got == [payload, 2], got
    expect_refused(session, "plugin:event|emit", {"event": "bad name!"}, "invalid event name")


def scenario_refused(session, ctx):
    # Keys outside the access list, or spelled another way, never reach a command.
    expect_refused(session, "plugin:opener|open_path", {"path": "/"}, "not allowed")
    expect_refused(session, "plugin:deep-link|register", {"protocol": "x"}, "not allowed")
    expect_refused(session, "plugin:app|Version", {}, "not allowed")
    expect_refused(session, "plugin:app|version ", {}, "not allowed")
    expect_refused(session, "no_such_command", {}, "not allowed")
    # Mistyped arguments: the host's argument error names the argument and the command.
    expect_refused(session, "plugin:process|exit", {"code": "zero"}, "`code`", "`exit`")
    expect_refused(session, "plugin:process|exit", {"code": 1.5}, "`code`")
    expect_refused(session, "plugin:process|exit", {}, "`code`", "missing")
    expect_refused(session, "plugin:resources|close", {"rid": -1}, "`rid`", "`close`")
    expect_refused(session, "plugin:resources|close", {"rid": 7}, "invalid")
    expect_refused(session, "plugin:event|listen", {"event": 5, "handler": 1}, "`event`")
    expect_alive(session)


def scenario_foreign(session, ctx):
    # A message without the embedded page's bridge, such as one from a frame of another origin,
    # is refused before any command.
    reply = session.execute_async(RAW_POST, {"token": "guess", "key": "plugin:app|version", "args": {}})
    assert json.loads(reply["reply"]) == {"ok": False, "error": "plugin:app|version not allowed from a remote origin"}, reply
    session.execute("""
        const f = document.createElement('iframe');
        f.id = 'foreign';
        f.setAttribute('sandbox', 'allow-scripts');
        f.srcdoc = '<p>foreign</p>';
        document.body.appendChild(f);
    """)
    frame = wait_for(lambda: session.call("POST", "/element", {"using": "css selector", "value": "#foreign"}),
                     what="the frame")
    session.call("POST", "/frame", {"id": frame})
    origin = session.execute("return self.origin")
    assert origin == "null", origin
    reply = session.execute_async("""
        const done = arguments[0];
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velomar;
        if (!channel) { done({absent: true}); return; }
        channel.postMessage({key: 'plugin:app|version', args: {}}).then(t => done({reply: t}), e => done({rejected: String(e)}));
    """)
    if "absent" not in reply:
        assert json.loads(reply["reply"]) == {
            "ok": False, "error": "plugin:app|version not allowed from a remote origin"}, reply
    assert session.execute("return typeof window.__VELOMAR_HOST__") == "undefined"
    session.call("POST", "/frame/parent", {})
    # Navigation never leaves the embedded origin; web links go to the system browser.
    session.execute("window.location.href = 'https://example.com/away?x=1';")
    time.sleep(1)
    assert session.url() == PAGE_URL, session.url()
    session.execute("""
        const a = document.createElement('a');
        a.id = 'ext'; a.href = 'mailto:someone@example.com'; a.target = '_blank'; a.textContent = 'mail';
        document.body.appendChild(a);
    """)
    link = session.call("POST", "/element", {"using": "css selector", "value": "#ext"})
    session.call("POST", f"/element/{list(link.values())[0]}/click", {})
    opened = wait_for(lambda: ctx.opened(), timeout=30, what="xdg-open")
    wait_for(lambda: len(ctx.opened()) >= 2, timeout=30, what="the second xdg-open")
    assert ctx.opened() == ["https://example.com/away?x=1", "mailto:someone@example.com"], opened
    assert session.url() == PAGE_URL
    expect_alive(session)


def scenario_malformed(session, ctx):
    def refused(message, fragment):
        answer = session.execute_async(RAW_POST, message, timeout=300)
        assert "reply" in answer, answer
        reply = json.loads(answer["reply"])
        assert reply["ok"] is False and fragment in reply["error"], (message if len(str(message)) < 200 else "huge", reply)

    refused(42, "not an object")
    refused("text", "not an object")
    refused([1, 2], "not an object")
    refused(None, "not an object")
    refused({}, "no command")
    refused({"key": 5}, "no command")
    refused({"key": ""}, "no command")
    refused({"key": "plugin:app|version", "args": 3}, "not an object")
    session.set_script_timeout(300000)
    answer = session.execute_async("""
        const done = arguments[0];
        const huge = 'x'.repeat(17 * 1024 * 1024);
        window.webkit.messageHandlers.velomar.postMessage({key: 'plugin:app|version', args: {huge}})
          .then(t => done({reply: t}), e => done({rejected: String(e)}));
    """, timeout=300)
    reply = json.loads(answer["reply"])
    assert reply["ok"] is False and "too large" in reply["error"], reply
    # Deep nesting is refused as it is read, and the call is answered.
    answer = session.execute_async("""
        const done = arguments[0];
        let deep = [];
        for (let i = 0; i < 100000; i++) deep = [deep];
        window.__VELOMAR_HOST__.invoke('plugin:app|version', {deep})
          .then(v => done({resolved: v}), e => done({rejected: String(e)}));
    """, timeout=300)
    assert "nested too deeply" in answer.get("rejected", ""), answer
    expect_alive(session)


def scenario_hidden_timers(session, ctx):
    # Closing the window hides it; a 1 s interval of the page keeps its pace while hidden.
    session.execute("""
        window.__ticks = [];
        window.__timer = setInterval(() => window.__ticks.push(performance.now()), 1000);
    """)
    subprocess.run([ctx.close_window, "Velomar"], check=True, timeout=30)
    wait_for(lambda: session.execute("return document.visibilityState") == "hidden", timeout=30,
             what="the hidden page")
    start = session.execute("return performance.now()")
    time.sleep(62)
    ticks = session.execute("clearInterval(window.__timer); return window.__ticks")
    window = [t for t in ticks if start <= t <= start + 60000]
    gaps = [b - a for a, b in zip(window, window[1:])]
    assert len(window) >= 55, f"{len(window)} ticks in 60 s while hidden"
    assert 900 <= statistics.median(gaps) <= 1100, statistics.median(gaps)
    assert max(gaps) < 3000, max(gaps)
    assert session.execute("return document.visibilityState") == "hidden"
    expect_alive(session)


SCENARIOS = scenarios_in(globals())


class Context:
    def __init__(self, out, close_window, log):
        self.out = out
        self.close_window = close_window
        self.log = log

    def opened(self):
        try:
            with open(self.log) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        # xdg-open stand-in: records the URL instead of starting a browser.
        bin_dir = os.path.join(temp, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(temp, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
        ctx = Context(os.environ.get("VELOMAR_E2E_OUT", temp), options.close_window, log)
        with app_session(options.app) as session:
            SCENARIOS[options.scenario](session, ctx)
    print(f"e2e {options.scenario}: passed")


if __name__ == "__main__":
    main()
