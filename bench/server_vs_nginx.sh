#!/usr/bin/env bash
# Lookups per second of the bundled stock server against nginx serving the very same answer bytes
# from a static file, both on loopback, measured with wrk (keep-alive clients) side by side: for
# each number of connections the two runs alternate, ROUNDS times, and the median of each side
# gives the ratio. Goal: the server at >= 0.7x nginx at 8, 16 and 64 connections.
#
# usage: bench/server_vs_nginx.sh [--seconds=N] [--rounds=N] [--threads=N] [--server=BINARY]
#   --seconds  length of one wrk run (default 10)
#   --rounds   runs of each side per connection count (default 3)
#   --threads  wrk's threads (default 2)
#   --server   a stock-server binary (default: built Release into build-bench/)
# Both answer with request logging off (the server's --quiet, nginx's access_log off); nginx runs
# with as many workers as the machine has cores (worker_processes auto).
set -euo pipefail

cd "$(dirname "$0")/.."
SECONDS_PER_RUN=10
ROUNDS=3
THREADS=2
SERVER=""
for a in "$@"; do
  case "$a" in
    --seconds=*) SECONDS_PER_RUN="${a#*=}" ;;
    --rounds=*) ROUNDS="${a#*=}" ;;
    --threads=*) THREADS="${a#*=}" ;;
    --server=*) SERVER="${a#*=}" ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh bench
if [ -z "$SERVER" ]; then
  source bench/build.sh
  bench_build stock-server
  SERVER="$BUILD/tools/stock-server/stock-server"
fi

TMP="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# The lookup a collector makes when it scans a barcode.
LOOKUP=/datasnap/rest/TSMColetorEstoque/BuscaProduto/1/7896543010018/10

"$SERVER" --db "$TMP/stock.db" --demo --quiet --port 0 --host 127.0.0.1 >"$TMP/server.out" 2>"$TMP/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  [ -s "$TMP/server.out" ] && break
  sleep 0.1
done
SERVER_PORT=$(head -n1 "$TMP/server.out" | sed -n 's/.*:\([0-9]*\)$/\1/p')
[ -n "$SERVER_PORT" ] || { echo "the stock server did not start" >&2; cat "$TMP/server.err" >&2; exit 1; }

# nginx serves the server's own answer, byte for byte, as a static file at the same path.
mkdir -p "$TMP/www$(dirname "$LOOKUP")" "$TMP/nginx"
curl -sf "http://127.0.0.1:$SERVER_PORT$LOOKUP" -o "$TMP/www$LOOKUP"
# Run as root, nginx's workers take another user: they must be able to read the file.
chmod -R a+rX "$TMP"
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $TMP/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
  }
}
EOF
nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" 2>"$TMP/nginx/start.err" &
NGINX_PID=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$NGINX_PORT$LOOKUP" -o "$TMP/nginx.body" && break
  sleep 0.1
done
cmp -s "$TMP/nginx.body" "$TMP/www$LOOKUP" || { echo "nginx does not serve the answer" >&2; cat "$TMP/nginx/start.err" >&2; exit 1; }

# One wrk run: requests per second, and how many answers were not 2xx.
run() {
  local port=$1 connections=$2 out
  out=$(wrk -t"$THREADS" -c"$connections" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port$LOOKUP")
  local rps errors
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
  errors=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' <<<"$out")
  echo "${rps:-0} ${errors:-0}"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "lookup: GET $LOOKUP ($(wc -c <"$TMP/www$LOOKUP") bytes of body), wrk -t$THREADS, ${SECONDS_PER_RUN} s runs, $ROUNDS rounds"
printf '%-12s %14s %14s %8s %12s\n' connections "server req/s" "nginx req/s" ratio "server non-2xx"
for c in 8 16 64; do
  : >"$TMP/s" ; : >"$TMP/n"; errors=0
  for _ in $(seq "$ROUNDS"); do
    read -r rps err < <(run "$SERVER_PORT" "$c"); echo "$rps" >>"$TMP/s"; errors=$((errors + err))
    read -r rps err < <(run "$NGINX_PORT" "$c"); echo "$rps" >>"$TMP/n"
  done
  s=$(median <"$TMP/s"); n=$(median <"$TMP/n")
  printf '%-12s %14.0f %14.0f %7.2fx %12d\n' "$c" "$s" "$n" "$(awk -v s="$s" -v n="$n" 'BEGIN{print (n>0)?s/n:0}')" "$errors"
done
