"""The small fake desktop services of fake_desktop.py as a scenario starts, reads and stops them."""
import json
import os
import subprocess
import time

from steps import until

here = os.path.dirname(os.path.abspath(__file__))


class Fakes:
    def __init__(self, bus, scratch, *services):
        self.bus = bus
        self.log = os.path.join(scratch, "fakes-%d.log" % time.monotonic_ns())
        open(self.log, "w").close()
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "fake_desktop.py"), self.log, *services])
        until(lambda: bus.name_has_owner("org.narv.FakeDesktop"))

    def calls(self, kind=None):
        with open(self.log) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if kind is None or r["call"] == kind]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        until(lambda: not self.bus.name_has_owner("org.narv.FakeDesktop"))
