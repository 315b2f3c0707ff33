#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The report folder's pages parsed as HTML5 (python3-html5lib, strict: no
parse error, no id twice) and opened in Debian's headless chromium, driven
through its DevTools protocol on 127.0.0.1: the index loads with no
console error and no request but its own file; one row a report with its
verdict; sorting by verdict and by rate; the hostile model shown as text;
the surface picture and the plots drawn (their boxes' pixels not blank);
the printed index one disk a sheet (pdfinfo, pdftotext).

Exits 77 (skipped) with the reason where chromium, python3-websocket,
python3-html5lib, python3-pil or poppler-utils is missing."""

import argparse
import base64
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIPPED = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


try:
    import websocket  # Debian's python3-websocket
except ImportError:
    skip("python3-websocket is not installed (scripts/setup installs it)")
try:
    from PIL import Image  # Debian's python3-pil
except ImportError:
    skip("python3-pil is not installed (scripts/setup installs it)")
CHROMIUM = shutil.which("chromium")
if CHROMIUM is None:
    skip("chromium is not installed (scripts/setup installs Debian's for the tests)")
try:
    import html5lib  # Debian's python3-html5lib
except ImportError:
    skip("python3-html5lib is not installed (scripts/setup installs it)")
for tool in ("pdfinfo", "pdftotext"):
    if shutil.which(tool) is None:
        skip(tool + " is not installed (poppler-utils; scripts/setup installs it)")

# What html-fixture writes: device -> verdict; sde is the slow one.
EXPECTED = {
    "/dev/sda": "healthy",
    "/dev/sdb": "weak",
    "/dev/sdc": "failing",
    "/dev/sdd": "interrupted",
    "/dev/sde": "healthy",
    "/dev/sdf": "healthy",
}
HOSTILE_MODEL = "<script>document.title='pwned'</script>\\xe2\\x80\\xaeevil"
SEVERITY = {"healthy": 0, "interrupted": 1, "weak": 2, "failing": 3}


class Chromium:
    """One headless chromium of the test's own, with a private profile;
    ended by its process group, which only it leads."""

    def __init__(self, scratch):
        self.profile = os.path.join(scratch, "profile")
        os.mkdir(self.profile)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--mute-audio",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                "--user-data-dir=" + self.profile, "about:blank"]
        # Chromium refuses to start as root with its sandbox on.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(scratch, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        self.ws = None
        self.next_id = 0
        self.events = []

    def connect(self, timeout_s=20):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium exited with status %d" % self.proc.returncode)
            try:
                with open(port_file) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].isdigit():
                    url = "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
                    self.ws = websocket.create_connection(url, timeout=timeout_s, suppress_origin=True)
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise RuntimeError("chromium gave no DevTools port in %d s" % timeout_s)

    def send(self, method, params=None, session=None, timeout_s=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)
        raise RuntimeError(method + " had no answer")

    def wait_event(self, method, timeout_s=30):
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                return self.events.pop(i)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            event = json.loads(self.ws.recv())
            if event.get("method") == method:
                return event
            self.events.append(event)
        raise RuntimeError("no " + method)

    def close(self):
        if self.ws is not None:
            self.ws.close()
        # The group is still the one this test started while its leader is
        # not yet reaped: its pid cannot have gone to another process.
        if self.proc.poll() is None and parent_of(self.proc.pid) == os.getpid():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class Page:
    def __init__(self, browser):
        self.browser = browser
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(domain + ".enable")
        # A laptop's screen: the plots at their own size.
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1400, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    def send(self, method, params=None):
        return self.browser.send(method, params, self.session)

    def open(self, url):
        self.browser.events.clear()
        self.send("Page.navigate", {"url": url})
        self.browser.wait_event("Page.loadEventFired")
        # Late console messages and requests arrive with the next answers.
        self.eval("1")

    def eval(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def problems(self, url):
        """Console errors, exceptions and requests other than the page's own."""
        found = []
        for event in self.browser.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append("exception: %s" % params["exceptionDetails"].get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning", "assert"):
                found.append("console %s: %s" % (params["type"], params.get("args")))
            elif method == "Log.entryAdded" and params["entry"]["level"] in ("error", "warning"):
                found.append("log: %s" % params["entry"].get("text"))
            elif method == "Network.requestWillBeSent" and params["request"]["url"] != url:
                found.append("request: %s" % params["request"]["url"])
        return found

    def box_pixels(self, selector):
        rect = self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                         " return [r.left + scrollX, r.top + scrollY, r.width, r.height]; })()" % json.dumps(selector))
        x, y, width, height = rect
        if width < 50 or height < 50:
            raise AssertionError("%s is %dx%d" % (selector, width, height))
        shot = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True,
                                                    "clip": {"x": x, "y": y, "width": width, "height": height,
                                                             "scale": 1}})
        image = Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB")
        if os.environ.get("VARDO_HTML_SHOTS"):
            image.save(os.path.join(os.environ["VARDO_HTML_SHOTS"], selector.split()[0].split(".")[-1] + ".png"))
        return image


