#!/usr/bin/env bash
# The command lines of both programs, run as IT staff run them: without a display.
# Usage: command_line.sh <ColetorEstoque binary> <stock-server binary> <version>
set -uo pipefail
client=$1 server=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

failures=0
# check <binary> <expected exit> <stream that must hold the text: out|err> <text> [args...]
# The other stream must stay empty. The time bound only stops a program that wrongly starts.
check() {
  local bin=$1 want=$2 stream=$3 text=$4
  shift 4
  timeout 20 "$bin" "$@" >"$work/out" 2>"$work/err"
  local got=$? other=err
  [ "$stream" = err ] && other=out
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$work/$stream" || [ -s "$work/$other" ]; then
    echo "FAIL: $(basename "$bin") $*: exit $got (want $want), want \"$text\" on std$stream" >&2
    sed 's/^/  out: /' "$work/out" >&2
    sed 's/^/  err: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

check "$client" 0 out "Uso: ColetorEstoque"           --help
check "$client" 0 out "--version"                     -h
check "$client" 0 out "ColetorEstoque $version"       --version
check "$client" 0 out "ColetorEstoque $version"       -V
check "$client" 0 out "Uso: ColetorEstoque"           -platform offscreen -style=fusion --help
check "$client" 2 err "opção desconhecida: --bogus"  --bogus
check "$client" 2 err "Uso: ColetorEstoque"           --bogus
check "$client" 2 err "opção desconhecida: -x"       -platform offscreen -x
check "$client" 2 err "argumento inesperado: extra"   extra
check "$client" 2 err "não leva valor"                --version=2
check "$client" 2 err "-style precisa de um valor"    -style
check "$client" 0 out "--exportar-baixas ARQUIVO"     --help
# Both exports are written alike, and both helps say how.
check "$client" 0 out "CSV (UTF-8 com BOM, \";\", vírgula decimal" --help
check "$client" 0 out "/etc/xdg/Dravino/config.ini"   --help
check "$client" 2 err "--desde vale só com --exportar-baixas" --desde 2026-01-01
check "$client" 2 err "precisa de um valor"           --exportar-baixas
check "$client" 2 err "data inválida em --desde: 2026-02-30" --exportar-baixas "$work/b.csv" --desde 2026-02-30
check "$client" 1 err "Não foi possível gravar"       --exportar-baixas "$client/x.csv"
# --desde: one date check, the same answer from both programs. Each row: a date, 0 when it is
# one (the export runs), 2 when it is not (a usage error, nothing written).
printf 'filial;codigo;descricao\n' > "$work/cc.csv"
"$server" import centros "$work/cc.csv" --db "$work/stock.db" --criar >/dev/null 2>&1 ||
  { echo "FAIL: could not make the database for the --desde rows" >&2; failures=$((failures + 1)); }
while read -r want date; do
  [ "$date" = "''" ] && date=""
  for bin in "$client" "$server"; do
    rm -f "$work/d.csv"
    if [ "$bin" = "$client" ]; then
      timeout 20 "$client" --exportar-baixas "$work/d.csv" --desde "$date" >"$work/out" 2>"$work/err"
    else
      timeout 20 "$server" export baixas "$work/d.csv" --desde "$date" --db "$work/stock.db" >"$work/out" 2>"$work/err"
    fi
    got=$?
    if [ "$got" -ne "$want" ] || { [ "$want" -eq 2 ] && [ -e "$work/d.csv" ]; } || { [ "$want" -eq 0 ] && [ ! -s "$work/d.csv" ]; }; then
      echo "FAIL: $(basename "$bin") --desde \"$date\": exit $got (want $want)" >&2
      sed 's/^/  err: /' "$work/err" >&2
      failures=$((failures + 1))
    fi
  done
done <<'DATES'
0 2026-02-28
0 2024-02-29
0 2000-02-29
0 2026-12-31
0 2026-01-01
2 2026-02-29
2 2026-02-30
2 2026-02-31
2 2026-04-31
2 2100-02-29
2 2026-13-01
2 2026-00-10
2 2026-01-00
2 2026-1-01
2 2026-01-1
2 15/12/2026
2 2026/01/01
2 2026-01-01x
2 +026-01-01
2 ''
DATES
check "$client" 2 err "a opção --desde precisa de um valor" --exportar-baixas "$work/b.csv" --desde ""
check "$client" 2 err "a opção --exportar-baixas precisa de um valor" --exportar-baixas=

check "$server" 0 out "coletor-stock-server (ColetorEstoque) $version" --version
check "$server" 0 out "Uso: coletor-stock-server"     --help
check "$server" 0 out "--criar"                       -h
check "$server" 0 out "CSV (UTF-8 com BOM, \";\", vírgula decimal" --help
check "$server" 2 err "coletor-stock-server: opção desconhecida: --bogus" --bogus
check "$server" 2 err "Uso: coletor-stock-server"     --bogus
check "$server" 2 err "porta inválida: 99999"         --port 99999
check "$server" 2 err "a opção --db precisa de um valor" --db
check "$server" 2 err "a opção --demo não leva valor" --demo=1
check "$server" 2 err "--criar não vale para este comando" export baixas "$work/b.csv" --criar
check "$server" 1 err "o banco de dados ./stock.db não existe" export baixas "$work/b.csv"
# A libpq connection string where the URI belongs is refused with the URI to write instead, its
# password nowhere, and no SQLite file of that name is made.
cd "$work" || exit 1
check "$server" 2 err "postgresql://estoque@127.0.0.1:5433/estoque" migrar --db "host=127.0.0.1 port=5433 dbname=estoque user=estoque password=segredo"
check "$server" 2 err "~/.pgpass" --db "dbname=estoque password=segredo" --port 0
if grep -q segredo "$work/err" || ls "$work" | grep -q "="; then
  echo "FAIL: a connection string's password shown, or a file made of it: $(ls "$work")" >&2
  failures=$((failures + 1))
fi
cd - >/dev/null || exit 1
# The server's help speaks one language: no English usage words left in it.
"$server" --help | grep -qiE "usage|default|show|path|address" && {
  echo "FAIL: stock server --help is not all Portuguese" >&2
  failures=$((failures + 1))
}

# The export writes the CSV, says nothing and opens no window (there is no display here). A device
# without a journal gives the header row alone, and gets no journal from it.
timeout 20 "$client" --exportar-baixas "$work/b.csv" --desde=2026-01-01 >"$work/out" 2>"$work/err"
got=$?
if [ "$got" -ne 0 ] || [ -s "$work/out" ] || [ -s "$work/err" ] || ! head -c 40 "$work/b.csv" | grep -qF "id_baixa;data_hora_utc" \
  || [ "$(wc -l <"$work/b.csv")" -ne 1 ] || [ -e "$work/data/Dravino/baixas.db" ]; then
  echo "FAIL: ColetorEstoque --exportar-baixas: exit $got" >&2
  sed 's/^/  err: /' "$work/err" >&2
  failures=$((failures + 1))
fi

# Without options (Qt's own ones aside) the collector starts and keeps running: the time
# bound ends it (exit 124).
QT_QPA_PLATFORM=offscreen timeout 3 "$client" -style fusion >"$work/out" 2>"$work/err"
got=$?
if [ "$got" -ne 124 ]; then
  echo "FAIL: ColetorEstoque -style fusion ended with $got instead of running" >&2
  sed 's/^/  err: /' "$work/err" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "command lines: as expected"
[ "$failures" -eq 0 ]
