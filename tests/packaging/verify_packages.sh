#!/usr/bin/env bash
# What the two Debian packages hold, from the build at hand (no build of their own): each
# package's component installed with `cmake --install` into a scratch folder, as CPack puts it in
# the .deb, then checked:
#   coletor-estoque       the kiosk unit (as the guide shows it, verified by systemd, not
#                         enabled), the guide in /usr/share/doc, the manual page with every
#                         settings key and the settings code, the postrm on a scratch root;
#   coletor-stock-server  the copyright file (what is compiled in, no paths that do not exist),
#                         the options file's console example, and the manual page's log line,
#                         which the installed server writes (with journald's priorities where
#                         its stderr is the journal's stream).
# Usage: verify_packages.sh <build folder> <source folder>
# Exits 77 (skipped) where systemd's unit checker is not installed.
set -uo pipefail
build=$1 source=$2
command -v systemd-analyze >/dev/null || {
  echo "systemd-analyze not found: packages not checked"
  exit 77
}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for component in client server; do
  DESTDIR=$work/$component cmake --install "$build" --component "$component" --prefix /usr >"$work/install.log" 2>&1 ||
    { echo "FAIL: cmake --install --component $component: $(cat "$work/install.log")" >&2; exit 1; }
done
client=$work/client server=$work/server

# --- coletor-estoque ---------------------------------------------------------------------------
unit=$client/usr/lib/systemd/system/coletor-kiosk.service
if [ ! -f "$unit" ]; then
  fail "coletor-estoque has no /usr/lib/systemd/system/coletor-kiosk.service"