def colour_pixels(image, colour, tolerance=40):
    r0, g0, b0 = colour
    return sum(count for count, (r, g, b) in image.getcolors(image.width * image.height)
               if abs(r - r0) <= tolerance and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance)


def drawn(image, colour, minimum):
    """Not blank: some ink, and at least `minimum` pixels of the colour the
    box draws with."""
    colours = image.getcolors(image.width * image.height)
    white = sum(n for n, c in colours if c == (255, 255, 255))
    ink = image.width * image.height - white
    of_colour = colour_pixels(image, colour)
    assert ink > image.width * image.height // 50, "%d of %d pixels inked" % (ink, image.width * image.height)
    assert of_colour >= minimum, "%d pixels of %s, expected %d" % (of_colour, colour, minimum)


def check_index(page, url):
    page.open(url)
    problems = page.problems(url)
    assert not problems, problems
    assert page.eval("document.title").startswith("vardo reports"), page.eval("document.title")
    rows = page.eval("[...document.querySelectorAll('#batch tbody tr')].map(r => [r.cells[0].textContent,"
                     " r.cells[1].textContent, r.cells[6].querySelector('.verdict').textContent,"
                     " r.cells[8].textContent])")
    assert len(rows) == len(EXPECTED), rows
    assert {r[0]: r[2] for r in rows} == EXPECTED, rows
    # Newest first, as the fixture started them.
    assert [r[0] for r in rows] == sorted(EXPECTED, reverse=True), rows
    slower = [r[0] for r in rows if "(slower)" in r[3]]
    assert slower == ["/dev/sde"], rows
    hostile = [r[1] for r in rows if r[0] == "/dev/sdf"][0]
    assert hostile == HOSTILE_MODEL, repr(hostile)
    assert "\u202e" not in page.eval("document.body.textContent")
    assert page.eval("document.scripts.length") == 1
    assert page.eval("document.querySelectorAll('#batch script, section script').length") == 0

    def column(index):
        return page.eval("[...document.querySelectorAll('#batch tbody tr')].map(r => r.cells[%d].dataset.key"
                         " || r.cells[%d].textContent)" % (index, index))

    page.eval("document.getElementById('by-verdict').click()")
    by_verdict = [SEVERITY[v.split()[1]] for v in column(6)]
    assert by_verdict == sorted(by_verdict), by_verdict
    page.eval("document.getElementById('by-verdict').click()")
    by_verdict = [SEVERITY[v.split()[1]] for v in column(6)]
    assert by_verdict == sorted(by_verdict, reverse=True) and by_verdict[0] == 3, by_verdict
    page.eval("document.getElementById('by-rate').click()")
    rates = [float(v) for v in column(8)]
    assert rates == sorted(rates) and len(set(rates)) > 1, rates
    assert column(0)[0] == "/dev/sde", column(0)
    page.eval("document.getElementById('by-rate').click()")
    rates = [float(v) for v in column(8)]
    assert rates == sorted(rates, reverse=True), rates
    problems = page.problems(url)
    assert not problems, problems


