#!/usr/bin/env bash
# The stock server's guide pairs a collector's export with the server's on id_baixa with a few
# shell lines ("Pairing with the collectors' exports"): both exports made for real and those
# lines run exactly as the guide gives them, in a UTF-8 locale where one is installed.
#   - the server records write-offs sent with their ids over HTTP, as a collector sends them,
#     and exports its log (export baixas);
#   - the collector's journal holds the same write-offs, one the server never got and one from
#     before ids, and the collector exports it (--exportar-baixas);
#   - the recipe's files hold each recorded write-off once, the collector's columns then the
#     server's, with no CR left, and the one never sent apart.
# Usage: pairing_recipe.sh <ColetorEstoque binary> <stock-server binary> <source folder>
set -uo pipefail
client=$1 server=$2 source=$3
readme=$source/tools/stock-server/README.md
python=/usr/bin/python3
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The server, with its demo data, on a free loopback port.
"$server" --db "$work/stock.db" --demo --host 127.0.0.1 --port 0 >"$work/server.out" 2>"$work/server.err" &
pid=$!
for _ in $(seq 100); do
  grep -q "escutando" "$work/server.out" && break
  sleep 0.1
done
port=$(sed -n 's|^coletor-stock-server escutando em http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/server.out")
[ -n "$port" ] || fail "the server did not start: $(cat "$work/server.err")"

# write_off <id> <path after GravaBaixa/>: as a collector that sends ids, named "Almoxarifado Sé".
write_off() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to the server"
  printf 'GET /datasnap/rest/TSMColetorEstoque/GravaBaixa/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nIdempotency-Key: "%s"\r\nColetor: Almoxarifado%%20S%%C3%%A9\r\nConnection: close\r\n\r\n' "$2" "$1" >&3
  answer=$(cat <&3)
  exec 3>&-
  grep -qF '{"result":["OK"]}' <<<"$answer" || fail "write-off $1 not recorded: $answer"
}
# Ids that sort differently byte by byte and in a UTF-8 locale (case, "-" and digits).
write_off 019c2b7e-4d2a-7c31-8f00-0123456789ab 1/2,5/2001/20//0/10
write_off Doca-3-0007 1/1/9001/22/778/0/10
write_off doca3-0008 1/3/2001/21//0/10
"$server" export baixas "$work/baixas-servidor.csv" --db "$work/stock.db" 2>"$work/export.err" ||
  fail "export baixas: $(cat "$work/export.err")"

# The collector's journal, with the journal's own schema (taken from its source), at the version
# that has ids: the three recorded ones, one never sent, one from before ids.
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$work/data/Dravino"
"$python" - "$source/src/dados/uDiarioBaixas.cpp" "$work/data/Dravino/baixas.db" <<'PY' || fail "could not write the journal"
import re, sqlite3, sys, time
source = open(sys.argv[1], encoding="utf-8").read()
schema = re.search(r'kEsquema = R"\((.*?)\)";', source, re.S).group(1)
version = int(re.search(r"kVersaoEsquema = (\d+);", source).group(1))
db = sqlite3.connect(sys.argv[2])
db.executescript(schema)
db.execute(f"PRAGMA user_version = {version}")
now = int(time.time())
rows = [
    ("019c2b7e-4d2a-7c31-8f00-0123456789ab", "2001", 2.5, "20", "", "gravada"),
    ("Doca-3-0007", "9001", 1, "22", "778", "gravada"),
    ("doca3-0008", "2001", 3, "21", "", "incerta"),
    ("Doca-3-0009", "2001", 4, "20", "", "nao_enviada"),
    ("", "9001", 1, "20", "", "gravada"),
]
for i, (ident, product, quantity, destination, op, outcome) in enumerate(rows):
    at = now - 60 + i
    db.execute(
        "INSERT INTO baixas (instante, momento, filial, produto, descricao, unidade, politica, quantidade,"
        " destino, destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, identificador, coletor,"
        " com_identificador) VALUES (?, ?, 1, ?, 'Óleo hidráulico 68', 'L', '', ?, ?, 'Manutenção', ?, '10',"
        " 'http://127.0.0.1', 100, ?, ?, ?, ?)",
        (at, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(at)), product, quantity, destination, op, outcome,
         ident, "Almoxarifado Sé" if ident else "", 1 if ident else 0))
db.commit()
PY
"$client" --exportar-baixas "$work/baixas-coletor.csv" 2>"$work/export.err" ||
  fail "--exportar-baixas: $(cat "$work/export.err")"

# One rule for both files: a byte order mark, then the header.
for f in baixas-coletor.csv baixas-servidor.csv; do
  [ "$(head -c 11 "$work/$f")" = $'\xEF\xBB\xBFid_baixa' ] || fail "$f does not begin with the byte order mark and id_baixa"
done

# The recipe: the guide's shell block after "or on a shell", as it stands.
awk '/or on a shell/ { found = 1 } found && /^```$/ { if (inside) exit; inside = 1; next } inside' "$readme" >"$work/recipe.sh"
grep -q "join" "$work/recipe.sh" || fail "no recipe found in $readme"
locale=$(locale -a 2>/dev/null | grep -m1 -iE '^(pt_BR|en_US|C)\.utf-?8$')
(cd "$work" && LANG=${locale:-C.UTF-8} LC_ALL=${locale:-C.UTF-8} bash -e recipe.sh) >"$work/recipe.out" 2>"$work/recipe.err"
status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/recipe.err" ] || fail "the recipe: exit $status: $(cat "$work/recipe.err")"

# Each recorded write-off once, in the collector's order of ids, with both sides' columns.
got=$(cut -d';' -f1 "$work/pareadas.csv" | tr '\n' ' ')
[ "$got" = "019c2b7e-4d2a-7c31-8f00-0123456789ab Doca-3-0007 doca3-0008 " ] || fail "paired ids: $got"
if grep -q $'\r' "$work/pareadas.csv" "$work/nao-gravadas.csv"; then fail "a CR is left in the recipe's files"; fi
awk -F';' 'NF != 27 { exit 1 }' "$work/pareadas.csv" || fail "a paired line has not 18 + 9 columns: $(cat "$work/pareadas.csv")"
# The collector's name, product, quantity and OP on both sides, then the server's own number.
awk -F';' '$1 == "Doca-3-0007" { found = 1
  if ($3 != "Almoxarifado Sé" || $20 != $3 || $5 != "9001" || $22 != $5 || $6 != "1" || $23 != $6 \
      || $8 != "778" || $25 != $8 || $19 == "" || $27 != "2") exit 1 }
  END { if (!found) exit 1 }' "$work/pareadas.csv" ||
  fail "the pairing of Doca-3-0007: $(grep Doca-3-0007 "$work/pareadas.csv")"
[ "$(cut -d';' -f1 "$work/nao-gravadas.csv")" = "Doca-3-0009" ] || fail "not recorded: $(cat "$work/nao-gravadas.csv")"
echo "the guide's pairing recipe pairs both exports: as expected"
