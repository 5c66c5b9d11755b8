#!/usr/bin/env python3
"""The office console under abuse, on loopback only: three figures of a stock-server binary.

  logins   the server's resident memory before and after 60 failed logins with 1 MiB user names
           from 20 addresses (127.0.4.x), and again 5 s later
  hashing  how long the login page takes while 8 logins are being checked (each an Argon2id
           hash), over several rounds: median and largest
  csv      the server's peak resident memory while one, then two at once, CSV downloads of
           --rows write-offs are read, the download's size and time, and the login page's time
           while the two are under way

    python3 bench/console_abuse.py BINARY [--rows 730000] [--only logins,hashing,csv]

Each figure gets a server of its own on a fresh demo database in a temporary folder, with the
user maria. Times are wall times on this machine, with whatever else runs on it. The peaks are
sampled every 10 ms; VmHWM, the kernel's own peak, also holds the 64 MiB an Argon2id hash takes
for the duration of one (the login before the downloads).
"""
import argparse
import http.client
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "senha-da-maria"


def start(binary, workdir):
    db = os.path.join(workdir, "stock.db")
    log = open(os.path.join(workdir, "server.log"), "wb")
    proc = subprocess.Popen([binary, "--db", db, "--demo", "--quiet", "--port", "0", "--console-port", "0"],
                            stdout=subprocess.PIPE, stderr=log)
    console = None
    while console is None:
        line = proc.stdout.readline().decode()
        if not line:
            sys.exit("the server did not start")
        m = re.match(r"console escutando em http://127\.0\.0\.1:(\d+)", line)
        if m:
            console = int(m.group(1))
    subprocess.run([binary, "usuario", "adicionar", "maria", "--db", db], input=(PASSWORD + "\n").encode(),
                   check=True, stdout=subprocess.DEVNULL)
    return proc, console, db


def stop(proc):
    proc.terminate()
    proc.wait()


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # MiB
    return 0.0


class Client:
    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source = port, source

    def request(self, method, path, cookie="", body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120, source_address=(self.source, 0))
        headers = {"Origin": f"http://127.0.0.1:{self.port}", "Host": f"127.0.0.1:{self.port}"}
        if cookie:
            headers["Cookie"] = cookie
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.getheader("Set-Cookie") or "", r.read()
        except (ConnectionError, http.client.HTTPException, OSError):
            return 0, "", b""
        finally:
            c.close()

    def form(self):
        _, cookie, page = self.request("GET", "/entrar")
        token = re.search(rb'name="csrf" value="([0-9a-f]+)"', page).group(1).decode()
        return cookie.split(";")[0], token

    def log_in(self, user, password):
        cookie, token = self.form()
        status, cookie2, _ = self.request("POST", "/entrar", cookie, f"csrf={token}&usuario={user}&senha={password}")
        return status, (cookie2.split(";")[0] if status == 303 else "")


def logins(binary, workdir):
    proc, port, _ = start(binary, workdir)
    Client(port).request("GET", "/entrar")
    time.sleep(1)
    before = status(proc.pid, "VmRSS")
    statuses = {}
    for i in range(60):
        name = f"{i:04d}" + "a" * ((1 << 20) - 4)  # each name another
        client = Client(port, f"127.0.4.{1 + i % 20}")
        cookie, token = client.form()
        s, _, _ = client.request("POST", "/entrar", cookie, f"csrf={token}&usuario={name}&senha=x")
        statuses[s] = statuses.get(s, 0) + 1
    after = status(proc.pid, "VmRSS")
    time.sleep(5)
    later = status(proc.pid, "VmRSS")
    stop(proc)
    print(f"logins: 60 failed logins with 1 MiB names, each another, from 20 addresses, answers {statuses}")
    print(f"  resident {before:.1f} MiB before, {after:.1f} MiB after (+{after - before:.1f}), "
          f"{later:.1f} MiB 5 s later (+{later - before:.1f})")


def hashing(binary, workdir, rounds=15):
    proc, port, _ = start(binary, workdir)
    times = []
    for r in range(rounds):
        forms = [Client(port, f"127.0.5.{r * 8 + i + 1}") for i in range(8)]
        prepared = [(c, c.form()) for c in forms]
        threads = [threading.Thread(target=c.request, args=("POST", "/entrar", f[0], f"csrf={f[1]}&usuario=u{r}x{i}&senha=errada-errada"))
                   for i, (c, f) in enumerate(prepared)]
        for t in threads:
            t.start()
        time.sleep(0.02)
        start_at = time.monotonic()
        s, _, _ = Client(port, "127.0.5.250").request("GET", "/entrar")
        times.append((time.monotonic() - start_at) * 1000)
        for t in threads:
            t.join()
        time.sleep(1.5)  # the address and user waits of the round are not the next round's
    stop(proc)
    print(f"hashing: the login page while 8 logins are checked, {rounds} rounds: "
          f"median {statistics.median(times):.1f} ms, largest {max(times):.1f} ms")


def csv(binary, workdir, rows):
    proc, port, db = start(binary, workdir)
    with sqlite3.connect(db, timeout=30) as c:
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO write_offs (created_at, branch, product, quantity_milli, destination, op, stock_cc, "
                  "write_off_id, collector) SELECT '2026-03-05T14:07:09Z', 1, '1001', 1000, '20', '', '10', "
                  "'019c2b7e-4d2a-7c31-8f00-' || printf('%012d', i), 'Doca 3' FROM n", (rows,))
    _, cookie = Client(port).log_in("maria", PASSWORD)
    time.sleep(1)
    base = status(proc.pid, "VmRSS")
    peak = [base]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], status(proc.pid, "VmRSS"))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    _, _, body = Client(port).request("GET", "/baixas.csv", cookie)
    one_time = time.monotonic() - started
    one_peak = peak[0]
    size = len(body)
    del body

    results = []
    pages = []

    def download():
        results.append(len(Client(port).request("GET", "/baixas.csv", cookie)[2]))

    two = [threading.Thread(target=download) for _ in range(2)]
    started = time.monotonic()
    for t in two:
        t.start()
    time.sleep(0.5)
    while any(t.is_alive() for t in two):
        at = time.monotonic()
        Client(port, "127.0.0.2").request("GET", "/entrar")
        pages.append((time.monotonic() - at) * 1000)
        time.sleep(0.2)
    for t in two:
        t.join()
    two_time = time.monotonic() - started
    sampling[0] = False
    sampler.join()
    hwm = status(proc.pid, "VmHWM")
    stop(proc)
    print(f"csv: {rows} write-offs, {size / 2**20:.1f} MiB of CSV")
    print(f"  one download: {one_time:.1f} s, resident peak {one_peak:.1f} MiB ({base:.1f} MiB before it)")
    print(f"  two at once: {two_time:.1f} s, resident peak {peak[0]:.1f} MiB (VmHWM {hwm:.1f} MiB); "
          f"the login page meanwhile: median {statistics.median(pages) if pages else 0:.0f} ms, "
          f"largest {max(pages) if pages else 0:.0f} ms ({len(pages)} asked)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("--rows", type=int, default=730000)
    p.add_argument("--only", default="logins,hashing,csv")
    a = p.parse_args()
    binary = os.path.abspath(a.binary)
    for figure in a.only.split(","):
        with tempfile.TemporaryDirectory(prefix="console-abuse-") as workdir:
            if figure == "logins":
                logins(binary, workdir)
            elif figure == "hashing":
                hashing(binary, workdir)
            elif figure == "csv":
                csv(binary, workdir, a.rows)


if __name__ == "__main__":
    main()
