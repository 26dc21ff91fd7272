#!/usr/bin/env python3
"""End-to-end test: headless Chromium pages on loopback origins calling the running MarnockApp service."""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

ALLOWED_ORIGIN = "http://localhost:8173"
OTHER_ORIGIN = "http://localhost:8174"
PAGE_PORTS = (8173, 8174)
PAGE_TITLE = "marnock-api-client"
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
WATCHDOG_SECONDS = 100
STEP_TIMEOUT = 30
BAD_JSON_PREFIX = "分析失败: Analysis failed: JSON parsing failed: "

# Chromium leaves the machine alone: no sync, updates, pings or QUIC, a profile of its own.
CHROMIUM_FLAGS = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--remote-debugging-pipe",
]

# Runs as the browser's parent for one instant: puts the DevTools pipe ends on fds 3 and 4, where
# --remote-debugging-pipe expects them, then becomes the browser.
PIPE_TRAMPOLINE = """
import fcntl, os, sys
r, w = (fcntl.fcntl(int(fd), fcntl.F_DUPFD, 10) for fd in sys.argv[1:3])
for fd in sys.argv[1:3]:
    os.close(int(fd))
os.dup2(r, 3)
os.dup2(w, 4)
os.close(r)
os.close(w)
os.execv(sys.argv[3], sys.argv[3:])
"""


class Failure(Exception):
    pass


class Watchdog(Exception):
    pass


