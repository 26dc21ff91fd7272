#!/usr/bin/env python3
# A load and fault test of the service on 127.0.0.1, bounded in count and time: concurrent clients on every
# route against the lone answers, trickling connections against health, slow readers of a large answer,
# model conversions whose clients go (and SIGTERM during one), and SIGTERM at stages of a large analysis.
# Prints one line per check and exits 1 when one fails.
#     bench/hostile-load.py [--app build/app/MarnockApp] [--runs 3] [--large or-1m.json]
# --large names a document to stop with SIGTERM (for example bench/hostile-load.py --make-or 1000000 >
# or-1m.json makes an OR gate over a million events); without it that check is skipped.
import argparse, json, os, re, signal, socket, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
failures = []


def check(ok, text):
    print(('ok    ' if ok else 'FAIL  ') + text, flush=True)
    if not ok:
        failures.append(text)


def or_gate(events):
    nodes = [{'id': 'G', 'type': 'or-gate', 'data': {'eventSn': 'G', 'logicGate': 'or-gate'}}]
    nodes += [{'id': 'E%d' % i, 'type': 'basic-event', 'data': {'eventSn': 'E%d' % i, 'unavailability': 1e-6}}
              for i in range(events)]
    edges = [{'source': 'G', 'target': 'E%d' % i} for i in range(events)]
    return {'nodes': nodes, 'edges': edges}