else
  # The guide shows the unit as installed.
  awk '/^# \/usr\/lib\/systemd\/system\/coletor-kiosk.service/ { on = 1 } on && /^```$/ { exit } on' \
    "$source/README.md" >"$work/readme-unit"
  cmp -s "$work/readme-unit" "$unit" || fail "the guide's kiosk unit is not the one installed: $(diff "$work/readme-unit" "$unit")"
  sed "s|^ExecStart=/usr/bin/ColetorEstoque|ExecStart=$client/usr/bin/ColetorEstoque|" "$unit" >"$work/coletor-kiosk.service"
  if ! out=$(systemd-analyze verify --man=no "$work/coletor-kiosk.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify coletor-kiosk.service: $out"
  fi
  grep -qx "User=coletor" "$unit" && grep -qx "Environment=QT_QPA_PLATFORM=linuxfb QT_QPA_FB_HIDECURSOR=1" "$unit" ||
    fail "the kiosk unit does not run the collector on linuxfb as coletor"
  # How to make its user, with the sound card's group, wherever IT looks.
  for doc in "$unit" "$source/README.md" "$source/packaging/man/ColetorEstoque.1.in"; do
    grep -qE 'useradd (\\)?-m (\\)?-G video,input,audio coletor' "$doc" || fail "${doc##*/} does not say how to make the kiosk user"
  done
fi
# Not enabled by the package: no enablement and no script that enables it.
[ ! -e "$client/etc" ] || fail "coletor-estoque installs into /etc: $(cd "$client" && find etc)"
grep -qE "(systemctl|deb-systemd-helper|deb-systemd-invoke) .*(enable|start)" "$source/packaging/client/postrm" &&
  fail "the collector's postrm enables or starts something"

cmp -s <(gzip -dc "$client/usr/share/doc/coletor-estoque/README.md.gz" 2>/dev/null) "$source/README.md" ||
  fail "/usr/share/doc/coletor-estoque/README.md.gz is not the collector's guide"
for f in copyright changelog.Debian.gz; do
  [ -f "$client/usr/share/doc/coletor-estoque/$f" ] || fail "coletor-estoque lacks /usr/share/doc/coletor-estoque/$f"
done
# Every settings key, and the settings code, in the manual page.
gzip -dc "$client/usr/share/man/man1/ColetorEstoque.1.gz" >"$work/ColetorEstoque.1" 2>/dev/null ||
  fail "coletor-estoque lacks ColetorEstoque(1)"
for key in URLServer Filial CC_ESTOQUE Coletor IntervaloLeitor Som Escala Bloqueado; do
  grep -qx "\.B $key" "$work/ColetorEstoque.1" || fail "ColetorEstoque(1) does not list the key $key"
done
grep -q "^\.B COLETOR1;URL=" "$work/ColetorEstoque.1" || fail "ColetorEstoque(1) does not give the COLETOR1; settings code"

# The postrm on a scratch root: purge takes the kiosk's enablement, remove does not.
root=$work/root
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants" "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
ln -s /usr/lib/systemd/system/coletor-kiosk.service "$wants/"
for action in remove purge; do
  PATH="$work/bin:$PATH" DPKG_ROOT=$root sh -e "$source/packaging/client/postrm" "$action" 2>"$work/said" ||
    fail "postrm $action: $(cat "$work/said")"
  if [ "$action" = remove ] && [ ! -L "$wants/coletor-kiosk.service" ]; then fail "remove took the kiosk's enablement"; fi
done
[ ! -L "$wants/coletor-kiosk.service" ] || fail "purge left the kiosk's enablement"

# --- coletor-stock-server ----------------------------------------------------------------------
copyright=$server/usr/share/doc/coletor-stock-server/copyright
grep -qi "httplib" "$copyright" && fail "the copyright file names cpp-httplib, which only the tests use"
grep -q "Boost.Asio" "$copyright" && grep -q "Boost.Beast" "$copyright" && grep -q "^License: BSL-1.0" "$copyright" ||
  fail "the copyright file does not name Boost.Asio and Boost.Beast with their licence"
# A Files paragraph names paths of the source; only "*" is ours.
while read -r path; do
  [ "$path" = "*" ] || fail "copyright: Files: $path is not in the source"
done < <(sed -n 's/^Files: //p' "$copyright")
grep -q -- '^#.*OPCOES=".*--console-port [0-9]* --console-proxy 127.0.0.1"' "$server/etc/default/coletor-stock-server" ||
  fail "/etc/default/coletor-stock-server has no example with the console"

# The manual page's log line is the one the installed server writes: address, method, target,
# status; then its journald priorities.
gzip -dc "$server/usr/share/man/man1/coletor-stock-server.1.gz" >"$work/server.1"
example=$(grep -A1 -x '\.RS' "$work/server.1" | sed -n 's/^\.B \([0-9.]* GET [^ ]* [0-9]*\)$/\1/p' | head -1)
[ -n "$example" ] || fail "coletor-stock-server(1) gives no log line"
target=$(cut -d' ' -f3 <<<"$example")
bin=$server/usr/bin/coletor-stock-server
# start <log file> [options]: the server on a free loopback port; its port in $port.
start() {
  local log=$1
  shift
  # Appended to, as the journal's stream is by every process that writes to it.
  "$bin" --db "$work/stock.db" --demo --host 127.0.0.1 --port 0 "$@" >"$work/out" 2>>"$log" &
  pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's|^coletor-stock-server escutando em http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the installed server did not start: $(cat "$log")"
}
ask() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return
  # A refused client's connection is closed at once, maybe before the request is written: the
  # write then fails, in a subshell that ignores SIGPIPE, which would end this script.
  (
    trap '' PIPE
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  ) 2>/dev/null
  cat <&3 >/dev/null 2>&1  # and reset
  exec 3>&-
}
stop() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
}
start "$work/log"
ask "$target"
stop
# Outside the journal each line begins with its local date and time.
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [-+][0-9]{4} '
sed -E "s/^$stamp//" "$work/log" | grep -qxF "127.0.0.1 GET $target $(cut -d' ' -f4 <<<"$example")" ||
  fail "the log line is not as coletor-stock-server(1) gives it ($example): $(cat "$work/log")"
grep -qvE "^$stamp" "$work/log" && fail "a line without its date and time outside the journal: $(cat "$work/log")"
grep -q '^<' "$work/log" && fail "priorities outside the journal: $(cat "$work/log")"

# With stderr as the journal's stream ($JOURNAL_STREAM: its device and inode): each line with its
# priority, a refused client a warning, a server that cannot start an error.
: >"$work/journal"
stream=$(stat -c '%d:%i' "$work/journal")
JOURNAL_STREAM=$stream start "$work/journal"
ask "$target"
stop
JOURNAL_STREAM=$stream start "$work/journal" --allow 10.0.0.0/8
ask "$target"
sleep 0.2
busy=$port
JOURNAL_STREAM=$stream "$bin" --db "$work/stock.db" --host 127.0.0.1 --port "$busy" >/dev/null 2>>"$work/journal"
stop
grep -qx "<6>127.0.0.1 GET $target 200" "$work/journal" || fail "a request is not information: $(cat "$work/journal")"
grep -q "^<4>recusado 127.0.0.1: " "$work/journal" || fail "a refused client is not a warning: $(cat "$work/journal")"
grep -q "^<3>coletor-stock-server: " "$work/journal" || fail "a failed start is not an error: $(cat "$work/journal")"
grep -vq '^<[346]>' "$work/journal" && fail "a line without its priority: $(grep -v '^<[346]>' "$work/journal")"

[ "$failures" -eq 0 ] && echo "packages' contents, kiosk unit, docs and log lines: as expected"
[ "$failures" -eq 0 ]
