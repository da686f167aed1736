"""A window test whose WebDriver inspector port another program holds fails within moments, with a
sentence that says so, instead of waiting out its session request. The program launched here never
opens its inspector: it says which port the driver gave it, and this test takes that port first."""
import os
import socket
import sys
import tempfile
import threading

from wait_limit import until
from webdriver import Driver

scratch = tempfile.mkdtemp(prefix="narv-inspector-")
told = os.path.join(scratch, "port")
program = os.path.join(scratch, "program")
with open(program, "w") as f:
    f.write(f'#!/bin/sh\necho "${{WEBKIT_INSPECTOR_SERVER##*:}}" > {told}.new && mv {told}.new {told}\nexec sleep 600\n')
os.chmod(program, 0o755)

holder = socket.socket()
taken = []


def take_the_port():
    port = until(lambda: os.path.exists(told) and open(told).read().strip())
    holder.bind(("127.0.0.1", int(port)))
    holder.listen()
    taken.append(int(port))


threading.Thread(target=take_the_port, daemon=True).start()
driver = Driver()
try:
    driver.start(program, [])
    failure = "the session opened"
except RuntimeError as e:
    failure = str(e)
finally:
    driver.close()

want = (f"WebKitWebDriver's inspector port {taken[0] if taken else '?'} is taken by another program "
        f"(python3, process {os.getpid()}), so the driver cannot reach the program it launched")
if failure != want:
    print(f"FAIL the session failed with {failure!r}, want {want!r}")
    sys.exit(1)
print(f"ok   {failure}")