class Service:
    def __init__(self, app):
        self.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, TMPDIR=self.dir.name)
        for key in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'DBUS_SESSION_BUS_ADDRESS'):
            env.pop(key, None)
        self.log = os.path.join(self.dir.name, 'service.log')
        self.process = subprocess.Popen([app], env=env, stdout=open(self.log, 'w'), stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            found = re.search(r'(?:端口:|切换到端口:) (\d+)', open(self.log, encoding='utf-8').read())
            if found:
                self.port = int(found.group(1))
                return
            time.sleep(0.05)
        raise SystemExit('the service logged no port')

    def memory(self, key='VmHWM'):
        for line in open('/proc/%d/status' % self.process.pid):
            if line.startswith(key + ':'):
                return int(line.split()[1]) // 1024
        return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def request(method, path, body=b''):
    return (b'%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n' % (method, path, len(body))) + body


def exchange(port, data, timeout=120):
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    return b''.join(chunks)


def complete(raw):
    head, _, body = raw.partition(b'\r\n\r\n')
    found = re.search(rb'Content-Length: (\d+)', head)
    return found is not None and int(found.group(1)) == len(body), head, body


def comparable(path, raw):
    ok, head, body = complete(raw)
    if not ok:
        return None
    if path == b'/api/health':
        envelope = json.loads(body)
        envelope['data'].pop('timestamp', None)
        return head.split(b'\r\n')[0], envelope
    return head.split(b'\r\n')[0], body


def concurrent_routes(app, runs, clients, per_client):
    small = open(os.path.join(ROOT, 'examples', 'small-tree.json'), 'rb').read()
    model = open(os.path.join(ROOT, 'tests', 'exchange', 'data', 'gates.xml'), 'rb').read()
    routes = [(b'GET', b'/api/health', b''), (b'POST', b'/api/analyze', small), (b'POST', b'/api/import', model),
              (b'POST', b'/api/export', small), (b'OPTIONS', b'/api/analyze', b''), (b'GET', b'/nowhere', b'')]
    for run in range(runs):
        service = Service(app)
        lone = [comparable(path, exchange(service.port, request(method, path, body))) for method, path, body in routes]
        wrong, resets, errors = [0], [0], []
        lock = threading.Lock()

        def client(k):
            for i in range(per_client):
                method, path, body = routes[(k + i) % len(routes)]
                try:
                    got = comparable(path, exchange(service.port, request(method, path, body)))
                    if got != lone[(k + i) % len(routes)]:
                        with lock:
                            wrong[0] += 1
                except ConnectionResetError:
                    with lock:
                        resets[0] += 1
                except OSError as error:
                    with lock:
                        errors.append(str(error))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(wrong[0] == 0 and resets[0] == 0 and not errors,
              'run %d: %d clients x %d requests on %d routes in %.1f s: %d wrong, %d reset, %d other errors %s'
              % (run + 1, clients, per_client, len(routes), time.time() - start, wrong[0], resets[0], len(errors),
                 errors[:1]))
        service.stop()


def trickling(app, connections, seconds):
    service = Service(app)
    stop = threading.Event()
    opened = []

    def trickle():
        text = b'GET /api/health HTTP/1.1\r\nX-Slow: ' + b'a' * 100
        while len(opened) < connections and not stop.is_set():
            try:
                opened.append(socket.create_connection(('127.0.0.1', service.port), timeout=5))
            except OSError:
                time.sleep(0.01)
        i = 0
        while not stop.is_set():
            for s in list(opened):
                try:
                    s.send(text[i % len(text):i % len(text) + 1])
                except OSError:
                    opened.remove(s)
            i += 1
            stop.wait(1)

    thread = threading.Thread(target=trickle)
    thread.start()
    worst = 0.0
    answered = 0
    deadline = time.time() + seconds
    while time.time() < deadline:
        start = time.time()
        try:
            ok = exchange(service.port, request(b'GET', b'/api/health'), timeout=10).startswith(b'HTTP/1.1 200')
        except OSError:
            ok = False
        worst = max(worst, time.time() - start)
        answered += ok
        time.sleep(0.2)
    stop.set()
    thread.join()
    for s in opened:
        s.close()
    check(worst < 1.0, '%d trickling connections for %d s: %d health answers, the slowest in %.3f s'
          % (connections, seconds, answered, worst))
    service.stop()


def slow_readers(app, readers, events):
    service = Service(app)
    document = json.dumps(or_gate(events)).encode()
    size = len(exchange(service.port, request(b'POST', b'/api/analyze', document)))
    results = []

    def reader():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 14)
        s.settimeout(60)
        s.connect(('127.0.0.1', service.port))
        s.sendall(request(b'POST', b'/api/analyze', document))
        chunks = []
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
                time.sleep(0.01)
        except OSError:
            pass
        s.close()
        results.append(complete(b''.join(chunks))[0])

    threads = [threading.Thread(target=reader) for _ in range(readers)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = service.memory()
    check(all(results) and peak <= 1024, '%d slow readers of a %.1f MB answer in %.1f s: %d complete, service peak %d MiB'
          % (readers, size / 1e6, time.time() - start, sum(results), peak))
    service.stop()


def or_model(events):
    parts = ['<?xml version="1.0"?>\n<opsa-mef>\n<define-fault-tree name="F">\n<define-gate name="TOP"><or>']
    parts += ['<basic-event name="E%d"/>' % i for i in range(events)]
    parts.append('</or></define-gate>\n</define-fault-tree>\n<model-data>\n')
    parts += ['<define-basic-event name="E%d"><float value="0.001"/></define-basic-event>\n' % i
              for i in range(events)]
    parts.append('</model-data>\n</opsa-mef>\n')
    return ''.join(parts).encode()


def conversions_cancelled(app, events, delays, export_delays):
    # Both conversion threads taken by large imports (or exports) whose clients close: the next small import
    # must not wait for them; nor must a SIGTERM.
    model = or_model(events)
    small = open(os.path.join(ROOT, 'tests', 'exchange', 'data', 'gates.xml'), 'rb').read()
    service = Service(app)
    start = time.time()
    document = exchange(service.port, request(b'POST', b'/api/import', model), timeout=300)
    lone = time.time() - start
    document = document.partition(b'\r\n\r\n')[2]
    start = time.time()
    exchange(service.port, request(b'POST', b'/api/export', document), timeout=300)
    lone_export = time.time() - start
    print('      a lone import of the %.1f MB model takes %.2f s, the export of its %.1f MB document %.2f s'
          % (len(model) / 1e6, lone, len(document) / 1e6, lone_export), flush=True)
    for path, body, waits in ((b'/api/import', model, delays), (b'/api/export', document, export_delays)):
        for delay in waits:
            leaving = [socket.create_connection(('127.0.0.1', service.port)) for _ in range(2)]
            for s in leaving:
                s.sendall(request(b'POST', path, body))
            time.sleep(delay)
            start = time.time()
            for s in leaving:
                s.close()
            raw = exchange(service.port, request(b'POST', b'/api/import', small), timeout=300)
            took = time.time() - start
            check(raw.startswith(b'HTTP/1.1 200') and took < 0.5,
                  'two %s of %.1f MB closed %.1f s in: the next small import answered in %.3f s'
                  % (path.decode(), len(body) / 1e6, delay, took))
    service.stop()
    for delay in delays:
        terminate_during(app, b'/api/import', model, delay, 1.0,
                         'an import of %.1f MB' % (len(model) / 1e6))


def terminate_during(app, path, body, delay, limit, what):
    """SIGTERM `delay` seconds after `body` was posted to `path`: the service ends within `limit` s."""
    service = Service(app)
    s = socket.create_connection(('127.0.0.1', service.port))
    s.sendall(request(b'POST', path, body))
    time.sleep(delay)
    start = time.time()
    service.process.send_signal(signal.SIGTERM)
    try:
        service.process.wait(30)
    except subprocess.TimeoutExpired:
        pass
    took = time.time() - start
    check(service.process.returncode == 0 and took < limit,
          'SIGTERM %.1f s into %s: ended in %.3f s, code %s' % (delay, what, took, service.process.returncode))
    s.close()
    service.stop()


def terminate_at_stages(app, large, delays):
    document = open(large, 'rb').read()
    for delay in delays:
        terminate_during(app, b'/api/analyze', document, delay, 1.5,
                         'the analysis of %s' % os.path.basename(large))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', default=os.path.join(ROOT, 'build', 'app', 'MarnockApp'))
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--clients', type=int, default=256)
    parser.add_argument('--requests', type=int, default=10)
    parser.add_argument('--trickling', type=int, default=300)
    parser.add_argument('--seconds', type=int, default=10)
    parser.add_argument('--readers', type=int, default=200)
    parser.add_argument('--events', type=int, default=12000)
    parser.add_argument('--model-events', type=int, default=300000)
    parser.add_argument('--large')
    parser.add_argument('--make-or', type=int)
    args = parser.parse_args()
    if args.make_or:
        json.dump(or_gate(args.make_or), sys.stdout)
        return 0
    concurrent_routes(args.app, args.runs, args.clients, args.requests)
    trickling(args.app, args.trickling, args.seconds)
    slow_readers(args.app, args.readers, args.events)
    conversions_cancelled(args.app, args.model_events, [0.2, 0.5, 1.0, 1.5], [0.2, 0.3, 0.4, 0.5])
    if args.large:
        terminate_at_stages(args.app, args.large, [0.5, 2, 4, 6, 10])
    print('all checks passed' if not failures else '%d checks failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
