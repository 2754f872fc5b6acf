"""Bridge benchmark (a program, not a test; run it inside scripts/test-env.sh): 1,000 sequential
round trips of a trivial command (plugin:app|version) through window.__VELOMAR_HOST__, timed in
the page. The peer is the same number of raw messages that the host refuses at once, before any
dispatch: the web view's own message cost.
Usage: bridge_bench.py LAUNCHER
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from webdriver import Driver, Session, wait_for  # noqa: E402

LOOP = """
const [count, raw, done] = arguments;
const host = window.__VELOMAR_HOST__;
const channel = window.webkit.messageHandlers.velomar;
(async () => {
  // The page clock counts whole milliseconds, so trips are timed in batches of ten.
  const batch = 10;
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < count / batch; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) {
      if (raw) { await channel.postMessage(42); } else { await host.invoke('plugin:app|version', {}); }
    }
    times.push((performance.now() - t0) / batch);
  }
  const total = performance.now() - begin;
  times.sort((a, b) => a - b);
  done({median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)],
        total});
})().catch(e => done({error: String(e)}));
"""


def main():
    driver = Driver()
    session = None
    try:
        session = Session(driver, sys.argv[1])
        session.set_script_timeout(600000)
        wait_for(lambda: session.execute("return document.readyState") == "complete", what="page")
        session.execute_async(LOOP, 100, False, timeout=600)  # warm-up
        bridge = session.execute_async(LOOP, 1000, False, timeout=600)
        peer = session.execute_async(LOOP, 1000, True, timeout=600)
        print(f"bridge, 1,000 sequential round trips of plugin:app|version: median {bridge['median']:.2f} ms "
              f"(batches of 10), p95 {bridge['p95']:.2f} ms, mean {bridge['total'] / 1000:.3f} ms")
        print(f"peer, 1,000 raw messages refused before dispatch: median {peer['median']:.2f} ms, "
              f"mean {peer['total'] / 1000:.3f} ms; ratio of means {bridge['total'] / peer['total']:.2f}")
    finally:
        if session is not None:
            session.quit()
        driver.close()


if __name__ == "__main__":
    main()
