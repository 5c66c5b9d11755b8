#!/usr/bin/env python3
"""How long write-offs wait while a big balance import goes in, on both engines, for one or more
stock-server binaries side by side in one run.

For each binary and engine (an SQLite file; a PostgreSQL cluster of the bench's own): a server on
a fresh demo database, 8 clients on keep-alive connections (4 writing off product 1001 in stock
cost centre 10, a balance the file changes, 4 looking it up), and two 50 000-row
`import saldos` run by the binary itself: the first into new rows, the second with every balance
changed (a daily refresh). Shown per run: the imports' times, the write-offs during them, the
longest write-off wait, the longest lookup, the write-offs answered busy (each its own 503), and
the load average at the end. The binaries alternate, --rounds times.

    python3 bench/import_wait.py BINARY [BINARY...] [--rounds 2] [--rows 50000]

Times are wall times on this machine, with whatever else runs on it (the load average says how
busy it was).
"""
import argparse
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "/datasnap/rest/TSMColetorEstoque/"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Postgres:
    """A cluster in a folder, on a free port, owned by an unprivileged user when run as root."""

    def __init__(self, folder):
        bins = sorted(d for d in os.listdir("/usr/lib/postgresql") if d.isdigit())
        self.bin = "/usr/lib/postgresql/%s/bin" % bins[-1]
        self.folder = folder
        self.port = free_port()
        self.owner = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
        os.makedirs(os.path.join(folder, "sock"))
        if os.getuid() == 0:
            os.chmod(os.path.dirname(folder), 0o755)
            subprocess.run(["chown", "-R", "65534:65534", folder], check=True)
        subprocess.run(self.owner + [self.bin + "/initdb", "-D", folder + "/data", "-U", "postgres", "--auth=trust",
                                     "-E", "UTF8", "--locale=C"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self.owner + [self.bin + "/pg_ctl", "-D", folder + "/data", "-l", folder + "/log", "-w", "-o",
                                     "-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s/sock "
                                     "-c max_connections=200" % (self.port, folder), "start"],
                       check=True, stdout=subprocess.DEVNULL)
        self.n = 0

    def new_database(self):
        self.n += 1
        name = "estoque%d" % self.n
        subprocess.run([self.bin + "/psql", "-h", self.folder + "/sock", "-p", str(self.port), "-U", "postgres",
                        "-d", "postgres", "-qXc", "CREATE DATABASE " + name], check=True)
        return "postgresql://postgres@127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        subprocess.run(self.owner + [self.bin + "/pg_ctl", "-D", self.folder + "/data", "-m", "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def balances_files(folder, rows):
    files = []
    for round_ in range(2):
        path = os.path.join(folder, "saldos-%d.csv" % round_)
        with open(path, "w") as f:
            f.write("filial;cc_estoque;produto;quantidade\n1;10;1001;%d\n" % (250000 + round_))
            for i in range(1, rows):
                f.write("1;%d;%s;%d\n" % (100000 + i, "1002" if i % 2 else "1003", i % 997 + round_))
        files.append(path)
    return files


def run(binary, db, files, workdir):
    log = open(os.path.join(workdir, "server.log"), "ab")
    server = subprocess.Popen([binary, "--db", db, "--demo", "--quiet", "--port", "0", "--host", "127.0.0.1"],
                              stdout=subprocess.PIPE, stderr=log)
    line = server.stdout.readline().decode()
    port = int(line.strip().rsplit(":", 1)[1])
    state = {"done": False, "importing": False}
    lock = threading.Lock()
    figures = {"writeoffs": 0, "ok": 0, "busy": 0, "longest_writeoff": 0.0, "longest_lookup": 0.0, "faults": 0}

    def client(c):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        n = 0
        writes = c % 2 == 0
        while not state["done"]:
            n += 1
            target = PREFIX + ("GravaBaixa/1/0,001/1001/20/i%d-%d/0/10" % (c, n) if writes else "BuscaProduto/1/1001/10")
            during = state["importing"]
            start = time.monotonic()
            try:
                conn.request("GET", target)
                answer = conn.getresponse()
                body = answer.read().decode()
                status = answer.status
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status, body = 0, ""
            took = time.monotonic() - start
            with lock:
                busy = writes and status == 503 and "Servidor ocupado" in body
                figures["busy"] += busy
                figures["faults"] += not busy and status != 200
                if during:
                    key = "longest_writeoff" if writes else "longest_lookup"
                    figures[key] = max(figures[key], took)
                    figures["writeoffs"] += writes
                    figures["ok"] += writes and status == 200 and '"OK"' in body

    threads = [threading.Thread(target=client, args=(c,)) for c in range(8)]
    for t in threads:
        t.start()
    took = []
    for path in files:
        time.sleep(0.3)
        state["importing"] = True
        start = time.monotonic()
        r = subprocess.run([binary, "import", "saldos", path, "--db", db], capture_output=True, text=True)
        took.append(time.monotonic() - start)
        state["importing"] = False
        if r.returncode != 0:
            print("import failed: " + r.stderr, file=sys.stderr)
    time.sleep(0.3)
    state["done"] = True
    for t in threads:
        t.join()
    server.terminate()
    server.wait()
    figures["imports"] = took
    figures["load"] = os.getloadavg()[0]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--rows", type=int, default=50000)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="import-wait-")
    pg = None
    try:
        pg = Postgres(os.path.join(workdir, "pg"))
        files = balances_files(workdir, args.rows)
        print("| binary | engine | imports (s) | write-offs meanwhile (OK) | longest write-off wait | longest lookup "
              "| busy | other faults | load avg |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|")
        for _ in range(args.rounds):
            for engine in ("sqlite", "postgresql"):
                for binary in args.binaries:
                    if engine == "sqlite":
                        db = os.path.join(workdir, "stock-%d.db" % time.monotonic_ns())
                    else:
                        db = pg.new_database()
                    f = run(os.path.realpath(binary), db, files, workdir)
                    print("| %s | %s | %s | %d (%d) | %.2f s | %.2f s | %d | %d | %.1f |" % (
                        binary, engine, " and ".join("%.1f" % t for t in f["imports"]), f["writeoffs"], f["ok"],
                        f["longest_writeoff"], f["longest_lookup"], f["busy"], f["faults"], f["load"]), flush=True)
    finally:
        if pg:
            pg.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
