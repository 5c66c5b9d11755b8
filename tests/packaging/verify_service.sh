#!/usr/bin/env bash
# The stock server's systemd unit, system user, options file and maintainer scripts: the unit
# checked by `systemd-analyze verify` (any warning fails), its command line, with the options
# from the options file, run against the built program, the user file with a dry run of
# systemd-sysusers into an empty root, and the maintainer scripts run on a scratch root with
# the system's commands recorded (install, upgrade, remove, purge): the database folder's owner
# (dpkg-statoverride), the copies kept before a migration, what purge keeps.
# Usage: verify_service.sh <packaging/server folder> <stock-server binary>
# Exits 77 (skipped) where systemd's tools are not installed.
set -uo pipefail
pkg=$1 binary=$2
unit=$pkg/coletor-stock-server.service sysusers=$pkg/coletor-stock-server.sysusers
defaults=$pkg/coletor-stock-server.default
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

# Runs argv (a command line of the package's) and checks that the server says it listens on
# loopback; what names the command line in the failure.
starts_server() {
  "${argv[@]}" >"$work/out" 2>"$work/err" &
  local pid=$!
  for _ in $(seq 100); do
    grep -q "escutando" "$work/out" && break
    sleep 0.1
  done
  if ! grep -q "^coletor-stock-server escutando em http://127.0.0.1:" "$work/out"; then
    echo "FAIL: $1 did not start the server: $(cat "$work/err")" >&2
    failures=$((failures + 1))
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Its command line is one the program takes, with the options file's OPCOES in place of
# $OPCOES, as systemd splits them: run it on a loopback port in a scratch folder.
grep -qx 'EnvironmentFile=-/etc/default/coletor-stock-server' "$unit" || {
  echo "FAIL: the unit does not read /etc/default/coletor-stock-server" >&2
  failures=$((failures + 1))
}
grep -qx /etc/default/coletor-stock-server "$pkg/conffiles" || {
  echo "FAIL: /etc/default/coletor-stock-server is not a conffile" >&2
  failures=$((failures + 1))
}
OPCOES=$(. "$defaults" && echo "$OPCOES")
exec_line=$(sed -n 's/^ExecStart=//p' "$work/coletor-stock-server.service")
exec_line=${exec_line//\$OPCOES/$OPCOES}
read -r -a argv <<<"$exec_line"
for i in "${!argv[@]}"; do
  case ${argv[$i]} in
    /var/lib/coletor-stock-server/*) argv[$i]=$work/${argv[$i]##*/} ;;
    0.0.0.0) argv[$i]=127.0.0.1 ;;
    8080) argv[$i]=0 ;;
  esac
done
starts_server "the unit's command line"

