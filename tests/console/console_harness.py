"""The real stock server with its office console on loopback, and headless Chromium driven by
Selenium against it: shared by the browser tests and the README's screenshots."""

import glob
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

USER = "maria"
PASSWORD = "senha-da-maria-1"
API = "/datasnap/rest/TSMColetorEstoque/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    """A PostgreSQL server of the test's own, from the system's binaries: a cluster in a temporary
    folder, run by nobody when the test runs as root, on 127.0.0.1 and a free port. Connections
    over TCP need the password, which only the password file in env's PGPASSFILE holds."""

    PASSWORD = "senha-de-teste"

    def __init__(self):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
        if not found:
            raise RuntimeError("PostgreSQL não instalado: bash scripts/setup.sh test instala o pacote postgresql")
        self.bin = os.path.dirname(found[-1])
        self.dir = tempfile.mkdtemp(prefix="console-pg-")
        os.chmod(self.dir, 0o700)
        os.mkdir(os.path.join(self.dir, "sock"))
        with open(os.path.join(self.dir, "pwfile"), "w") as f:
            f.write(self.PASSWORD + "\n")
        if os.geteuid() == 0:
            for path in (self.dir, os.path.join(self.dir, "sock"), os.path.join(self.dir, "pwfile")):
                os.chown(path, 65534, 65534)
        self.port = free_port()
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                  "--pwfile=" + os.path.join(self.dir, "pwfile"), "-E", "UTF8", "--locale=C", "--no-sync")
        passfile = os.path.join(self.dir, "pgpass")
        with open(passfile, "w") as f:
            f.write("127.0.0.1:%d:*:postgres:%s\n" % (self.port, self.PASSWORD))
        os.chmod(passfile, 0o600)
        self.env = dict(os.environ, PGPASSFILE=passfile)
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-t", "60", "-o",
                  "-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s -c fsync=off"
                  % (self.port, os.path.join(self.dir, "sock")), "start")

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, program, *args):
        cmd = [os.path.join(self.bin, program), *args]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
        subprocess.run(cmd, check=True, capture_output=True)

    def create_database(self, name):
        """Makes the database; returns the --db value for it (no password in it)."""
        subprocess.run([os.path.join(self.bin, "psql"), "-h", os.path.join(self.dir, "sock"), "-p", str(self.port),
                        "-U", "postgres", "-d", "postgres", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-c", "CREATE DATABASE " + name], check=True, capture_output=True)
        return "postgresql://postgres@127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class ConsoleServer:
    """A server on a fresh demo database, API and console on free loopback ports, with a user.
    Given db (a file or a postgresql:// URI), a server on that database instead, and the user made
    only when add_user says so."""

    def __init__(self, binary, extra=(), db=None, env=None, add_user=True):
        self.binary = binary
        self.env = env
        self.dir = tempfile.mkdtemp(prefix="console-browser-")
        self.db = db or os.path.join(self.dir, "stock.db")
        self.stderr = open(os.path.join(self.dir, "server.log"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--db", self.db, "--demo", "--port", "0", "--console-port", "0", *extra],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        lines = [self.proc.stdout.readline() for _ in range(3)]
        api = re.search(r"escutando em (http://\S+)", lines[0])
        console = re.search(r"console escutando em (http://\S+)", lines[2])
        if not api or not console:
            self.stop()
            raise RuntimeError("server did not start: %r" % lines)
        self.api = api.group(1)
        self.console = console.group(1)
        if add_user:
            self.user("adicionar", PASSWORD + "\n")

    def user(self, action, stdin="", name=USER):
        """usuario adicionar|remover|senha on the server's database."""
        return subprocess.run([self.binary, "usuario", action, name, "--db", self.db], input=stdin,
                              text=True, check=True, capture_output=True, env=self.env)

    def write_off(self, product, quantity, destination, op="", collector="", key=None, branch=1, stock_cc="10"):
        """A write-off as a collector makes it; returns the answer's text."""
        path = "/".join(urllib.request.quote(str(x), safe="")
                        for x in (branch, quantity, product, destination, op, 0, stock_cc))
        req = urllib.request.Request(self.api + API + "GravaBaixa/" + path)
        if key:
            req.add_header("Idempotency-Key", '"%s"' % key)
        if collector:
            req.add_header("Coletor", urllib.request.quote(collector))
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.read().decode()

    def balance(self, product, op="", branch=1, stock_cc="10"):
        url = self.api + API + "GetSaldo/%s/%s/%s/%s" % (branch, product, op, stock_cc)
        with urllib.request.urlopen(url, timeout=30) as res:
            return res.read().decode()

    def export(self):
        out = os.path.join(self.dir, "export.csv")
        subprocess.run([self.binary, "export", "baixas", out, "--db", self.db], check=True, capture_output=True,
                       env=self.env)
        with open(out, "rb") as f:
            return f.read()

    def log(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        """Stops the server as the service manager does; raises unless it ended cleanly (exit
        status 0, no sanitizer report)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        log = self.log()
        self.proc.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.proc.returncode != 0 or "Sanitizer" in log:
            raise RuntimeError("server ended with %s:\n%s" % (self.proc.returncode, log[-4000:]))


def browser(download_dir, width=1280, height=900):
    """Debian's Chromium, headless, through Debian's chromedriver (nothing fetched)."""
    options = Options()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=%d,%d" % (width, height), "--lang=pt-BR", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--force-device-scale-factor=1", "--hide-scrollbars"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "intl.accept_languages": "pt-BR",
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
    })
    # The browser's own texts (date fields, file choosers) in Portuguese, as in the office.
    env = dict(os.environ, LANGUAGE="pt_BR", LANG="pt_BR.UTF-8")
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver", env=env)
    driver = webdriver.Chrome(service=service, options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    driver.set_page_load_timeout(60)
    return driver


def wait(driver, condition, timeout=30):
    return WebDriverWait(driver, timeout, poll_frequency=0.2).until(condition)


def log_in(driver, base, user=USER, password=PASSWORD):
    driver.get(base + "/entrar")
    driver.find_element(By.NAME, "usuario").send_keys(user)
    driver.find_element(By.NAME, "senha").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "#entrar button").click()
    wait(driver, lambda d: d.current_url.endswith("/baixas") or d.find_elements(By.ID, "mensagem"))
