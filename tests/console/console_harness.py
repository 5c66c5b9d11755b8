"""The real stock server with its office console on loopback, and headless Chromium driven by
Selenium against it: shared by the browser tests and the README's screenshots."""

import os
import re
import shutil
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


class ConsoleServer:
    """A server on a fresh demo database, API and console on free loopback ports, with a user."""

    def __init__(self, binary, extra=()):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="console-browser-")
        self.db = os.path.join(self.dir, "stock.db")
        self.stderr = open(os.path.join(self.dir, "server.log"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--db", self.db, "--demo", "--port", "0", "--console-port", "0", *extra],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        lines = [self.proc.stdout.readline() for _ in range(3)]
        api = re.search(r"escutando em (http://\S+)", lines[0])
        console = re.search(r"console escutando em (http://\S+)", lines[2])
        if not api or not console:
            self.stop()
            raise RuntimeError("server did not start: %r" % lines)
        self.api = api.group(1)
        self.console = console.group(1)
        subprocess.run([binary, "usuario", "adicionar", USER, "--db", self.db], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)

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
        subprocess.run([self.binary, "export", "baixas", out, "--db", self.db], check=True, capture_output=True)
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
