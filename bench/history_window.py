"""The history's event in the real window, on the real core: the batch window's harness
(tests/desktop/batch_window.cpp) records a history of many runs, then one entry is removed from
the History screen. For each: how long from the change to the page drawn, the page's longest task
over it (the longest gap between two beats of a timer, as bench/pond_window.py measures it) and
how far the window's web process grew above its size just before. Run it with the harness of a
build before a change and of one after, to compare.

Run under a private X server: tests/desktop/with-display.sh python3 bench/history_window.py
    <batch-window-harness> [ENTRIES]
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "desktop"))
sys.path.insert(0, here)
from webdriver import WAIT_BOOT, Driver  # noqa: E402
from wait_limit import WAIT_LIMIT_MS  # noqa: E402
from pond_window import HEARTBEAT, LONGEST, web_process  # noqa: E402
from page_window import READY, rss  # noqa: E402

LONGEST = LONGEST.replace("e.start >= since", "e.start + e.duration > since")


def measure(driver, page, what, act, ready):
    idle = rss(page)
    since = driver.run("arguments[0](performance.now());")
    driver.run("(async () => { " + act + " })().catch((e) => console.error(e)); arguments[0]();")
    at = driver.run(READY.replace("CONDITION", ready), WAIT_LIMIT_MS)
    result = driver.run(LONGEST, since)
    took = "timeout" if at is None else f"{at - since:.0f} ms to drawn"
    print(f"{what}: longest task {result['longest']:.0f} ms, web process {(rss(page) - idle) / 2**20:.0f} MB "
          f"above idle ({took})", flush=True)


def main(harness, count):
    driver = Driver()
    try:
        driver.start(harness, ["--automation"])
        driver.wait_true(WAIT_BOOT, "the page to boot")
        driver.run("localStorage.setItem('welcomed', '1'); arguments[0]();")
        driver.run("document.querySelector('a[href=\"/history\"]').click(); arguments[0]();")
        driver.wait_true("location.pathname === '/history'", "the History screen")
        driver.run(HEARTBEAT)
        time.sleep(1)
        page = web_process(driver)
        measure(driver, page, f"a run of {count:,} files recorded",
                "await __narvBridge.invoke('test_history', { count: %d });" % count,
                "document.querySelectorAll('[data-entry]').length > 0")
        time.sleep(1)
        first = driver.run("arguments[0](document.querySelector('[data-entry]').dataset.entry);")
        measure(driver, page, "one entry removed",
                "document.querySelector('[data-entry] button[aria-label=\"Remove from history\"]').click();",
                "!document.querySelector('[data-entry=\"%s\"]')" % first)
    finally:
        driver.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10000)
