#!/usr/bin/env bash
# The stock server on its two engines and on two instances, side by side in one run, with wrk
# (keep-alive clients) on loopback: lookups (BuscaProduto) and write-offs (GravaBaixa, each with
# its own identity, as the collectors send them) per second of
#   sqlite      one server on an SQLite file
#   pg          one server on PostgreSQL
#   nginx-1     nginx (the sample configuration) in front of that one server
#   nginx-2     nginx in front of two servers on the same PostgreSQL database
# and, for lookups, PostgreSQL by itself at the same clients on the same database (pgbench, its
# own client, prepared statements, one thread per 8 connections):
#   pgbench-S   pgbench -S: its own one-row lookup by key
#   pgbench-q   the server's own lookup statement, the one a BuscaProduto runs
# what one instance's lookups come to against what the database gives a client that keeps it busy.
# The four alternate, ROUNDS times; the medians are shown, with the CPU time each part took per
# thousand requests (server processes, PostgreSQL's processes, nginx, wrk): where the time goes.
# Both databases are on the disk with their durable settings (SQLite synchronous=FULL,
# PostgreSQL fsync and synchronous_commit on): an "OK" is on the disk in both.
#
# usage: bench/server_engines.sh [--seconds=N] [--rounds=N] [--connections=N] [--server=BINARY] [--only=KIND]
#   --seconds      length of one wrk run (default 5)
#   --rounds       runs of each setup (default 3)
#   --connections  wrk's connections (default 16; 2 threads)
#   --server       a stock-server binary (default: built Release into build-bench/)
#   --only         lookups or write-offs alone (default both)
#   --pg-conexoes  connections each PostgreSQL server opens at most (default: the server's own)
set -euo pipefail

cd "$(dirname "$0")/.."
SECONDS_PER_RUN=5
ROUNDS=3
CONNECTIONS=16
SERVER=""
POOL=""
KINDS=(lookups write-offs)
for a in "$@"; do
  case "$a" in
    --seconds=*) SECONDS_PER_RUN="${a#*=}" ;;
    --rounds=*) ROUNDS="${a#*=}" ;;
    --connections=*) CONNECTIONS="${a#*=}" ;;
    --server=*) SERVER="${a#*=}" ;;
    --pg-conexoes=*) POOL="${a#*=}" ;;
    --only=lookups|--only=write-offs) KINDS=("${a#*=}") ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh bench
source bench/build.sh
if [ -z "$SERVER" ]; then
  bench_build stock-server
  SERVER="$BUILD/tools/stock-server/stock-server"
fi
SERVER="$(realpath "$SERVER")"
PGBIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)"
mkdir -p "$BUILD"
# On the disk, not a tmpfs: the flush of each commit is part of what is measured.
TMP="$(mktemp -d -p "$(realpath "$BUILD")" engines-XXXXXX)"
PIDS=()
NGINX_PID=""
as_owner=()
if [ "$(id -u)" -eq 0 ]; then as_owner=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  if [ -f "$TMP/pg/data/postmaster.pid" ]; then "${as_owner[@]}" "$PGBIN/pg_ctl" -D "$TMP/pg/data" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# PostgreSQL of its own: a cluster in the folder, owned by an unprivileged user when run as root;
# the password in a password file, as in production.
mkdir -p "$TMP/pg/sock"
echo "senha-de-bench" >"$TMP/pg/pwfile"
[ "$(id -u)" -eq 0 ] && chown -R 65534:65534 "$TMP/pg" && chmod 755 "$TMP"
PG_PORT=$(free_port)
"${as_owner[@]}" "$PGBIN/initdb" -D "$TMP/pg/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
  --pwfile="$TMP/pg/pwfile" -E UTF8 --locale=C >/dev/null
"${as_owner[@]}" "$PGBIN/pg_ctl" -D "$TMP/pg/data" -l "$TMP/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$TMP/pg/sock -c max_connections=200" \
  start >/dev/null
PG_MASTER=$(head -n1 "$TMP/pg/data/postmaster.pid")
echo "127.0.0.1:$PG_PORT:*:postgres:senha-de-bench" >"$TMP/pgpass"
chmod 600 "$TMP/pgpass"
export PGPASSFILE="$TMP/pgpass"
"$PGBIN/psql" -h "$TMP/pg/sock" -p "$PG_PORT" -U postgres -d postgres -qXc "CREATE DATABASE estoque"
PG_URI="postgresql://postgres@127.0.0.1:$PG_PORT/estoque"

# Enough stock for every write-off of the run: a million units of 1001, a thousandth at a time.
printf 'filial;cc_estoque;produto;quantidade\r\n1;10;1001;1000000\r\n' >"$TMP/saldos.csv"

