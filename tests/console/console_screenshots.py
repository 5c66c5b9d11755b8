#!/usr/bin/python3
"""Pictures of the office console's pages for the server's README, taken with the same headless
Chromium the browser tests drive, on the demo data and two weeks of write-offs.

    console_screenshots.py <stock-server binary> <output folder>
"""

import datetime
import os
import random
import sqlite3
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_harness as h  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def history(server):
    """Two weeks of write-offs, as if the collectors had been at work."""
    rng = random.Random(7)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    items = [("1001", 20), ("1005", 22), ("2001", 21), ("5002", 24), ("3001", 25), ("4002", 26), ("6001", 27)]
    collectors = ["Doca 1", "Doca 3", "Almoxarifado", "Manutenção"]
    rows = []
    for back in range(14, 0, -1):
        for _ in range(rng.randint(3, 12)):
            product, dest = rng.choice(items)
            when = now - datetime.timedelta(days=back, minutes=rng.randint(0, 600))
            rows.append((when.strftime("%Y-%m-%dT%H:%M:%SZ"), 1, product, rng.randint(1, 8) * 1000, str(dest), "",
                         "10", "019c%04x-4d2a-7c31-8f00-%012d" % (back, 1000 + len(rows)), rng.choice(collectors)))
    db = sqlite3.connect(server.db, timeout=10)
    with db:
        db.executemany("INSERT INTO write_offs (created_at, branch, product, quantity_milli, destination, op, "
                       "stock_cc, write_off_id, collector) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.close()
    for i, (product, quantity, dest, op, collector) in enumerate([
            ("2001", "2,5", 20, "", "Doca 3"), ("1001", "4", 21, "", "Doca 1"), ("9001", "1", 22, "778", "Doca 3"),
            ("1005", "1", 30, "", "Almoxarifado"), ("5002", "6,5", 24, "", "Manutenção")]):
        server.write_off(product, quantity, dest, op=op, collector=collector,
                         key="019c2b7e-4d2a-7c31-8f00-%012d" % (i + 1))


def main():
    binary, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    server = h.ConsoleServer(binary)
    scratch = tempfile.mkdtemp(prefix="console-shots-")
    driver = h.browser(scratch, width=1400, height=900)
    try:
        history(server)
        base = server.console
        driver.get(base + "/entrar")
        driver.find_element(By.NAME, "usuario").send_keys(h.USER)
        driver.save_screenshot(os.path.join(out, "entrar.png"))
        h.log_in(driver, base)

        driver.get(base + "/baixas")
        server.write_off("3001", "3", 25, collector="Doca 1", key="019c2b7e-4d2a-7c31-8f00-000000000099")
        h.wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#baixas tr.nova"))
        driver.save_screenshot(os.path.join(out, "baixas.png"))

        driver.get(base + "/saldos?q=inox")
        driver.save_screenshot(os.path.join(out, "saldos.png"))

        driver.set_window_size(1400, 1000)
        driver.get(base + "/graficos")
        h.wait(driver, lambda d: d.execute_script("return document.getElementById('graficos').dataset.pronto === '1';"))
        driver.save_screenshot(os.path.join(out, "graficos.png"))
        driver.set_window_size(1400, 900)

        bad = os.path.join(scratch, "saldos.csv")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("filial;cc_estoque;produto;op;quantidade\r\n1;10;1001;;300\r\n1;10;9001;;5\r\n")
        driver.get(base + "/importar")
        driver.find_element(By.CSS_SELECTOR, "select[name=tabela] option[value=saldos]").click()
        driver.find_element(By.NAME, "arquivo").send_keys(bad)
        driver.find_element(By.CSS_SELECTOR, "#importar button").click()
        h.wait(driver, lambda d: d.find_elements(By.ID, "mensagem"))
        driver.save_screenshot(os.path.join(out, "importar.png"))

        driver.get(base + "/coletores?url=http%3A%2F%2F192.168.0.10%3A8080&local=1%2F10&local=1%2F11&local=2%2F10")
        driver.save_screenshot(os.path.join(out, "coletores.png"))
    finally:
        driver.quit()
        server.stop()


if __name__ == "__main__":
    main()