class ServiceProcess:
    """MarnockApp as a child with a private temporary directory; its log is collected line by line."""

    def __init__(self, exe, workdir):
        self.lines = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        tmp = os.path.join(workdir, "service-tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp, QT_QPA_PLATFORM="offscreen")
        self.proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def mark(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, pattern, start=0, timeout=STEP_TIMEOUT):
        """Index and match of the first log line from `start` on that matches, or None after timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    m = regex.search(self.lines[i])
                    if m:
                        return i, m
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return None
                self.changed.wait(min(left, 0.5))

    def since(self, start, end=None):
        with self.lock:
            return list(self.lines[start:end])

    def port(self, port_line):
        """The port from the first log line that matches port_line (group 1 is the port)."""
        found = self.wait_for(port_line)
        if not found:
            raise Failure("the service announced no port (exit status %s)" % self.proc.poll())
        return int(found[1].group(1))

    def terminate(self, timeout=15):
        """Ends the service with SIGTERM as a desktop session would; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.reader.join(5)


class PageServer:
    """Serves the client page from 127.0.0.1 on one fixed port, the port being part of the page's origin."""

    def __init__(self, port, page):
        handler = self._handler(page)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
                break
            except OSError as e:
                # Another program may hold the port for a moment; the origin needs exactly this one.
                if time.monotonic() > deadline:
                    raise Failure("cannot serve the page on 127.0.0.1:%d: %s" % (port, e))
                time.sleep(0.5)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def _handler(page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] != "/":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        return Handler

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Browser:
    """Headless Chromium driven over the DevTools protocol on a pipe (messages are NUL-terminated JSON)."""

    def __init__(self, exe, workdir):
        profile = os.path.join(workdir, "chromium-profile")
        home = os.path.join(workdir, "chromium-home")
        os.mkdir(profile)
        os.mkdir(home)
        flags = CHROMIUM_FLAGS + ["--user-data-dir=" + profile]
        if os.geteuid() == 0:
            # The sandbox cannot start as root; everywhere else it stays on.
            flags.append("--no-sandbox")
        self.log_path = os.path.join(workdir, "chromium.log")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", PIPE_TRAMPOLINE, str(to_browser_r), str(from_browser_w), exe]
                + flags + ["about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, start_new_session=True,
                pass_fds=(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.closed = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self.changed:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self.replies[message["id"]] = message
                    else:
                        self.events.append(message)
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def send(self, method, params=None, session=None, timeout=STEP_TIMEOUT):
        with self.changed:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = time.monotonic() + timeout
        with self.changed:
            while ident not in self.replies:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise Failure("Chromium gave no answer to %s (%s)"
                                  % (method, "it exited" if self.closed else "timed out"))
                self.changed.wait(min(left, 0.5))
            reply = self.replies.pop(ident)
        if "error" in reply:
            raise Failure("Chromium refused %s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def event_mark(self):
        with self.changed:
            return len(self.events)

    def events_since(self, start, method, session):
        with self.changed:
            return [e["params"] for e in self.events[start:]
                    if e.get("method") == method and e.get("sessionId") == session]

    def wait_event(self, start, method, session, predicate, timeout=5):
        """The first event of `method` from `start` on that satisfies `predicate`, or None: network events
        may arrive a little after the page has seen the fetch settle."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for params in self.events_since(start, method, session):
                    if predicate(params):
                        return params
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self.changed.wait(min(left, 0.5))

    def open_tab(self):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Runtime.enable", session=session)
        self.send("Network.enable", session=session)
        self.send("Network.setCacheDisabled", {"cacheDisabled": True}, session=session)
        return session

    def evaluate(self, session, expression):
        try:
            result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                    "returnByValue": True}, session=session)
        except Failure as e:
            raise Failure("%s, while the page ran %s" % (e, expression[:100]))
        if "exceptionDetails" in result:
            raise Failure("script failed: %s" % json.dumps(result["exceptionDetails"], ensure_ascii=False))
        return result["result"].get("value")

    def load(self, session, url):
        """Navigates and waits until the client page's script is there and the origin is as expected."""
        nav = self.send("Page.navigate", {"url": url}, session=session)
        if nav.get("errorText"):
            raise Failure("Chromium could not load %s: %s" % (url, nav["errorText"]))
        deadline = time.monotonic() + STEP_TIMEOUT
        probe = "[document.title, location.origin, typeof callApi].join(' ')"
        expected_origin = url.split("/?")[0]
        while True:
            seen = self.evaluate(session, probe)
            if seen == "%s %s function" % (PAGE_TITLE, expected_origin):
                return
            if time.monotonic() > deadline:
                raise Failure("%s did not become the client page (saw %r)" % (url, seen))
            time.sleep(0.1)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close", timeout=5)
            except Exception:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # The renderers and helpers share the browser's session; none may outlive the test.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.reader.join(5)
        os.close(self.to_browser)
        os.close(self.from_browser)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()[-lines:]
        except OSError:
            return []


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, condition, name, detail=""):
        if condition:
            self.passed += 1
            print("PASS   %s" % name)
        else:
            self.failed.append(name)
            print("FAIL   %s%s" % (name, ("\n       " + detail) if detail else ""))
        return condition


def js_call(method, path, json_header, body=None):
    options = {"json": json_header}
    if body is not None:
        options["body"] = body
    return "callApi(%s, %s, %s)" % (json.dumps(method), json.dumps(path), json.dumps(options))


def request_line(method, target):
    return r'HTTP请求: "%s" "%s"$' % (re.escape(method), re.escape(target))


def direct_request(port, path, origin=None):
    """A non-browser request: status, allow-origin header and envelope."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if origin:
        request.add_header("Origin", origin)
    try:
        with urllib.request.urlopen(request, timeout=STEP_TIMEOUT) as response:
            return response.status, response.headers.get("Access-Control-Allow-Origin"), json.load(response)
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Access-Control-Allow-Origin"), json.load(e)


def fence(service, port, tag):
    """Sends a request that needs no browser and waits until the service has logged it: everything sent
    before it has then been logged too, since the service handles requests one after another."""
    target = "/api/health?fence=" + tag
    direct_request(port, target)
    found = service.wait_for(request_line("GET", target))
    if not found:
        raise Failure("the service did not log the fence request %s" % target)
    return found[0]


def cors_mismatch(failure):
    # "AllowOriginMismatch" for a refused answer, "PreflightAllowOriginMismatch" for a refused preflight.
    return "AllowOriginMismatch" in failure.get("corsErrorStatus", {}).get("corsError", "")


def show(value):
    return json.dumps(value, ensure_ascii=False)[:800]


def allowed_origin_case(checks, browser, service, port, tree):
    session = browser.open_tab()
    browser.load(session, "%s/?api=http://127.0.0.1:%d" % (ALLOWED_ORIGIN, port))

    mark = service.mark()
    health = browser.evaluate(session, js_call("GET", "/api/health", True))
    body = health.get("body") or {}
    data = body.get("data") or {}
    checks.check(health.get("status") == 200 and body.get("code") == 0 and body.get("message") == "Success"
                 and data.get("status") == "ok" and data.get("analyzer_ready") is True,
                 "allowed origin: GET /api/health reaches the page with 200 and a ready analyzer",
                 show(health))
    first = service.wait_for(request_line("OPTIONS", "/api/health"), mark)
    checks.check(first is not None and service.wait_for(request_line("GET", "/api/health"), first[0] + 1),
                 "allowed origin: the health call was preflighted (OPTIONS, then GET)",
                 show(service.since(mark)))

    mark = service.mark()
    answer = browser.evaluate(session, js_call("POST", "/api/analyze", True, tree))
    body = answer.get("body") or {}
    data = body.get("data") or {}
    checks.check(answer.get("status") == 200 and answer.get("contentType") == "application/json"
                 and body.get("code") == 0 and body.get("message") == "Success",
                 "allowed origin: POST /api/analyze answers 200 with the success envelope", show(answer))
    checks.check(data.get("minimalCutSets") == [["E1", "E2"], ["E3"]],
                 "allowed origin: minimal cut sets are [[E1, E2], [E3]]", show(data.get("minimalCutSets")))
    top = [r for r in data.get("eventProbabilities", []) if r.get("eventSn") == "TOP"]
    checks.check(len(top) == 1 and abs(top[0]["probability"] - 0.0298) < 1e-12,
                 "allowed origin: top event probability is 1 - (1 - 0.1*0.2)(1 - 0.01) = 0.0298", show(top))
    checks.check(data.get("monotonic") is True, "allowed origin: the tree is reported monotonic",
                 show(data.get("monotonic")))
    first = service.wait_for(request_line("OPTIONS", "/api/analyze"), mark)
    checks.check(first is not None and service.wait_for(request_line("POST", "/api/analyze"), first[0] + 1),
                 "allowed origin: the analysis call was preflighted (OPTIONS, then POST)",
                 show(service.since(mark)))

    bad = browser.evaluate(session, js_call("POST", "/api/analyze", True, "{not json"))
    body = bad.get("body") or {}
    message = body.get("message", "")
    checks.check(bad.get("status") == 500 and body.get("code") == 500 and body.get("data", 0) is None
                 and message.startswith(BAD_JSON_PREFIX) and len(message) > len(BAD_JSON_PREFIX),
                 "allowed origin: a malformed body gives the page the 500 envelope with its message readable",
                 show(bad))


def other_origin_case(checks, browser, service, port, tree):
    session = browser.open_tab()
    browser.load(session, "%s/?api=http://127.0.0.1:%d" % (OTHER_ORIGIN, port))

    # A plain GET needs no preflight: the browser sends it, the service answers 403, and the browser keeps
    # the answer from the page because it names another origin.
    mark = service.mark()
    events = browser.event_mark()
    refused = browser.evaluate(session, js_call("GET", "/api/health", False))
    checks.check("fetchError" in refused, "other origin: the browser refuses the health answer (fetch fails)",
                 show(refused))
    end = fence(service, port, "after-other-origin-get")
    logged = service.since(mark, end)
    checks.check(any(re.search(request_line("GET", "/api/health"), line) for line in logged),
                 "other origin: the service logged the refused GET /api/health", show(logged))
    failure = browser.wait_event(events, "Network.loadingFailed", session, cors_mismatch)
    checks.check(failure is not None, "other origin: Chromium names the allow-origin mismatch as the reason",
                 show(browser.events_since(events, "Network.loadingFailed", session)))
    seen = failure and browser.wait_event(events, "Network.responseReceivedExtraInfo", session,
                                          lambda e: e.get("requestId") == failure.get("requestId"))
    checks.check(bool(seen) and seen.get("statusCode") == 403,
                 "other origin: the browser received the service's 403 and kept it from the page", show(seen))
    status, allow, envelope = direct_request(port, "/api/health", OTHER_ORIGIN)
    checks.check(status == 403 and envelope.get("code") == 403 and envelope.get("message") == "请求来源不被允许"
                 and allow != OTHER_ORIGIN,
                 "other origin: the same request outside the browser gets 403 without its origin allowed",
                 show([status, allow, envelope]))

    # The JSON content type makes the browser ask first; the preflight names another origin, so the
    # POST itself is never sent and the analyzer never runs.
    mark = service.mark()
    events = browser.event_mark()
    refused = browser.evaluate(session, js_call("POST", "/api/analyze", True, tree))
    checks.check("fetchError" in refused, "other origin: the browser refuses the analysis call (fetch fails)",
                 show(refused))
    end = fence(service, port, "after-other-origin-post")
    logged = service.since(mark, end)
    checks.check(any(re.search(request_line("OPTIONS", "/api/analyze"), line) for line in logged)
                 and not any(re.search(request_line("POST", "/api/analyze"), line) for line in logged),
                 "other origin: the service logged the preflight and no POST reached it", show(logged))
    failure = browser.wait_event(events, "Network.loadingFailed", session, cors_mismatch)
    checks.check(failure is not None,
                 "other origin: Chromium names the preflight's allow-origin mismatch as the reason",
                 show(browser.events_since(events, "Network.loadingFailed", session)))


def find_chromium(option):
    """An explicit choice (option, then $MARNOCK_CHROMIUM) is used or nothing; otherwise PATH is searched."""
    chosen = option or os.environ.get("MARNOCK_CHROMIUM")
    if chosen:
        return shutil.which(chosen)
    return shutil.which("chromium") or shutil.which("chromium-browser")


def chromium_or_status(option, what):
    """The Chromium to drive and None, or None and the exit status without one: a failure on CI, where the
    test must run, a skip elsewhere; `what` names the test in the message."""
    chromium = find_chromium(option)
    if chromium:
        return chromium, None
    wanted = option or os.environ.get("MARNOCK_CHROMIUM") or "chromium on PATH"
    if os.environ.get("CI"):
        print("FAIL   no Chromium (%s; apt-get install chromium): CI must run this test" % wanted)
        return None, 1
    print("SKIP   no Chromium (%s; apt-get install chromium): %s did not run" % (wanted, what))
    return None, SKIP


def arm_watchdog(seconds):
    """SIGTERM, SIGINT and a run longer than `seconds` raise Watchdog, so that the test's cleanup runs."""
    def on_signal(signum, _frame):
        raise Watchdog("stopped by signal %d" % signum)

    def on_alarm(_signum, _frame):
        raise Watchdog("the test ran longer than %d s" % seconds)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True, help="the MarnockApp executable")
    parser.add_argument("--tree", required=True, help="the small example tree")
    parser.add_argument("--page", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "apiclient.html"))
    parser.add_argument("--chromium", help="Chromium executable (default: $MARNOCK_CHROMIUM, then PATH)")
    parser.add_argument("--port-line", required=True,
                        help="pattern of the log line that tells the service's port (group 1), as the build "
                             "defines it for every test")
    args = parser.parse_args()

    chromium, missing = chromium_or_status(args.chromium, "the browser test")
    if not chromium:
        return missing
    arm_watchdog(WATCHDOG_SECONDS)

    with open(args.page, "rb") as f:
        page = f.read()
    with open(args.tree, encoding="utf-8") as f:
        tree = f.read()

    checks = Checks()
    workdir = tempfile.mkdtemp(prefix="marnock-browser-")
    pages, service, browser = [], None, None
    error = None
    try:
        # The pages take their ports first, so the service's port search cannot land on them.
        for page_port in PAGE_PORTS:
            pages.append(PageServer(page_port, page))
        service = ServiceProcess(args.app, workdir)
        port = service.port(args.port_line)
        print("service on port %d, Chromium %s" % (port, chromium))
        browser = Browser(chromium, workdir)
        allowed_origin_case(checks, browser, service, port, tree)
        other_origin_case(checks, browser, service, port, tree)
    except Failure as e:
        error = str(e)
    except Exception:
        error = traceback.format_exc()
    finally:
        signal.alarm(0)
        if browser:
            browser.close()
        status = service.terminate() if service else None
        for server in pages:
            server.close()

    if service:
        checks.check(status == 0, "the service ends with status 0 on SIGTERM", "status %s" % status)
    if error:
        checks.failed.append(error)
        print("ERROR  %s" % error)
    if checks.failed:
        if service:
            print("--- service log ---\n" + "\n".join(service.since(0)))
        if browser:
            print("--- Chromium log (end) ---\n" + "\n".join(browser.log_tail()))
    shutil.rmtree(workdir, ignore_errors=True)
    print("%d passed, %d failed" % (checks.passed, len(checks.failed)))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
