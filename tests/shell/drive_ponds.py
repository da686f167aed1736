"""A local pond in the real window over the real core: the program driven by WebKitWebDriver, signed
in against a small fake document service, with the tiny test embedding model in its models folder.
Makes a pond on a folder of real files, sees it fill, searches it by words, opens its graph, locks it
and opens it again. Run under tests/desktop/with-display.sh.

Usage: drive_ponds.py <file-narv> <tiny model folder> <artefact folder> <scratch folder>
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from webdriver import WAIT_BOOT, Driver  # noqa: E402
from json_service import SignedIn, serve  # noqa: E402
from steps import check, failures, install_tiny_model  # noqa: E402

program, model, artefacts, scratch = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
os.makedirs(artefacts, exist_ok=True)
EMAIL = SignedIn.EMAIL
PASSPHRASE = "otter-lantern"



# ---- the fake document service: an account that is signed in -------------------------------------------
server = serve(SignedIn)

# ---- private folders, a device key already kept, the model in place, the files to read -----------------
home = os.environ["HOME"]
data_home = os.path.join(home, ".local/share")
os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="pw", text=True,
               stdout=subprocess.DEVNULL)
subprocess.run(["secret-tool", "store", "--label=File Narvalet", "service", "com.file-narv.device-key",
                "username", "device"], input="device-key-1", text=True, check=True)
install_tiny_model(model, data_home)

folder = os.path.join(home, "Papers")
os.makedirs(folder, exist_ok=True)
papers = {
    "harbour.md": "# The harbour\n\nThe lighthouse keeper counts the herring boats every morning.\n",
    "orchard.txt": "The orchard behind the mill grows quinces and plums for the autumn market.\n",
    "letters.md": "# Letters\n\nMarta wrote to the harbour master about the broken lighthouse lamp.\n",
}
for name, text in papers.items():
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)

env = dict(os.environ, NARV_AUTOMATION="1", NARV_BASE_URL="http://127.0.0.1:%d/" % server.server_address[1],
           XDG_DATA_HOME=data_home, XDG_STATE_HOME=os.path.join(home, ".local/state"), GDK_BACKEND="x11")
env.pop("WAYLAND_DISPLAY", None)

# ---- the page ----------------------------------------------------------------------------------------
driver = Driver(env)
wait_for, click, type_into = driver.wait_for, driver.click, driver.type_into
step_number = [0]


def shot(name, drawn):
    """The window once it is still and the element `drawn` (what the step is about) shows in it."""
    restless = driver.settle()
    if restless:
        print("still moving at %s: %s" % (name, restless))
    step_number[0] += 1
    driver.screenshot(os.path.join(artefacts, "%02d-%s.png" % (step_number[0], name)), drawn=drawn)


def invoke(command, args):
    return driver.run("const [c, a, done] = arguments;"
                      "__narvBridge.invoke(c, a).then(r => done({ok: r}), e => done({error: String(e)}));",
                      command, args)


try:
    driver.start(program, [])
    driver.call("POST", "/window/rect", {"width": 1100, "height": 760})
    driver.wait_true(WAIT_BOOT, "the page to boot")
    check(wait_for("a[href='/account']", EMAIL) is not None, "the kept device key signs the window in")
    # A new home: the first sign-in here is welcomed.
    check(wait_for("[role='dialog']", "Welcome") is not None, "the first sign-in here is welcomed")
    click("button", "Look around")
    check(driver.wait_gone("[role='dialog']"), "Look around closes the welcome")

    click("a[href='/ponds/new']")
    check(wait_for("button", "Make the pond") is not None, "New pond… opens the new pond screen")
    type_into("input[placeholder='Contracts']", "Papers")
    shot("new-pond", "[data-new-pond-form]")
    # The screen takes its folders only from the desktop's folder dialog, a window of its own that
    # WebDriver cannot reach; the pond is made with the same command the screen's button sends.
    made = invoke("pond_create", {"name": "Papers", "folders": [folder], "mode": "local", "template": "general",
                                  "masking": None, "passphrase": None})
    check("ok" in made, "the pond is made on the folder" + ("" if "ok" in made else " (got %r)" % made))
    pond = made["ok"]
    click("a[href='/ponds/%s']" % pond["id"])
    check(wait_for("[data-screen='pond'] [data-pond-header]", "Papers") is not None,
          "its entry in the side bar opens it")

    filled = wait_for("[data-pond-status]", "3 documents")
    check(filled is not None, "the pond fills with the folder's three files")
    shot("filled", "[data-pond-status]")

    click("[role='tab']", "Search")
    type_into("[data-tab-search] input", "lighthouse")
    click("[data-tab-search] button[type='submit']")
    hit = wait_for("[data-hit]", "lighthouse")
    check(hit is not None, "searching for \"lighthouse\" finds a document holding it")
    shot("search", "[data-hit]")

    click("[role='tab']", "Graph")
    check(wait_for("[data-graph][data-laid-out='true']") is not None,
          "the graph tab lays out the pond's graph")
    check(driver.run("arguments[0](!!document.querySelector('[data-graph-drawing] canvas'));"),
          "the drawing is on the page")
    shot("graph", "[data-graph-drawing] canvas")

    click("button", "Lock…")
    type_into("[data-panel='lock'] input[aria-label='Passphrase']", PASSPHRASE)
    type_into("[data-panel='lock'] input[aria-label='Again']", PASSPHRASE)
    click("[data-panel='lock'] button", "Lock")
    check(wait_for("button", "Locked") is not None, "locking it marks it locked")
    click("button", "Locked")
    click("[data-panel='lock'] button", "Close it now")
    check(wait_for("[data-screen='pond-locked'] [data-pond-unlock]", "is locked") is not None,
          "closed, it asks for its passphrase")
    shot("locked", "[data-pond-unlock]")
    type_into("[data-pond-unlock] input", PASSPHRASE)
    click("[data-pond-unlock] button[type='submit']")
    check(wait_for("[data-screen='pond'] [data-pond-status]", "3 documents") is not None,
          "the right passphrase opens it again, documents and all")
    shot("unlocked", "[data-pond-status]")

    check(driver.run("arguments[0](window.__narvViolations);") == [], "no policy violations (got %r)" %
          driver.run("arguments[0](window.__narvViolations);"))
finally:
    driver.close()
    if failures:
        log = os.path.join(env["XDG_STATE_HOME"], "file-narv", "file-narv.log")
        if os.path.exists(log):
            print(open(log).read()[-4000:])
    server.shutdown()

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("a local pond in the real window: ok")
