#!/usr/bin/env bash
# The stock server's systemd unit and system user, checked by systemd's own tools: the unit with
# `systemd-analyze verify` (any warning fails), its command line run against the built program,
# the user file with a dry run of systemd-sysusers into an empty root.
# Usage: verify_service.sh <unit file> <sysusers file> <stock-server binary>
# Exits 77 (skipped) where systemd's tools are not installed.
set -uo pipefail
unit=$1 sysusers=$2 binary=$3
command -v systemd-analyze >/dev/null && command -v systemd-sysusers >/dev/null || {
  echo "systemd-analyze not found: unit not verified"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The unit as installed, with the program where the build put it.
sed "s|/usr/bin/coletor-stock-server|$binary|g" "$unit" >"$work/coletor-stock-server.service"
if ! out=$(systemd-analyze verify --man=no "$work/coletor-stock-server.service" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify: $out" >&2
  failures=$((failures + 1))
fi

# Its command line is one the program takes: run it on a loopback port in a scratch folder.
exec_line=$(sed -n 's/^ExecStart=//p' "$work/coletor-stock-server.service")
read -r -a argv <<<"$exec_line"
for i in "${!argv[@]}"; do
  case ${argv[$i]} in
    /var/lib/coletor-stock-server/*) argv[$i]=$work/${argv[$i]##*/} ;;
    0.0.0.0) argv[$i]=127.0.0.1 ;;
    8080) argv[$i]=0 ;;
  esac
done
"${argv[@]}" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/out" && break
  sleep 0.1
done
if ! grep -q "^stock-server listening on http://127.0.0.1:" "$work/out"; then
  echo "FAIL: the unit's command line did not start the server: $(cat "$work/err")" >&2
  failures=$((failures + 1))
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

mkdir -p "$work/root/etc"
if ! out=$(systemd-sysusers --root="$work/root" --dry-run - <"$sysusers" 2>&1) \
   || ! grep -q "Creating user 'coletor-stock'" <<<"$out"; then
  echo "FAIL: systemd-sysusers: $out" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "service unit and user: as expected"
[ "$failures" -eq 0 ]
