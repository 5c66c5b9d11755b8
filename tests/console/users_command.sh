#!/usr/bin/env bash
# The console's users on the command line: "usuario adicionar|remover|senha", the password from
# standard input or typed on a terminal without echo, never from the command line.
# Usage: users_command.sh <stock-server binary>
set -uo pipefail
server=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the server makes is its user and group's only, whatever the umask it is started with.
umask 022
db="$work/stock.db"
printf 'filial;codigo;descricao\n' > "$work/cc.csv"
"$server" import centros "$work/cc.csv" --db "$db" --criar >/dev/null 2>&1 || { echo "FAIL: no database" >&2; exit 1; }

failures=0
# check <expected exit> <out|err> <text> <stdin text> [args...]
check() {
  local want=$1 stream=$2 text=$3 input=$4
  shift 4
  printf '%s' "$input" | timeout 30 "$server" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$work/$stream"; then
    echo "FAIL: $*: exit $got (want $want), want \"$text\" on std$stream" >&2
    sed 's/^/  out: /' "$work/out" >&2
    sed 's/^/  err: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

check 0 out "usuário maria criado"        $'senha-da-maria\n' usuario adicionar maria --db "$db"
check 1 err "o usuário maria já existe"   $'outra-senha-1\n'  usuario adicionar maria --db "$db"
check 1 err "o usuário ana não existe"    $'outra-senha-1\n'  usuario senha ana --db "$db"
check 1 err "de 8 a 1024 caracteres"      $'curta\n'          usuario senha maria --db "$db"
check 1 err "falta a senha"               ''                  usuario senha maria --db "$db"
check 0 out "senha de maria trocada"      $'nova-senha-da-maria\r\n' usuario senha maria --db "$db"
check 2 err "nome de usuário inválido"    $'senha-longa-1\n'  usuario adicionar 'ma ria' --db "$db"
# Lengths in characters, not bytes; blanks only are no password; one name whatever its case; a
# name shown back with its control characters escaped, never sent to the terminal as they are.
check 1 err "de 8 a 1024 caracteres"      $'ççççççç\n'        usuario senha maria --db "$db"
check 0 out "senha de maria trocada"      "$(printf 'ç%.0s' $(seq 1024))"$'\n' usuario senha maria --db "$db"
check 1 err "não pode ser só de espaços"  $'          \n'     usuario senha maria --db "$db"
check 1 err "o usuário Maria já existe"   $'senha-longa-1\n'  usuario adicionar Maria --db "$db"
check 0 out "senha de MARIA trocada"      $'nova-senha-da-maria\n' usuario senha MARIA --db "$db"
check 2 err 'inválido: "ma\x1b[2Jria"'   $'senha-longa-1\n'  usuario adicionar $'ma\e[2Jria' --db "$db"
if grep -q $'\e' "$work/err"; then echo "FAIL: an escape sent to the terminal as it is" >&2; failures=$((failures + 1)); fi
check 2 err "--port não vale para este comando" '' usuario adicionar jo --port 1 --db "$db"
check 2 err "comando desconhecido: usuario" '' usuario apagar maria --db "$db"
check 1 err "o banco de dados $work/outro.db não existe" $'senha-longa-1\n' usuario adicionar jo --db "$work/outro.db"
[ -e "$work/outro.db" ] && { echo "FAIL: usuario made a database" >&2; failures=$((failures + 1)); }

# Stored as an Argon2id hash of the password given, never the password.
/usr/bin/python3 - "$db" <<'PY' || failures=$((failures + 1))
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT name, password_hash FROM console_users").fetchall()
assert len(rows) == 1 and rows[0][0] == "maria", rows
assert rows[0][1].startswith("$argon2id$") and "senha" not in rows[0][1], rows
PY

# Typed on a terminal: asked twice, not echoed; two different ones change nothing.
/usr/bin/python3 - "$server" "$db" <<'PY' || failures=$((failures + 1))
import os, pty, sys, time

def run(args, answers):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(args[0], args)
    seen = b""
    for answer in answers:
        while not seen.rstrip().endswith(b":"):
            seen += os.read(fd, 1024)
        os.write(fd, answer + b"\n")
        seen += b"|"
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen.decode()

server, db = sys.argv[1], sys.argv[2]
code, text = run([server, "usuario", "adicionar", "joao", "--db", db], [b"segredo-do-joao", b"segredo-do-joao"])
assert code == 0 and "Senha de joao:" in text and "Repita a senha:" in text and "usuário joao criado" in text, text
assert "segredo" not in text, "the password was echoed: " + text
code, text = run([server, "usuario", "senha", "joao", "--db", db], [b"segredo-novo-1", b"segredo-novo-2"])
assert code == 1 and "as senhas não conferem" in text, text
PY

check 0 out "usuário joao removido"       '' usuario remover joao --db "$db"
check 1 err "o usuário joao não existe"   '' usuario remover joao --db "$db"

# mode <file> <octal>: the file's permissions.
mode() {
  local got
  got=$(stat -c %a "$1" 2>/dev/null)
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1 has mode ${got:-none}, want $2" >&2
    failures=$((failures + 1))
  fi
}
mode "$db" 640
"$server" export baixas "$work/baixas.csv" --db "$db" || { echo "FAIL: export" >&2; failures=$((failures + 1)); }
mode "$work/baixas.csv" 640
# A database the server makes when it starts, with its -wal and -shm while it serves.
"$server" --db "$work/servido.db" --demo --quiet --port 0 >"$work/served" 2>&1 &
served=$!
for _ in $(seq 100); do grep -q "escutando" "$work/served" && break; sleep 0.1; done
for f in servido.db servido.db-wal servido.db-shm; do mode "$work/$f" 640; done
kill "$served"
wait "$served"

[ "$failures" -eq 0 ] && echo "console users: as expected"
[ "$failures" -eq 0 ]