# The template unit for more instances on a shared PostgreSQL database: verified as an instance of
# it, it reads the instance's own options file, and the example of that file gives a command
# line the program takes (its database replaced by a scratch file, its port by a free one).
template=$pkg/coletor-stock-server@.service
sed "s|/usr/bin/coletor-stock-server|$binary|g" "$template" >"$work/coletor-stock-server@8082.service"
if ! out=$(systemd-analyze verify --man=no "$work/coletor-stock-server@8082.service" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify of an instance: $out" >&2
  failures=$((failures + 1))
fi
grep -qx 'EnvironmentFile=/etc/default/coletor-stock-server@%i' "$template" || {
  echo "FAIL: the template unit does not read its instance's options file" >&2
  failures=$((failures + 1))
}
OPCOES=$(. "$pkg/coletor-stock-server@.default" && echo "$OPCOES")
grep -q -- "--db postgresql://" <<<"$OPCOES" || {
  echo "FAIL: the instance's example options name no PostgreSQL database: $OPCOES" >&2
  failures=$((failures + 1))
}
exec_line=$(sed -n 's/^ExecStart=//p' "$work/coletor-stock-server@8082.service")
exec_line=${exec_line//\$OPCOES/$OPCOES}
read -r -a argv <<<"$exec_line"
for i in "${!argv[@]}"; do
  case ${argv[$i]} in
    postgresql://*) argv[$i]=$work/instancia.db ;;
    8082) argv[$i]=0 ;;
  esac
done
starts_server "the instance's example command line"

mkdir -p "$work/root/etc"
if ! out=$(systemd-sysusers --root="$work/root" --dry-run - <"$sysusers" 2>&1) \
   || ! grep -q "Creating user 'coletor-stock'" <<<"$out"; then
  echo "FAIL: systemd-sysusers: $out" >&2
  failures=$((failures + 1))
fi

# The maintainer scripts on a scratch root ($DPKG_ROOT), with systemd running there and the
# commands they call recorded instead of run.
root=$work/pkgroot
mkdir -p "$root/run/systemd/system" "$root/etc/systemd/system/multi-user.target.wants" "$work/bin"
for cmd in systemd-sysusers systemctl deb-systemd-invoke adduser getent; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$work" >"$work/bin/$cmd"
  chmod +x "$work/bin/$cmd"
done
printf '#!/bin/sh\necho "install $*" >>"%s/calls"\nfor a; do last=$a; done; mkdir -p "$last"\n' "$work" >"$work/bin/install"
# dpkg-statoverride --list answers with $work/override, the override IT set, when there is one.
printf '#!/bin/sh\n[ -s "%s/override" ] && cat "%s/override"\n' "$work" "$work" >"$work/bin/dpkg-statoverride"
chmod +x "$work/bin/install" "$work/bin/dpkg-statoverride"
# maint <script> <args...>: runs it, returns its stderr in $work/said and the calls in $work/calls.
maint() {
  local script=$1
  shift
  sed "s|/run/systemd/system|$root/run/systemd/system|" "$pkg/$script" >"$work/$script"
  : >"$work/calls"
  if ! PATH="$work/bin:$PATH" DPKG_ROOT=$root sh -e "$work/$script" "$@" 2>"$work/said"; then
    echo "FAIL: $script $*: $(cat "$work/said")" >&2
    failures=$((failures + 1))
  fi
}
maint postinst configure
if grep -q try-restart "$work/calls" || [ ! -d "$root/var/lib/coletor-stock-server" ] \
   || ! grep -qx "install -d -o coletor-stock -g coletor-stock -m 0750 $root/var/lib/coletor-stock-server" "$work/calls"; then
  echo "FAIL: first install: $(cat "$work/calls")" >&2
  failures=$((failures + 1))
fi
# The folder's owner and mode: left as they are at every later configure, unless IT set them
# with dpkg-statoverride, which is then applied.
maint postinst configure 1.0.0-1
if grep -q "^install" "$work/calls" || [ -s "$work/said" ]; then
  echo "FAIL: an upgrade reset the folder or said something: $(cat "$work/calls" "$work/said")" >&2
  failures=$((failures + 1))
fi
echo "coletor-stock backup 0750 /var/lib/coletor-stock-server" >"$work/override"
maint postinst configure 1.0.0-1
grep -qx "install -d -o coletor-stock -g backup -m 0750 $root/var/lib/coletor-stock-server" "$work/calls" || {
  echo "FAIL: the statoverride is not applied: $(cat "$work/calls")" >&2
  failures=$((failures + 1))
}
rm "$work/override"
# An upgrade names the copies of the database kept from before a schema migration.
touch "$root/var/lib/coletor-stock-server/stock.db.pre-v1"
maint postinst configure 1.0.0-1
grep -qF "/var/lib/coletor-stock-server/stock.db.pre-v1" "$work/said" || {
  echo "FAIL: the copy before the migration is not named: $(cat "$work/said")" >&2
  failures=$((failures + 1))
}
rm "$root/var/lib/coletor-stock-server/stock.db.pre-v1"
maint prerm upgrade 1.0.0-1
if grep -q "stop" "$work/calls"; then
  echo "FAIL: an upgrade stops the service: $(cat "$work/calls")" >&2
  failures=$((failures + 1))
fi
maint postinst configure 1.0.0-1
if ! grep -qx "deb-systemd-invoke try-restart coletor-stock-server.service" "$work/calls"; then
  echo "FAIL: an upgrade does not try-restart the service: $(cat "$work/calls")" >&2
  failures=$((failures + 1))
fi
maint prerm remove
grep -qx "deb-systemd-invoke stop coletor-stock-server.service" "$work/calls" || {
  echo "FAIL: remove does not stop the service" >&2
  failures=$((failures + 1))
}
# Purge keeps a database and says so; an empty folder goes; the enablement goes.
touch "$root/var/lib/coletor-stock-server/stock.db"
ln -s /lib/systemd/system/coletor-stock-server.service "$root/etc/systemd/system/multi-user.target.wants/"
maint postrm remove
[ -e "$root/var/lib/coletor-stock-server/stock.db" ] && [ -L "$root/etc/systemd/system/multi-user.target.wants/coletor-stock-server.service" ] || {
  echo "FAIL: remove took what only purge takes" >&2
  failures=$((failures + 1))
}
maint postrm purge
if [ ! -e "$root/var/lib/coletor-stock-server/stock.db" ] || ! grep -q "mantidos.*banco de dados stock.db" "$work/said" \
   || [ -L "$root/etc/systemd/system/multi-user.target.wants/coletor-stock-server.service" ]; then
  echo "FAIL: purge with a database: $(cat "$work/said")" >&2
  failures=$((failures + 1))
fi
rm "$root/var/lib/coletor-stock-server/stock.db"
# A server on PostgreSQL keeps only its password file there: kept, and said.
echo "bd.exemplo:5432:estoque:estoque:SENHA" >"$root/var/lib/coletor-stock-server/.pgpass"
maint postrm purge
if [ ! -e "$root/var/lib/coletor-stock-server/.pgpass" ] || ! grep -q "mantidos.*senha do PostgreSQL .pgpass" "$work/said" \
   || grep -q "banco de dados" "$work/said"; then
  echo "FAIL: purge with a .pgpass: $(cat "$work/said")" >&2
  failures=$((failures + 1))
fi
rm "$root/var/lib/coletor-stock-server/.pgpass"
maint postrm purge
if [ -e "$root/var/lib/coletor-stock-server" ]; then
  echo "FAIL: purge left the empty database folder" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "service unit, user, options and maintainer scripts: as expected"
[ "$failures" -eq 0 ]
