#!/usr/bin/python3
"""The office console in a real browser: headless Chromium driven by Selenium against the real
stock server on loopback, its write-offs made through the collectors' API.

    console_browser_test.py <stock-server binary>
"""

import datetime
import glob
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_harness as h  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

BINARY = None


def rows(driver):
    """The write-off list as shown: one list of cell texts per row, top first."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#baixas tbody tr'))"
        ".map(tr => Array.from(tr.cells).map(td => td.textContent));")


# Columns of the list.
REGISTRO, ID, QUANDO, COLETOR, FILIAL, PRODUTO, DESCRICAO, QTD, UNIDADE, DESTINO, OP, CC = range(12)


class ConsoleInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = h.ConsoleServer(BINARY)
        cls.downloads = tempfile.mkdtemp(prefix="console-downloads-")
        cls.driver = h.browser(cls.downloads)
        h.log_in(cls.driver, cls.server.console)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    def setUp(self):
        self.base = self.server.console
        self.d = self.driver

    def ensure_logged_in(self):
        self.d.get(self.base + "/baixas")
        if self.d.current_url.endswith("/entrar"):
            h.log_in(self.d, self.base)

    def test_a_page_without_a_session_goes_to_the_login(self):
        self.d.delete_all_cookies()
        for page in ("/baixas", "/saldos", "/graficos", "/importar", "/coletores"):
            self.d.get(self.base + page)
            self.assertTrue(self.d.current_url.endswith("/entrar"), page)
        # A wrong password stays on the login, says so, and logs nobody in.
        h.log_in(self.d, self.base, password="errada-errada")
        self.assertEqual(self.d.find_element(By.ID, "mensagem").text, "Usuário ou senha incorretos.")
        self.d.get(self.base + "/baixas")
        self.assertTrue(self.d.current_url.endswith("/entrar"))
        h.log_in(self.d, self.base)
        self.assertTrue(self.d.current_url.endswith("/baixas"))
        self.assertEqual(self.d.find_element(By.CSS_SELECTOR, "header .usuario").text, h.USER)
        # Logging out ends the session.
        self.d.find_element(By.ID, "sair").click()
        h.wait(self.d, lambda d: d.current_url.endswith("/entrar"))
        self.d.get(self.base + "/saldos")
        self.assertTrue(self.d.current_url.endswith("/entrar"))
        h.log_in(self.d, self.base)
        # Neither the password nor a session id reach the log.
        cookie = self.d.get_cookie("sessao")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        log = self.server.log()
        self.assertNotIn(h.PASSWORD, log)
        self.assertNotIn(cookie["value"], log)

    def test_a_write_off_appears_in_the_list_without_a_reload(self):
        self.ensure_logged_in()
        self.d.execute_script("window.semRecarga = 1;")
        before = rows(self.d)
        self.assertEqual(self.server.write_off(2001, "1,5", 21, collector="Doca 7", key="0190-live-1"),
                         '{"result":["OK"]}')
        h.wait(self.d, lambda d: rows(d) and rows(d)[0][ID] == "0190-live-1")
        top = rows(self.d)[0]
        self.assertEqual(top[COLETOR], "Doca 7")
        self.assertEqual(top[PRODUTO], "2001")
        self.assertEqual(top[DESCRICAO], "Óleo hidráulico 68")
        self.assertEqual(top[QTD], "1,5")
        self.assertEqual(top[DESTINO], "21")
        self.assertEqual(rows(self.d)[1:], before)
        self.assertEqual(self.d.execute_script("return window.semRecarga;"), 1, "the page was reloaded")

    def test_the_filters_narrow_the_list_and_the_live_updates(self):
        self.ensure_logged_in()
        s = self.server
        s.write_off(1001, 1, 20, collector="Doca A", key="f-1")
        s.write_off(2001, 2, 20, collector="Doca A", key="f-2")
        s.write_off(2001, 3, 22, collector="Doca B", key="f-3")
        s.write_off(9001, 1, 23, op="778", collector="Doca A", key="f-4")

        def filter_by(**fields):
            self.d.get(self.base + "/baixas")
            for name, value in fields.items():
                box = self.d.find_element(By.CSS_SELECTOR, "#filtros [name=%s]" % name)
                if name == "dia":
                    self.d.execute_script("arguments[0].value = arguments[1];", box, value)
                else:
                    box.send_keys(value)
            self.d.find_element(By.CSS_SELECTOR, "#filtros button").click()
            h.wait(self.d, lambda d: "?" in d.current_url)
            return [r[ID] for r in rows(self.d)]

        self.assertEqual(filter_by(coletor="Doca A"), ["f-4", "f-2", "f-1"])
        self.assertEqual(filter_by(coletor="Doca A", produto="2001"), ["f-2"])
        self.assertEqual(filter_by(cc="22"), ["f-3"])
        self.assertEqual(filter_by(op="778"), ["f-4"])
        # The day the server recorded it on (UTC), as the list shows it.
        filter_by(coletor="Doca B")
        day = datetime.date.fromisoformat(next(r[QUANDO] for r in rows(self.d) if r[ID] == "f-3")[:10])
        self.assertIn("f-3", filter_by(dia=day.isoformat(), coletor="Doca B"))
        self.assertEqual(filter_by(dia=(day - datetime.timedelta(days=1)).isoformat()), [])
        self.assertTrue(self.d.find_element(By.ID, "sem-baixas").is_displayed())

        # A filtered list takes in only the new write-offs that match.
        filter_by(coletor="Doca B")
        s.write_off(1001, 1, 20, collector="Doca A", key="f-5")
        s.write_off(1001, 1, 20, collector="Doca B", key="f-6")
        h.wait(self.d, lambda d: rows(d)[0][ID] == "f-6")
        self.assertNotIn("f-5", [r[ID] for r in rows(self.d)])

    def downloaded(self, link):
        for old in glob.glob(os.path.join(self.downloads, "*")):
            os.remove(old)
        link.click()
        path = os.path.join(self.downloads, "baixas.csv")
        h.wait(self.d, lambda d: os.path.exists(path) and not glob.glob(path + ".crdownload"))
        time.sleep(0.2)
        with open(path, "rb") as f:
            return f.read()

    def test_the_csv_download_is_the_export_of_what_is_shown(self):
        self.ensure_logged_in()
        s = self.server
        s.write_off(2001, "2,5", 20, collector="Doca 3", key="019c2b7e-4d2a-7c31-8f00-0123456789ab")
        s.write_off(1001, 1, 20, collector="=Doca 4", key="c-2")
        self.d.get(self.base + "/baixas")
        whole = self.downloaded(self.d.find_element(By.ID, "baixar-csv"))
        self.assertEqual(whole, s.export(), "without filters: the export's bytes")
        self.assertIn(b";'=Doca 4;", whole)

        self.d.get(self.base + "/baixas?coletor=Doca+3")
        some = self.downloaded(self.d.find_element(By.ID, "baixar-csv"))
        lines = s.export().split(b"\r\n")
        expected = b"\r\n".join([lines[0]] + [l for l in lines[1:] if l.split(b";")[2:3] == [b"Doca 3"]]) + b"\r\n"
        self.assertEqual(some, expected)
        self.assertEqual(len(some.split(b"\r\n")) - 2, len(rows(self.d)), "the rows shown")

    def test_balances_per_branch_stock_cost_centre_and_op(self):
        self.ensure_logged_in()
        self.d.get(self.base + "/saldos")
        self.d.find_element(By.NAME, "q").send_keys("válvula esfera")
        self.d.find_element(By.CSS_SELECTOR, "#busca button").click()
        h.wait(self.d, lambda d: d.find_elements(By.ID, "saldos"))
        table = self.d.execute_script(
            "return Array.from(document.querySelectorAll('#saldos tbody tr'))"
            ".map(tr => Array.from(tr.cells).map(td => td.textContent));")
        ops = {(r[3], r[4], r[5]) for r in table if r[0] == "9001"}
        self.assertTrue({("1", "10", "778"), ("1", "10", "1020"), ("1", "10", "total"), ("2", "10", "2005")} <= ops,
                        table)
        # By code: the product's balance per branch and stock cost centre.
        self.d.get(self.base + "/saldos?q=6001")
        table = self.d.execute_script(
            "return Array.from(document.querySelectorAll('#saldos tbody tr'))"
            ".map(tr => Array.from(tr.cells).map(td => td.textContent));")
        self.assertEqual(sorted((r[3], r[4]) for r in table), [("1", "10"), ("1", "11")])

    def test_a_bad_csv_shows_its_line_and_changes_nothing(self):
        self.ensure_logged_in()
        before = self.server.balance(1002)
        bad = os.path.join(self.downloads, "saldos-ruins.csv")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("filial;cc_estoque;produto;op;quantidade\r\n1;10;1002;;999\r\n1;10;1003;;1.234,5\r\n")
        self.d.get(self.base + "/importar")
        self.d.find_element(By.CSS_SELECTOR, "select[name=tabela] option[value=saldos]").click()
        self.d.find_element(By.NAME, "arquivo").send_keys(bad)
        self.d.find_element(By.CSS_SELECTOR, "#importar button").click()
        message = h.wait(self.d, lambda d: d.find_elements(By.ID, "mensagem"))[0].text
        self.assertEqual(message, 'saldos-ruins.csv: linha 3: quantidade inválida: "1.234,5" (ex.: 12,5 ou 12.5, '
                                  'até 3 decimais); nada foi importado')
        self.assertEqual(self.server.balance(1002), before)

        good = os.path.join(self.downloads, "produtos.csv")
        with open(good, "w", encoding="utf-8") as f:
            f.write("codigo;barras;descricao;unidade;politica\r\n7777;;Luva de <raspa>;PR;\r\n")
        self.d.get(self.base + "/importar")
        self.d.find_element(By.NAME, "arquivo").send_keys(good)
        self.d.find_element(By.CSS_SELECTOR, "#importar button").click()
        message = h.wait(self.d, lambda d: d.find_elements(By.ID, "mensagem"))[0].text
        self.assertEqual(message, "produtos.csv: 1 linha(s) importada(s) em produtos (2 linha(s) lida(s), "
                                  "cabeçalho incluído)")
        self.d.get(self.base + "/saldos?q=7777")
        self.assertIn("Luva de <raspa>", self.d.find_element(By.CSS_SELECTOR, "tr.sem-saldo").text)

    def test_an_upload_over_the_limit_is_refused(self):
        req = urllib.request.Request(self.base + "/importar", data=b"x" * (9 * 1024 * 1024), method="POST",
                                     headers={"Content-Type": "multipart/form-data; boundary=x"})
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(req, timeout=60)
        self.assertEqual(caught.exception.code, 413)

    def test_the_charts_are_drawn(self):
        self.ensure_logged_in()
        self.server.write_off(1005, 1, 25, key="g-1")
        self.d.get(self.base + "/graficos")
        h.wait(self.d, lambda d: d.execute_script("return document.getElementById('graficos').dataset.pronto === '1';"))
        for canvas in ("grafico-dias", "grafico-centros"):
            drawn = self.d.execute_script("""
                const c = document.getElementById(arguments[0]);
                const chart = Chart.getChart(c);
                const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let inked = 0;
                for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ++inked;
                return [chart ? chart.data.datasets[0].data.reduce((a, b) => a + b, 0) : -1, inked, c.width];
            """, canvas)
            self.assertGreater(drawn[0], 0, canvas)
            self.assertGreater(drawn[1], 1000, canvas + ": no pixels drawn")
        labels = self.d.execute_script("return Chart.getChart(document.getElementById('grafico-centros')).data.labels;")
        self.assertIn("25 - Solda", labels)

    def test_the_qr_code_reads_as_the_collectors_settings_code(self):
        self.ensure_logged_in()
        self.d.get(self.base + "/coletores")
        url = self.d.find_element(By.NAME, "url")
        url.clear()
        url.send_keys("http://192.168.0.10:8080")
        self.d.find_element(By.CSS_SELECTOR, "input[name=local][value='1/10']").click()
        self.d.find_element(By.NAME, "filial").send_keys("2")
        self.d.find_element(By.NAME, "cc").send_keys("Almox; 2%")
        self.d.find_element(By.CSS_SELECTOR, "#configuracao button[type=submit]").click()
        cards = h.wait(self.d, lambda d: d.find_elements(By.CSS_SELECTOR, "#folha .cartao"))
        expected = ["COLETOR1;URL=http://192.168.0.10:8080;FILIAL=1;CC=10",
                    "COLETOR1;URL=http://192.168.0.10:8080;FILIAL=2;CC=Almox%3B 2%25"]
        self.assertEqual([c.get_attribute("data-codigo") for c in cards], expected)
        for card, text in zip(cards, expected):
            png = os.path.join(self.downloads, "qr.png")
            card.find_element(By.CSS_SELECTOR, "svg").screenshot(png)
            read = subprocess.run(["zbarimg", "--raw", "-q", png], capture_output=True)
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertEqual(read.stdout.decode().rstrip("\n"), text)

    def test_a_form_posted_from_another_origin_is_refused(self):
        self.ensure_logged_in()
        token = self.d.find_element(By.CSS_SELECTOR, "form.sair input[name=csrf]").get_attribute("value")
        # Another site on this machine (same site for the browser, so the cookie goes along) with a
        # form that logs out, even knowing the session's token.
        page = ('<!doctype html><form id="f" method="post" action="%s/sair">'
                '<input type="hidden" name="csrf" value="%s"></form>'
                '<script>document.getElementById("f").submit();</script>' % (self.base, token)).encode()

        class Evil(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        evil = http.server.HTTPServer(("127.0.0.1", 0), Evil)
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        try:
            self.d.get("http://127.0.0.1:%d/" % evil.server_address[1])
            h.wait(self.d, lambda d: d.current_url.startswith(self.base))
            self.assertIn("Formulário recusado", h.wait(self.d, lambda d: d.find_elements(By.ID, "mensagem"))[0].text)
        finally:
            evil.shutdown()
        self.d.get(self.base + "/baixas")
        self.assertTrue(self.d.current_url.endswith("/baixas"), "the session went on")


class ConsoleBehindAProxy(unittest.TestCase):
    """The cookie is Secure when a trusted proxy says the browser came over TLS, and only then."""

    def cookie(self, server, headers):
        req = urllib.request.Request(server.console + "/entrar", headers=headers)
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.headers["Set-Cookie"]

    def test_secure_only_through_a_trusted_proxy(self):
        trusted = h.ConsoleServer(BINARY, ["--console-proxy", "127.0.0.1"])
        try:
            self.assertIn("; Secure", self.cookie(trusted, {"X-Forwarded-Proto": "https"}))
            self.assertNotIn("Secure", self.cookie(trusted, {}))
            self.assertNotIn("Secure", self.cookie(trusted, {"X-Forwarded-Proto": "http"}))
        finally:
            trusted.stop()
        direct = h.ConsoleServer(BINARY)
        try:
            self.assertNotIn("Secure", self.cookie(direct, {"X-Forwarded-Proto": "https"}))
        finally:
            direct.stop()


class ConsoleOnPostgres(unittest.TestCase):
    """Two instances on one PostgreSQL database: one list of users made with `usuario` on the
    database, and the write-offs any instance records in every instance's console."""

    @classmethod
    def setUpClass(cls):
        cls.pg = h.PgCluster()
        try:
            db = cls.pg.create_database("estoque")
            cls.first = h.ConsoleServer(BINARY, db=db, env=cls.pg.env)
            cls.second = h.ConsoleServer(BINARY, db=db, env=cls.pg.env, add_user=False)
        except Exception:
            cls.pg.stop()
            raise
        cls.downloads = tempfile.mkdtemp(prefix="console-downloads-")
        cls.driver = h.browser(cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        try:
            cls.first.stop()
            cls.second.stop()
        finally:
            cls.pg.stop()

    def test_a_write_off_through_one_instance_shows_in_the_others_console(self):
        d = self.driver
        # The user made by `usuario adicionar` on the database logs in at the other instance.
        h.log_in(d, self.second.console)
        self.assertTrue(d.current_url.endswith("/baixas"), d.current_url)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "header .usuario").text, h.USER)
        d.execute_script("window.semRecarga = 1;")
        self.assertEqual(self.first.write_off(2001, "2,5", 21, collector="Doca PG", key="pg-live-1"),
                         '{"result":["OK"]}')
        h.wait(d, lambda d: rows(d) and rows(d)[0][ID] == "pg-live-1")
        top = rows(d)[0]
        self.assertEqual([top[COLETOR], top[PRODUTO], top[DESCRICAO], top[QTD], top[DESTINO]],
                         ["Doca PG", "2001", "Óleo hidráulico 68", "2,5", "21"])
        self.assertEqual(d.execute_script("return window.semRecarga;"), 1, "the page was reloaded")

        # Its CSV download is what `export baixas` writes from the database.
        self.d = d
        self.assertEqual(ConsoleInBrowser.downloaded(self, d.find_element(By.ID, "baixar-csv")), self.second.export())

        # One list of users: removed on the database, the session at the other instance ends.
        self.second.user("remover")
        d.get(self.second.console + "/saldos")
        self.assertTrue(d.current_url.endswith("/entrar"), d.current_url)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