# start_server DB NAME: starts one server, waits for its port, sets PORT_<NAME> and PID_<NAME>.
start_server() {
  local db=$1 name=$2
  local pool=()
  if [ -n "$POOL" ] && [ "$name" != sqlite ]; then pool=(--pg-conexoes "$POOL"); fi
  "$SERVER" --db "$db" --demo --quiet --port 0 --host 127.0.0.1 "${pool[@]}" >"$TMP/$name.out" 2>"$TMP/$name.err" &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do [ -s "$TMP/$name.out" ] && break; sleep 0.1; done
  local port
  port=$(head -n1 "$TMP/$name.out" | sed -n 's/.*:\([0-9]*\)$/\1/p')
  [ -n "$port" ] || { echo "the $name server did not start" >&2; cat "$TMP/$name.err" >&2; exit 1; }
  printf -v "PORT_$name" '%s' "$port"
  printf -v "PID_$name" '%s' "$pid"
}
start_server "$TMP/stock.db" sqlite
start_server "$PG_URI" pg
start_server "$PG_URI" pg2
"$SERVER" import saldos "$TMP/saldos.csv" --db "$TMP/stock.db" >/dev/null
"$SERVER" import saldos "$TMP/saldos.csv" --db "$PG_URI" >/dev/null
# pgbench's tables beside the stock's, and the server's lookup as a pgbench script.
"$PGBIN/pgbench" -i -q -s 10 -h "$TMP/pg/sock" -p "$PG_PORT" -U postgres estoque >/dev/null 2>&1
cat >"$TMP/lookup.sql" <<'EOF'
SELECT p.code, p.barcode, p.description, p.unit, p.policy, (SELECT COALESCE(SUM(b.quantity_milli), 0) FROM balances b WHERE b.branch = 1 AND b.stock_cc = '10' AND b.product = p.code) FROM products p WHERE p.code = COALESCE((SELECT code FROM products WHERE code = '7896543010018'), (SELECT min(code) FROM products WHERE barcode = '7896543010018' AND barcode <> ''));
EOF

# nginx with the sample configuration: once in front of both PostgreSQL servers, once in front
# of the first alone.
mkdir -p "$TMP/nginx"
NGINX_2=$(free_port)
NGINX_1=$(free_port)
# site LISTEN FIRST [SECOND]: the sample with its addresses; without SECOND, one upstream server.
site() {
  local second=()
  if [ -n "${3:-}" ]; then second=(-e "s/127.0.0.1:8082/127.0.0.1:$3/g"); else second=(-e '/^ *server 127.0.0.1:8082/d'); fi
  sed "${second[@]}" -e "s/127.0.0.1:8081/127.0.0.1:$2/g" -e "s/listen 8080;/listen 127.0.0.1:$1;/" \
    -e "s/upstream coletor_estoque/upstream coletor_estoque_$1/" -e "s#http://coletor_estoque;#http://coletor_estoque_$1;#" \
    packaging/server/nginx-coletor-stock-server.conf
}
site "$NGINX_2" "$PORT_pg" "$PORT_pg2" >"$TMP/nginx/two.conf"
site "$NGINX_1" "$PORT_pg" >"$TMP/nginx/one.conf"
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  include $TMP/nginx/two.conf;
  include $TMP/nginx/one.conf;
}
EOF
nginx -e "$TMP/nginx/error.log" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" 2>"$TMP/nginx/start.err" &
NGINX_PID=$!
LOOKUP=/datasnap/rest/TSMColetorEstoque/BuscaProduto/1/7896543010018/10
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NGINX_2$LOOKUP" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$NGINX_1/saude" >/dev/null || { echo "nginx did not start" >&2; cat "$TMP/nginx/start.err" "$TMP/nginx/error.log" >&2; exit 1; }

# Write-offs: each request its own identity (the OP is the identity too, so each is one row).
cat >"$TMP/write_off.lua" <<'EOF'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
local tag = "x"
function init(args)
  tag = (args[1] or "x") .. "-" .. tid
end
function request()
  n = n + 1
  local key = tag .. "-" .. n
  wrk.headers["Idempotency-Key"] = '"' .. key .. '"'
  return wrk.format("GET", "/datasnap/rest/TSMColetorEstoque/GravaBaixa/1/0,001/1001/20/" .. key .. "/0/10")
end
EOF

# CPU ticks (user + system) of a list of processes and their threads.
ticks() {
  local sum=0 p
  for p in "$@"; do
    # A process may end between the list and the read (a connection closed): it counts nothing.
    local v
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}')
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
pg_pids() { echo "$PG_MASTER" $(ps -o pid= --ppid "$PG_MASTER"); }
# PostgreSQL's CPU ticks: its running processes', and those of its ended ones (connections closed
# meanwhile: pgbench's at its end, a server's given back at rest), which the postmaster collected.
pg_ticks() {
  echo $(( $(ticks $(pg_pids)) + $(sed 's/.*) //' "/proc/$PG_MASTER/stat" | awk '{print $14 + $15}') ))
}
HZ=$(getconf CLK_TCK)

