/*
 * Holds the look and the browser-side behaviour of the console's pages as two raw string
 * constants. The script picks its work by element id: a table baixas is kept current by polling, a
 * graficos element gets its charts, and an imprimir button prints. A page without the element
 * skips that part, so one script suits different pages. The page hands over its state in data
 * attributes (apos, filtro, limite, de, ate), and JSON from /api/baixas and /api/graficos supplies
 * the rest. Ids, attributes, JSON fields and classes such as nova and erro must therefore agree
 * between page, script and style sheet.
 */
#include "console/console_assets.h"

namespace stock::console {

const char* const kConsoleCss = R"css(
* { box-sizing: border-box; }
body { margin: 0; font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; font-size: 14px; color: #1d2733; background: #f4f6f8; }
header { display: flex; align-items: center; gap: 24px; padding: 8px 20px; background: #21405f; color: #fff; }
header .marca { font-weight: bold; font-size: 16px; }
header nav { display: flex; gap: 4px; flex: 1; }
header nav a { color: #dce7f2; text-decoration: none; padding: 6px 12px; border-radius: 4px; }
header nav a.ativo, header nav a:hover { background: #35618c; color: #fff; }
header .sair { margin: 0; }
header .usuario { color: #dce7f2; margin-right: 6px; }
main { padding: 16px 20px; }
h1 { font-size: 20px; margin: 4px 0 12px; }
h2 { font-size: 16px; margin: 16px 0 8px; }
form.filtros, form.configuracao, form#importar { display: flex; flex-wrap: wrap; gap: 10px 16px; align-items: flex-end; margin-bottom: 12px; }
label { display: flex; flex-direction: column; gap: 3px; font-size: 12px; color: #46566a; }
label.local { flex-direction: row; align-items: center; font-size: 14px; color: #1d2733; margin-right: 16px; display: inline-flex; }
input[type=text], input[type=search], input[type=date], input[type=password], select { padding: 5px 7px; border: 1px solid #b7c3cf; border-radius: 4px; font-size: 14px; }
input[name=url] { width: 320px; }
button { padding: 6px 14px; border: 1px solid #21405f; background: #21405f; color: #fff; border-radius: 4px; font-size: 14px; cursor: pointer; }
header button { background: transparent; border-color: #dce7f2; }
fieldset { border: 1px solid #c9d3dd; border-radius: 4px; padding: 8px 12px; }
fieldset p { display: flex; gap: 8px; align-items: flex-end; margin: 8px 0 0; }
table { border-collapse: collapse; background: #fff; width: 100%; }
.rolagem { overflow-x: auto; }
th, td { border: 1px solid #d5dde5; padding: 3px 6px; text-align: left; white-space: nowrap; font-size: 13px; }
th { background: #e8eef4; font-weight: 600; }
tr.nova td { background: #fff8d6; }
tr.total td { font-weight: bold; background: #f1f5f9; }
tr.sem-saldo td { color: #7a8794; }
.nota { color: #5b6b7c; font-size: 12px; }
.acoes { display: flex; gap: 16px; align-items: center; }
.erro { background: #fde8e8; border: 1px solid #e0a2a2; color: #8a1c1c; padding: 8px 12px; border-radius: 4px; white-space: pre-wrap; }
.aviso { background: #e6f4ea; border: 1px solid #9fcdab; color: #1e5a2d; padding: 8px 12px; border-radius: 4px; }
.quadro { position: relative; height: 300px; background: #fff; border: 1px solid #d5dde5; padding: 8px; }
.folha { display: flex; flex-wrap: wrap; gap: 12px; }
.cartao { margin: 0; padding: 10px; background: #fff; border: 1px dashed #8a99a8; width: 260px; text-align: center; break-inside: avoid; }
.cartao figcaption { font-size: 12px; word-break: break-all; }
.cartao code { font-size: 10px; color: #46566a; }
body.entrada main { max-width: 340px; margin: 80px auto; background: #fff; border: 1px solid #d5dde5; border-radius: 6px; padding: 24px; }
body.entrada form { display: flex; flex-direction: column; gap: 12px; }
@media print {
  header, form, .nota, h1 { display: none; }
  body { background: #fff; }
  main { padding: 0; }
  .cartao { border: 1px dashed #999; }
}
)css";

// Runs as soon as it is loaded, so the elements it looks for, and Chart.js, must be there before
// it. The next poll is set only once the last has ended, even in failure, so requests do not pile
// up. Rows go in from the array's last entry to its first: with registro 12, 11 the 11 is inserted
// first and 12 ends on top, so the answer must come newest first. Rows beyond limit drop off the
// bottom. addCell sets textContent, so markup in a description stays plain text. A dia of
// 2024-03-09 is labelled 09/03.
const char* const kConsoleJs = R"js(
(function () {
  'use strict';

  function addCell(tr, text) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
  }

  // The write-off list: new write-offs are asked for every 2 s and put on top.
  const table = document.getElementById('baixas');
  if (table) {
    let after = Number(table.dataset.apos) || 0;
    const filter = table.dataset.filtro || '';
    const limit = Number(table.dataset.limite) || 500;
    const body = table.tBodies[0];
    const poll = function () {
      fetch('/api/baixas?apos=' + after + (filter ? '&' + filter : ''), { credentials: 'same-origin', cache: 'no-store' })
        .then(function (res) {
          if (res.status === 401) {
            window.location.href = '/entrar';
            return null;
          }
          return res.ok ? res.json() : null;
        })
        .then(function (data) {
          if (data && data.baixas.length) {
            for (let i = data.baixas.length - 1; i >= 0; --i) {
              const b = data.baixas[i];
              const tr = document.createElement('tr');
              tr.dataset.registro = String(b.registro);
              tr.className = 'nova';
              [b.registro, b.id, b.quando, b.coletor, b.filial, b.produto, b.descricao, b.quantidade, b.unidade,
                b.destino, b.op, b.cc].forEach(function (v) { addCell(tr, String(v)); });
              body.insertBefore(tr, body.firstChild);
            }
            while (body.rows.length > limit) body.deleteRow(body.rows.length - 1);
            after = data.ultimo;
            table.dataset.apos = String(after);
            const none = document.getElementById('sem-baixas');
            if (none) none.remove();
          }
        })
        .catch(function () {})
        .then(function () { setTimeout(poll, 2000); });
    };
    setTimeout(poll, 2000);
  }

  // The charts of a period.
  const charts = document.getElementById('graficos');
  if (charts && !window.Chart) {
    const missing = document.createElement('p');
    missing.className = 'erro';
    missing.textContent = 'Os gráficos não puderam ser desenhados: falta o Chart.js no servidor (pacote libjs-chart.js).';
    charts.parentNode.insertBefore(missing, charts);
  }
  if (charts && window.Chart) {
    const query = 'de=' + encodeURIComponent(charts.dataset.de) + '&ate=' + encodeURIComponent(charts.dataset.ate);
    fetch('/api/graficos?' + query, { credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        const options = {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          plugins: { legend: { display: false } },
          scales: { y: { beginAtZero: true, ticks: { precision: 0 } } }
        };
        window.consoleCharts = [
          new Chart(document.getElementById('grafico-dias'), {
            type: 'bar',
            data: {
              labels: data.dias.map(function (d) { return d.dia.slice(8, 10) + '/' + d.dia.slice(5, 7); }),
              datasets: [{ label: 'Baixas', data: data.dias.map(function (d) { return d.baixas; }), backgroundColor: '#2f6fb2' }]
            },
            options: options
          }),
          new Chart(document.getElementById('grafico-centros'), {
            type: 'bar',
            data: {
              labels: data.centros.map(function (c) { return c.descricao ? c.cc + ' - ' + c.descricao : c.cc; }),
              datasets: [{ label: 'Baixas', data: data.centros.map(function (c) { return c.baixas; }), backgroundColor: '#d9822b' }]
            },
            options: options
          })
        ];
        charts.dataset.pronto = '1';
      });
  }

  const print = document.getElementById('imprimir');
  if (print) print.addEventListener('click', function () { window.print(); });
})();
)js";

} // namespace stock::console
