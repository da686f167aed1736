"""What the real-program scenarios share: a checked step that is printed and remembered, and a
poll of what another process does (with the one wait limit, from tests/desktop/wait_limit.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from wait_limit import WAIT_LIMIT, until  # noqa: E402,F401

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
