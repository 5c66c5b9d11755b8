#!/usr/bin/env python3
"""Load and abuse run of the stock server, on loopback only and bounded in time.

Starts the given stock-server binary on a fresh demo database, holds idle connections (they send
nothing) and trickling connections (one header byte every 3 s, never ending their request) open
for the whole run, re-opening any the server closes, and meanwhile sends normal requests the way a
collector does (a new connection, the request line and Host, the answer read by its length). It
prints the normal requests' p50/p99/max and failures, and the server's most threads, open files
and resident memory seen.

    python3 abuse.py BINARY [--idle 1000] [--trickle 50] [--seconds 20]

The abusers come from other loopback addresses (127.0.1.x, 127.0.2.x) than the normal requests
(127.0.0.1), as they would from other machines.
"""
import argparse
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import multiprocessing
import threading
import time

PATH = "/datasnap/rest/TSMColetorEstoque/GetSaldo/1/1001//10"
PER_SOURCE = 25  # abusing connections per source address
COLLECTOR_TIMEOUT = 30.0  # a collector gives up after this


def start_server(binary, workdir):
    db = os.path.join(workdir, "stock.db")
    log = open(os.path.join(workdir, "server.log"), "wb")
    for extra in (["--demo", "--quiet"], []):  # a server without these options seeds the demo data itself
        proc = subprocess.Popen([binary, "--db", db, "--port", "0", "--host", "127.0.0.1"] + extra,
                                stdout=subprocess.PIPE, stderr=log)
        line = proc.stdout.readline().decode()
        if line.startswith("coletor-stock-server escutando em"):
            return proc, int(line.strip().rsplit(":", 1)[1])
        proc.wait()
    sys.exit("the server did not start")


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(l.split(":", 1) for l in f if ":" in l)
    threads = int(status["Threads"])
    rss_kib = int(status["VmRSS"].split()[0])
    files = len(os.listdir(f"/proc/{pid}/fd"))
    return threads, files, rss_kib


class Abusers:
    """Keeps `idle` silent and `trickle` slow connections open until stopped."""

    def __init__(self, port, idle, trickle):
        self.port, self.idle, self.trickle = port, idle, trickle
        self.sel = None
        # A process of its own, so that its work never delays the normal requests' timing.
        self.stop = multiprocessing.Event()
        self.reopened = multiprocessing.Value("i", 0)

    def _open(self, kind, index):
        base = "127.0.1." if kind == "idle" else "127.0.2."
        source = base + str(1 + index // PER_SOURCE)
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.sel.register(s, selectors.EVENT_READ, (kind, index, time.monotonic()))
        return s

    def run(self):
        self.sel = selectors.DefaultSelector()
        trickle_text = b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000
        socks = {}
        for i in range(self.idle):
            socks[("idle", i)] = self._open("idle", i)
        for i in range(self.trickle):
            socks[("trickle", i)] = self._open("trickle", i)
        sent = {i: 0 for i in range(self.trickle)}
        next_byte = time.monotonic() + 3
        while not self.stop.is_set():
            for key, _ in self.sel.select(timeout=0.2):
                kind, index, _opened = key.data
                try:
                    data = key.fileobj.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:  # closed by the server: open another one in its place
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    socks[(kind, index)] = self._open(kind, index)
                    if kind == "trickle":
                        sent[index] = 0
                    with self.reopened.get_lock():
                        self.reopened.value += 1
            if time.monotonic() >= next_byte:
                next_byte += 3
                for i in range(self.trickle):
                    try:
                        socks[("trickle", i)].send(trickle_text[sent[i]:sent[i] + 1])
                        sent[i] += 1
                    except OSError:
                        pass
        for s in socks.values():
            s.close()


def normal_request(port):
    """One collector request; returns seconds, or None when it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=COLLECTOR_TIMEOUT) as s:
            s.settimeout(max(0.1, COLLECTOR_TIMEOUT - (time.monotonic() - start)))
            s.sendall(f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                return None
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
            while len(body) < length:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                body += chunk
    except OSError:
        return None
    return time.monotonic() - start


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--trickle", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as workdir:
        server, port = start_server(os.path.abspath(args.binary), workdir)
        try:
            abusers = Abusers(port, args.idle, args.trickle)
            process = multiprocessing.Process(target=abusers.run, daemon=True)
            process.start()
            time.sleep(2)  # let the abusers settle in

            peak = [0, 0, 0]
            sampling = threading.Event()

            def watch():
                while not sampling.is_set():
                    for i, v in enumerate(sample(server.pid)):
                        peak[i] = max(peak[i], v)
                    time.sleep(0.5)

            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()

            latencies, failures = [], 0
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                t = normal_request(port)
                if t is None:
                    failures += 1
                else:
                    latencies.append(t)
                time.sleep(0.05)
            sampling.set()
            abusers.stop.set()
            process.join(timeout=10)
            watcher.join(timeout=5)
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()

    ms = lambda s: f"{s * 1000:.1f} ms"
    print(f"abusers: {args.idle} idle + {args.trickle} trickling connections held "
          f"({abusers.reopened.value} re-opened after the server closed them)")
    if latencies:
        print(f"normal requests: {len(latencies)} answered, {failures} failed; "
              f"p50 {ms(percentile(latencies, 50))}, p99 {ms(percentile(latencies, 99))}, "
              f"max {ms(max(latencies))}")
    else:
        print(f"normal requests: none answered, {failures} failed")
    print(f"server peak: {peak[0]} threads, {peak[1]} open files, {peak[2] // 1024} MiB resident")


if __name__ == "__main__":
    main()
