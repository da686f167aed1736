"""How long a real-window scenario waits for what must come before it calls the wait a hang, and
the poll of what another process does. The limit is no guess at how long the work takes: every
wait ends the moment its window, request, file or page state is there, so it can be generous
enough for a loaded two-core machine and still end a scenario that truly hangs well before
ctest's limit for a whole test. Every wait of the Python drivers takes it from here."""
import time

WAIT_LIMIT = 120  # seconds
WAIT_LIMIT_MS = WAIT_LIMIT * 1000


def until(test, limit=WAIT_LIMIT):
    """Polls an outside process's state (a file written, a window appearing, a request arriving)
    until `test` gives something true; gives that, or the last falsy answer after the limit."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    return test()
