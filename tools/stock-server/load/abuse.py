#!/usr/bin/env python3
"""Load and abuse run of the stock server, on loopback only and bounded in time.

Starts the given stock-server binary on a fresh demo database, holds idle connections (they send
nothing) and trickling connections (one header byte every 3 s, never ending their request) open
for the whole run, re-opening at once any the server closes, and meanwhile sends normal lookups
the way a collector does (a new connection, the request line and Host, the answer read by its
length). It prints the lookups' p50/p99/max and failures, and the server's most threads, open
files and resident memory seen.

    python3 abuse.py BINARY [--idle 1000] [--trickle 50] [--sources N] [--seconds 20]
    python3 abuse.py BINARY --idle 0 --trickle 0 --locked-writers 8

The abusers come from other loopback addresses (127.0.1.x and up, --sources of them, 25
connections each unless given) than the lookups (127.0.0.1), as they would from other machines;
--same-address puts them on the lookups' own address, as a whole site behind one NAT router.

--locked-writers N: another program holds the database's write lock for the whole run, and N
collectors keep a write-off waiting for it (each sent again as soon as it is answered); the
lookups go on meanwhile. The write-offs' answers are counted by status.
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

    def __init__(self, port, idle, trickle, sources, same_address=False):
        self.port, self.idle, self.trickle = port, idle, trickle
        self.sources = max(1, sources)
        self.same_address = same_address
        self.sel = None
        # A process of its own, so that its work never delays the normal requests' timing.
        self.stop = multiprocessing.Event()
        self.reopened = multiprocessing.Value("i", 0)

    def _source(self, kind, index):
        if self.same_address:
            return "127.0.0.1"
        # Idle and trickling connections spread over the same addresses, in turn.
        n = index if kind == "idle" else self.idle + index
        k = n % self.sources
        return f"127.0.{1 + k // 250}.{1 + k % 250}"

    def _open(self, kind, index):
        source = self._source(kind, index)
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


def locked_writers(port, db, count, stop, statuses, encoded=False):
    """Holds the database's write lock from another connection while count collectors keep a
    write-off waiting on the server; counts the answers' statuses."""
    import sqlite3
    lock = sqlite3.connect(db, isolation_level=None, timeout=30)
    lock.execute("BEGIN IMMEDIATE")
    path = "/datasnap/rest/TSMColetorEstoque/" + ("%47ravaBaixa" if encoded else "GravaBaixa") + "/1/1/1001/20//0/10"

    def writer():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=COLLECTOR_TIMEOUT) as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"
            except OSError:
                status = "failed"
            with statuses_lock:
                statuses[status] = statuses.get(status, 0) + 1

    statuses_lock = threading.Lock()
    threads = [threading.Thread(target=writer, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return lock, threads


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--trickle", type=int, default=50)
    parser.add_argument("--sources", type=int, default=0,
                        help="abusing addresses (default: one for every 25 connections)")
    parser.add_argument("--same-address", action="store_true",
                        help="the abusers share the lookups' address (a whole site behind one NAT)")
    parser.add_argument("--locked-writers", type=int, default=0)
    parser.add_argument("--encoded", action="store_true",
                        help="the waiting write-offs spell their method percent-encoded (%%47ravaBaixa)")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    sources = args.sources or max(1, -(-(args.idle + args.trickle) // PER_SOURCE))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as workdir:
        server, port = start_server(os.path.abspath(args.binary), workdir)
        try:
            abusers = Abusers(port, args.idle, args.trickle, sources, args.same_address)
            process = multiprocessing.Process(target=abusers.run, daemon=True)
            process.start()
            writers_stop = threading.Event()
            statuses = {}
            if args.locked_writers:
                lock, writers = locked_writers(port, os.path.join(workdir, "stock.db"), args.locked_writers,
                                               writers_stop, statuses, args.encoded)
            time.sleep(2 + (args.idle + args.trickle) / 2000)  # let the abusers settle in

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
            writers_stop.set()
            if args.locked_writers:
                lock.execute("ROLLBACK")
                for t in writers:
                    t.join(timeout=10)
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
    print(f"abusers: {args.idle} idle + {args.trickle} trickling connections held from {1 if args.same_address else sources} addresses "
          f"({abusers.reopened.value} re-opened after the server closed them)")
    if args.locked_writers:
        print(f"write-offs waiting for the write lock: {args.locked_writers}; answers by status: "
              + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
    total = len(latencies) + failures
    if latencies:
        print(f"normal requests: {len(latencies)} answered ({100 * len(latencies) / total:.1f} %), {failures} failed; "
              f"p50 {ms(percentile(latencies, 50))}, p99 {ms(percentile(latencies, 99))}, "
              f"max {ms(max(latencies))}")
    else:
        print(f"normal requests: none answered, {failures} failed")
    print(f"server peak: {peak[0]} threads, {peak[1]} open files, {peak[2] // 1024} MiB resident")


if __name__ == "__main__":
    main()
