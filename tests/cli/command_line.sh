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
check "$client" 2 err "--desde vale só com --exportar-baixas" --desde 2026-01-01
check "$client" 2 err "precisa de um valor"           --exportar-baixas
check "$client" 2 err "data inválida em --desde: 2026-02-30" --exportar-baixas "$work/b.csv" --desde 2026-02-30
check "$client" 1 err "Não foi possível gravar"       --exportar-baixas "$client/x.csv"
check "$server" 0 out "stock-server (ColetorEstoque) $version" --version
check "$server" 0 out "usage: stock-server"           --help
check "$server" 2 err "unknown option --bogus"        --bogus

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
