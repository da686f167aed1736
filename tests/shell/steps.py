"""What the real-program scenarios share: a checked step that is printed and remembered, and a
poll of what another process does."""
import time

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


def until(test, limit=20.0):
    """Polls an outside process's state (a file written, a window appearing, a request arriving)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    return test()
