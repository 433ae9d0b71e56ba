#!/usr/bin/env python3
"""The lab's HTML report in a real browser: headless Chromium, driven over
WebDriver (chromedriver, spoken to with the standard library), loads the
page with no console error, and a screenshot of the whole page shows every
lane drawn where the page says it is.

    report_browser.py REPORT.html NODES SCREENSHOT.png

Runs itself in a network namespace of its own (only loopback, for
chromedriver's port) and a mount namespace with its own /tmp. Exit status
77 where the browser or the namespaces are missing."""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zlib

CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
PORT = 9515
# The state colours of the node lanes (page.COLOURS).
STATES = [(0x5A, 0xA4, 0x69), (0xF2, 0xB1, 0x34), (0x3B, 0x3B, 0x3B), (0x8F, 0xB8, 0xDE),
          (0xA8, 0x55, 0x3A)]


def skip(why: str) -> None:
    print(f"skipped: {why}")
    sys.exit(77)


HOST_TMP = "/mnt/host-tmp"


def seen_inside(path: str) -> str:
    """`path` (absolute, as ctest gives them) as the inside sees it: the
    host's /tmp is at HOST_TMP."""
    return HOST_TMP + path[len("/tmp"):] if path == "/tmp" or path.startswith("/tmp/") else path


def inside() -> None:
    """Re-runs this script in its own network and mount namespaces."""
    if os.environ.get("REPORT_BROWSER_INSIDE") == "1":
        return
    if shutil.which("unshare") is None:
        skip("unshare is missing")
    # The checkout and the report may lie below /tmp: inside, the host's
    # /tmp is seen at HOST_TMP.
    script = (f'mount --make-rprivate / && mount -t tmpfs report-browser-outside /mnt && '
              f'mkdir {HOST_TMP} && mount --bind /tmp {HOST_TMP} && '
              'mount -t tmpfs report-browser-tmp /tmp && ip link set lo up && exec "$0" "$@"')
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("the platform refuses new network and mount namespaces")
    os.environ["REPORT_BROWSER_INSIDE"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "sh", "-c", script,
                          sys.executable, *map(seen_inside, sys.argv)])


def call(method: str, path: str, body=None, timeout: float = 60):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read())["value"]
    except urllib.error.HTTPError as error:
        raise RuntimeError(f"{method} {path}: {error.read()[:500]!r}") from None


def png_pixels(data: bytes):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * size
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up = previous[i]
            corner = previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 0xFF
        rows.append([tuple(line[x * size:x * size + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def near(pixel, colour, slack: int = 12) -> bool:
    return all(abs(a - b) <= slack for a, b in zip(pixel, colour))


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    report, nodes, screenshot = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    for program in (CHROMIUM, DRIVER):
        if not os.access(program, os.X_OK):
            skip(f"{program} is missing (tools/install-deps.sh installs chromium and chromium-driver)")
    if not os.path.isfile(report):
        skip(f"no report at {report} (the lab's test that writes it did not run here)")
    inside()
    os.environ["HOME"] = "/tmp"  # the browser's profile, in our own /tmp
    driver = subprocess.Popen([DRIVER, f"--port={PORT}"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    failures = []
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                if call("GET", "/status", timeout=5).get("ready"):
                    break
            except (OSError, RuntimeError):
                pass
            if time.monotonic() > deadline:
                print("FAILED: chromedriver did not start within 60 s")
                return 1
            time.sleep(0.1)
        session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": [
                "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--force-device-scale-factor=1"]},
            "goog:loggingPrefs": {"browser": "ALL"}}}}, timeout=120)["sessionId"]
        base = f"/session/{session}"
        call("POST", f"{base}/url", {"url": f"file://{report}"})
        size = call("POST", f"{base}/execute/sync", {"args": [], "script":
                    "return [document.documentElement.scrollWidth,"
                    " document.documentElement.scrollHeight]"})
        # The whole page in one screenshot.
        call("POST", f"{base}/window/rect", {"width": max(1400, size[0] + 40),
                                             "height": size[1] + 200})
        lanes = call("POST", f"{base}/execute/sync", {"args": [], "script": """
            const out = [];
            document.querySelectorAll('svg').forEach((svg, index) => {
              svg.querySelectorAll('[data-lane]').forEach(g => {
                const r = g.getBoundingClientRect();
                out.push([index, g.dataset.lane, r.left + scrollX, r.top + scrollY,
                          r.width, r.height]);
              });
            });
            return out;"""})
        png = base64.b64decode(call("GET", f"{base}/screenshot"))
        with open(screenshot, "wb") as out:
            out.write(png)
        logs = call("POST", f"{base}/se/log", {"type": "browser"})
        for entry in logs:
            if entry.get("level") == "SEVERE":
                failures.append(f"console error: {entry.get('message')}")
        call("DELETE", base)
    finally:
        driver.terminate()
        driver.wait(timeout=30)

    width, height, rows = png_pixels(png)
    svgs = sorted({lane[0] for lane in lanes})
    if not svgs:
        failures.append("the page has no timeline")
    for index in svgs:
        names = [lane[1] for lane in lanes if lane[0] == index]
        expected = [f"node{n}" for n in range(1, nodes + 1)] + ["lease", "device", "fencer", "axis"]
        if names != expected:
            failures.append(f"timeline {index}: lanes {names}, not {expected}")
    for index, name, left, top, lane_width, lane_height in lanes:
        if lane_width < 100 or lane_height < 10:
            failures.append(f"timeline {index}, lane {name}: {lane_width:.0f} x {lane_height:.0f} px")
            continue
        if left + lane_width > width or top + lane_height > height:
            failures.append(f"timeline {index}, lane {name}: outside the screenshot")
            continue
        # A row through the bottom of the lane (under the lease's bar and the
        # labels), past the lane's name.
        y = int(top + lane_height - 3)
        row = rows[y][int(left) + 80:int(left + lane_width) - 2]
        if name.startswith("node"):
            drawn = sum(any(near(p, c) for c in STATES) for p in row)
            if drawn < 0.9 * len(row):
                failures.append(f"timeline {index}, lane {name}: only {drawn} of {len(row)} "
                                "pixels show a state")
        elif not any(p != (255, 255, 255) for y in range(int(top), int(top + lane_height))
                     for p in rows[y][int(left) + 80:int(left + lane_width) - 2]):
            failures.append(f"timeline {index}, lane {name}: nothing drawn")
    for failure in failures:
        print(f"FAILED: {failure}")
    if not failures:
        print(f"ok: {len(svgs)} timelines, {len(lanes)} lanes drawn, no console error "
              f"(screenshot {width} x {height}: {screenshot})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