# run SETUP KIND ROUND: one wrk run; prints "req/s non2xx server-ms pg-ms nginx-ms wrk-ms" (CPU
# milliseconds per thousand requests).
run() {
  local setup=$1 kind=$2 round=$3 port servers script=()
  case "$setup" in
    sqlite) port=$PORT_sqlite; servers="$PID_sqlite" ;;
    pg) port=$PORT_pg; servers="$PID_pg" ;;
    nginx-1) port=$NGINX_1; servers="$PID_pg" ;;
    nginx-2) port=$NGINX_2; servers="$PID_pg $PID_pg2" ;;
  esac
  local path=$LOOKUP
  if [ "$kind" = write-offs ]; then script=(-s "$TMP/write_off.lua"); path=/; fi
  local nginx_pids
  nginx_pids="$NGINX_PID $(ps -o pid= --ppid "$NGINX_PID")"
  local s0 p0 n0 s1 p1 n1 out
  s0=$(ticks $servers); p0=$(pg_ticks); n0=$(ticks $nginx_pids)
  out=$( { time -p wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "${script[@]}" "http://127.0.0.1:$port$path" -- "$setup-$kind-$round"; } 2>&1 )
  s1=$(ticks $servers); p1=$(pg_ticks); n1=$(ticks $nginx_pids)
  local rps errors total wrkcpu
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
  errors=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' <<<"$out")
  total=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")
  wrkcpu=$(awk '/^user/ {u=$2} /^sys/ {s=$2} END {print u + s}' <<<"$out")
  [ "$setup" = sqlite ] && p1=$p0
  awk -v r="${rps:-0}" -v e="${errors:-0}" -v t="${total:-1}" -v s=$((s1 - s0)) -v p=$((p1 - p0)) -v n=$((n1 - n0)) \
      -v w="$wrkcpu" -v hz="$HZ" -v ng="$setup" \
      'BEGIN { k = (t > 0 ? t : 1) / 1000; if (ng !~ /nginx/) n = 0;
               printf "%s %s %.1f %.1f %.1f %.1f\n", r, e, s * 1000 / hz / k, p * 1000 / hz / k, n * 1000 / hz / k, w * 1000 / k }'
}

# run_pgbench SETUP ROUND: pgbench over TCP with the password file, as the servers connect; prints
# the same fields as run (the server's and nginx's CPU 0, pgbench's in wrk's place).
run_pgbench() {
  local setup=$1 p0 p1 out args=(-S)
  [ "$setup" = pgbench-q ] && args=(-f "$TMP/lookup.sql")
  p0=$(pg_ticks)
  out=$( { time -p "$PGBIN/pgbench" -n -M prepared "${args[@]}" -c "$CONNECTIONS" -j "$(( (CONNECTIONS + 7) / 8 ))" \
           -T "$SECONDS_PER_RUN" -h 127.0.0.1 -p "$PG_PORT" -U postgres estoque; } 2>&1 )
  p1=$(pg_ticks)
  local tps total cpu
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -n1)
  total=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  cpu=$(awk '/^user/ {u=$2} /^sys/ {s=$2} END {print u + s}' <<<"$out")
  awk -v r="${tps:-0}" -v t="${total:-1}" -v p=$((p1 - p0)) -v w="$cpu" -v hz="$HZ" \
      'BEGIN { k = (t > 0 ? t : 1) / 1000; printf "%s 0 0.0 %.1f 0.0 %.1f\n", r, p * 1000 / hz / k, w * 1000 / k }'
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); PostgreSQL $("$PGBIN/postgres" --version | awk '{print $3}'), nginx $(nginx -v 2>&1 | sed 's/.*\///')"
echo "wrk -t2 -c$CONNECTIONS, ${SECONDS_PER_RUN} s runs, $ROUNDS rounds, medians; CPU ms per 1000 requests"
for kind in "${KINDS[@]}"; do
  echo
  printf '%-11s %-9s %10s %7s %8s %8s %8s %8s\n' "$kind" setup "req/s" non-2xx server postgres nginx wrk
  setups=(sqlite pg nginx-1 nginx-2)
  [ "$kind" = lookups ] && setups+=(pgbench-S pgbench-q)
  for setup in "${setups[@]}"; do : >"$TMP/$kind-$setup"; done
  for round in $(seq "$ROUNDS"); do
    for setup in "${setups[@]}"; do
      case "$setup" in
        pgbench-*) run_pgbench "$setup" "$round" >>"$TMP/$kind-$setup" ;;
        *) run "$setup" "$kind" "$round" >>"$TMP/$kind-$setup" ;;
      esac
    done
  done
  for setup in "${setups[@]}"; do
    f="$TMP/$kind-$setup"
    printf '%-11s %-9s %10.0f %7d %8.1f %8.1f %8.1f %8.1f\n' "" "$setup" \
      "$(cut -d' ' -f1 "$f" | median)" "$(awk '{s += $2} END {print s}' "$f")" \
      "$(cut -d' ' -f3 "$f" | median)" "$(cut -d' ' -f4 "$f" | median)" \
      "$(cut -d' ' -f5 "$f" | median)" "$(cut -d' ' -f6 "$f" | median)"
  done
done

# Every write-off answered is a row, on both engines: the run's own check that it measured work.
echo
echo "write-offs recorded: sqlite $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from write_offs').fetchone()[0])" "$TMP/stock.db"), postgresql $("$PGBIN/psql" -h "$TMP/pg/sock" -p "$PG_PORT" -U postgres -d estoque -AtXc 'SELECT COUNT(*) FROM write_offs')"