def check_disk_page(page, folder):
    name = [n for n in os.listdir(folder) if n.startswith("sdc-") and n.endswith(".html")][0]
    url = "file://" + os.path.join(folder, name)
    page.open(url)
    problems = page.problems(url)
    assert not problems, problems
    # The surface: its cells of the fastest class, the failed ones black.
    surface = page.box_pixels(".picture svg")
    drawn(surface, (0xdc, 0xdc, 0xdc), 2000)
    assert colour_pixels(surface, (0, 0, 0), 4) > 20
    drawn(page.box_pixels(".plot.rate svg"), (0x05, 0x50, 0xae), 300)
    drawn(page.box_pixels(".plot.histogram svg"), (0xdc, 0xdc, 0xdc), 200)
    drawn(page.box_pixels(".plot.temperature svg"), (0x05, 0x50, 0xae), 300)
    failures = page.eval("[...document.querySelectorAll('table.failures tbody tr')].map(r => r.cells[0].textContent)")
    assert failures == ["12800", "384000"], failures
    changed = page.eval("[...document.querySelectorAll('table.smart tr.changed')].map(r => r.cells[0].textContent)")
    assert changed == ["current pending sectors (ATA attribute 197) (rose)"], changed


def check_valid(folder):
    """Every page parses as HTML5 without an error, and no id is there twice."""
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".html"):
            continue
        parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
        with open(os.path.join(folder, name), "rb") as f:
            tree = parser.parse(f.read())
        ids = [e.get("id") for e in tree.iter() if e.get("id") is not None]
        twice = sorted({i for i in ids if ids.count(i) > 1})
        assert not twice, "%s: ids given twice: %s" % (name, twice[:5])


def check_print(page, url, scratch):
    page.open(url)
    pdf = page.send("Page.printToPDF", {"printBackground": True, "preferCSSPageSize": True})
    path = os.path.join(scratch, "index.pdf")
    with open(path, "wb") as f:
        f.write(base64.b64decode(pdf["data"]))
    if os.environ.get("VARDO_HTML_SHOTS"):
        shutil.copy(path, os.environ["VARDO_HTML_SHOTS"])
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    pages = int([line.split()[1] for line in info.splitlines() if line.startswith("Pages:")][0])
    # The table's sheet, then one a disk, newest first.
    order = sorted(EXPECTED, reverse=True)
    assert pages == 1 + len(order), info
    for sheet, device in enumerate(order, start=2):
        text = subprocess.run(["pdftotext", "-f", str(sheet), "-l", str(sheet), path, "-"],
                              capture_output=True, text=True, check=True).stdout
        shown = [d for d in order if d in text]
        assert shown == [device], "sheet %d shows %s" % (sheet, shown)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixture", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="vardo-html-browser-")
    browser = None
    try:
        folder = os.path.join(scratch, "reports")
        os.mkdir(folder, 0o755)
        subprocess.run([args.fixture, folder], check=True)
        run = subprocess.run([args.cli, "--html", folder], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert "Pages: %s/index.html (6 reports)" % folder in run.stderr, run.stderr
        check_valid(folder)
        browser = Chromium(scratch)
        browser.connect()
        page = Page(browser)
        url = "file://" + os.path.join(folder, "index.html")
        for check in (lambda: check_index(page, url), lambda: check_disk_page(page, folder),
                      lambda: check_print(page, url, scratch)):
            check()
        print("1 passed, 0 failed")
        return 0
    except Exception:
        traceback.print_exc()
        print("0 passed, 1 failed")
        return 1
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
