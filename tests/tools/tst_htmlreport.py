#!/usr/bin/env python3
"""The HTML report in headless Chromium, loaded as a file: it loads without an error or a request, and its
charts are drawn."""

import argparse
import base64
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from tst_browser import STEP_TIMEOUT, Browser, Checks, Failure, arm_watchdog, chromium_or_status  # noqa: E402

WATCHDOG_SECONDS = 90

# What the page must show for the tree given: charts and their marks, counted in the rendered page.
COUNTS = {
    "pareto charts": ("svg.chart.pareto", 1),
    "bars of the heaviest cut sets": ("svg.chart.pareto rect.bar", 3),
    "importance charts": ("svg.chart.importance", 6),
    "bars of the Fussell-Vesely chart": ("svg.chart.importance[aria-label='Fussell-Vesely'] rect.bar", 4),
    "histograms": ("svg.chart.histogram", 1),
    "histogram bins": ("svg.chart.histogram rect.bar", 20),
    "quantile lines": ("svg.chart.histogram line.quantile", 3),
    "cut-set table rows": ("table.cutsets tr", 4),
}


def load_file(browser, session, url):
    browser.send("Log.enable", session=session)
    nav = browser.send("Page.navigate", {"url": url}, session=session)
    if nav.get("errorText"):
        raise Failure("Chromium could not load %s: %s" % (url, nav["errorText"]))
    deadline = time.monotonic() + STEP_TIMEOUT
    while browser.evaluate(session, "document.readyState + ' ' + location.href") != "complete " + url:
        if time.monotonic() > deadline:
            raise Failure("%s did not finish loading" % url)
        time.sleep(0.1)


def page_case(checks, browser, url, screenshot):
    session = browser.open_tab()
    mark = browser.event_mark()
    load_file(browser, session, url)
    # A moment for late events (a request the page would make, a console error) to arrive.
    time.sleep(0.5)
    exceptions = browser.events_since(mark, "Runtime.exceptionThrown", session)
    checks.check(not exceptions, "the page throws no exception", str(exceptions)[:800])
    errors = [e for e in browser.events_since(mark, "Log.entryAdded", session)
              if e.get("entry", {}).get("level") == "error"]
    errors += [e for e in browser.events_since(mark, "Runtime.consoleAPICalled", session)
               if e.get("type") == "error"]
    checks.check(not errors, "the page logs no error", str(errors)[:800])
    requests = [e["request"]["url"] for e in browser.events_since(mark, "Network.requestWillBeSent", session)]
    checks.check(requests == [url], "the page requests nothing but itself", str(requests)[:800])
    scripts = browser.evaluate(session, "document.scripts.length")
    checks.check(scripts == 0, "the page holds no script", "%s scripts" % scripts)
    for name, (selector, expected) in COUNTS.items():
        seen = browser.evaluate(session, "document.querySelectorAll(%r).length" % selector)
        checks.check(seen == expected, "the page shows %d %s" % (expected, name), "saw %s" % seen)
    # Drawn, not only present: every chart takes room and every bar in it has its width (an empty histogram
    # bin has no height), some a height.
    undrawn = browser.evaluate(session, """
        [...document.querySelectorAll('svg.chart')].filter(svg => {
            const box = svg.getBoundingClientRect();
            const bars = [...svg.querySelectorAll('rect.bar')];
            return box.width < 100 || box.height < 50
                || bars.some(bar => bar.getBBox().width <= 0) || bars.every(bar => bar.getBBox().height <= 0);
        }).map(svg => svg.getAttribute('aria-label'))""")
    checks.check(undrawn == [], "every chart is drawn with its bars", str(undrawn))
    if screenshot:
        height = browser.evaluate(session, "document.documentElement.scrollHeight")
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": 1000, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=session)
        shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("screenshot in %s" % screenshot)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--analyzer", required=True, help="the fta-analyze executable")
    parser.add_argument("--tree", required=True, help="the document to report on")
    parser.add_argument("--chromium", help="Chromium executable (default: $MARNOCK_CHROMIUM, then PATH)")
    parser.add_argument("--screenshot", help="also saves the page as PNG here")
    args = parser.parse_args()

    chromium, missing = chromium_or_status(args.chromium, "the report test")
    if not chromium:
        return missing
    arm_watchdog(WATCHDOG_SECONDS)

    checks = Checks()
    workdir = tempfile.mkdtemp(prefix="marnock-report-")
    browser = None
    error = None
    try:
        page = os.path.join(workdir, "report.html")
        run = subprocess.run([args.analyzer, "--format", "text", "--report", page, args.tree],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=STEP_TIMEOUT)
        if run.returncode != 0:
            raise Failure("fta-analyze ended with %d: %s" % (run.returncode, run.stderr.decode()))
        browser = Browser(chromium, workdir)
        page_case(checks, browser, "file://" + page, args.screenshot)
    except Failure as e:
        error = str(e)
    except Exception:
        error = traceback.format_exc()
    finally:
        signal.alarm(0)
        if browser:
            browser.close()

    if error:
        checks.failed.append(error)
        print("ERROR  %s" % error)
    if checks.failed and browser:
        print("--- Chromium log (end) ---\n" + "\n".join(browser.log_tail()))
    shutil.rmtree(workdir, ignore_errors=True)
    print("%d passed, %d failed" % (checks.passed, len(checks.failed)))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
