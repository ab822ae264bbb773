#!/usr/bin/env bash
# The walk of docs/pvnd.md from the package to a served node, run as it is
# written: every sh block of the section "From the package to a served
# node", in order, in one shell, in a temporary folder. What needs root or
# a service manager is stood in for by shell functions of the same name:
# sudo runs the command as this user, install leaves out owners and
# groups, apt checks that it is given the package, systemctl runs the
# unit's ExecStart (with the given pvnd) and shows or reloads it,
# journalctl shows its log. The system's folders move into the temporary
# folder, the host name becomes localhost and the ports free ones of
# loopback; nothing else of the text is changed.
# Then: the server answered its health and metrics requests, the client of
# the walk answered over TLS, and a client without the
# CA, or without a certificate, is refused (status 1636).
# Usage: tls_walk.sh DOC UNIT BINDIR DATADIR
#   DOC      docs/pvnd.md
#   UNIT     data/pvnd@.service
#   BINDIR   the folder of pvn and pvnd
#   DATADIR  the shipped data (share/pvn) that /usr/share/pvn stands for
set -euo pipefail
doc=$(realpath "$1")
unit=$(realpath "$2")
bindir=$(cd "$3" && pwd)
datadir=$(cd "$4" && pwd)
fail() { echo "tls walk: $*" >&2; exit 1; }

work=$(mktemp -d)
pvnd_pid=""
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -f "$work/block.out" ]; then cat "$work/block.out" >&2; fi
  if [ -n "$pvnd_pid" ] && kill -0 "$pvnd_pid" 2>/dev/null; then
    kill -TERM "$pvnd_pid"
    wait "$pvnd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/etc" "$root/var/lib" "$root/run" "$work/home" "$work/admin"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
metrics_port=$(free_port)

# The section's sh blocks, one file each, in order.
mkdir -p "$work/blocks"
awk -v dir="$work/blocks" '
  /^## / { inside = ($0 ~ /^## From the package to a served node/) }
  inside && /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); code = 1; next }
  code && /^```$/ { code = 0; next }
  code { print > file }
' "$doc"
blocks=("$work"/blocks/*.sh)
[ ${#blocks[@]} -ge 5 ] || fail "found ${#blocks[@]} sh blocks in the walk of $doc"

# The system's places, the host and the port, moved onto this test's.
for b in "${blocks[@]}"; do
  sed -i -e "s|/etc/pvn|$root/etc/pvn|g" -e "s|/var/lib/pvn|$root/var/lib/pvn|g" \
         -e "s|/usr/share/pvn|$datadir|g" -e "s|plant\.example\.net|localhost|g" \
         -e "s|0\.0\.0\.0:7420|127.0.0.1:$port|g" -e "s|:7420\"|:$port\"|g" \
         -e "s|127\.0\.0\.1:9420|127.0.0.1:$metrics_port|g" "$b"
  if grep -n '0\.0\.0\.0' "$b"; then fail "$(basename "$b") would listen beyond loopback"; fi
done

# Stand-ins for what needs root or systemd.
sudo() {
  if [ "$1" = "-u" ]; then shift 2; fi
  "$@"
}
install() {
  local args=()
  while [ $# -gt 0 ]; do
    case $1 in
      -o | -g) shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  command install "${args[@]}"
}
apt() {
  [ "$1" = "install" ] && [[ $2 == ./pvn_*.deb ]] || fail "unexpected: apt $*"
}
unit_start() {
  local exec
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  exec=${exec//%I/$1}
  exec=${exec//\/usr\/bin\/pvnd/$bindir/pvnd}
  exec=${exec//\/etc\/pvn/$root/etc/pvn}
  # As the unit has it: XDG_RUNTIME_DIR=/run, the log to the journal.
  # shellcheck disable=SC2086
  env -u JOURNAL_STREAM -u NOTIFY_SOCKET XDG_RUNTIME_DIR="$root/run" $exec 2>"$work/journal" &
  pvnd_pid=$!
  for _ in $(seq 200); do
    grep -q "serving node $1 " "$work/journal" && return 0
    kill -0 "$pvnd_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/journal" >&2
  fail "pvnd@$1 did not start"
}
systemctl() {
  case "$1" in
    enable) [ "$2" = "--now" ] || fail "unexpected: systemctl $*"; unit_start "${3#pvnd@}" ;;
    status) kill -0 "$pvnd_pid" || fail "pvnd is not running"; echo "active (running), pid $pvnd_pid" ;;
    reload) kill -HUP "$pvnd_pid" ;;
    *) fail "unexpected: systemctl $*" ;;
  esac
}
journalctl() {
  cat "$work/journal"
}

# The walk, as one user on one machine: the admin's folder holds the CA,
# and the client's configuration is this HOME's.
export PATH="$bindir:$PATH" HOME="$work/home" XDG_STATE_HOME="$work/state"
unset PVN_CONFIG XDG_CONFIG_HOME PVN_NLSPATH PVN_LOCALDB PVN_REMOTEDB PVN_LOG_STDERR
cd "$work/admin"
for b in "${blocks[@]}"; do
  echo "tls walk: block $(basename "$b" .sh)" >"$work/block.out"
  # shellcheck disable=SC1090
  source "$b" >>"$work/block.out" 2>&1
  cat "$work/block.out" >>"$work/walk.out"
done
rm "$work/block.out"

grep -Eq '^PLANT +PLANT +PLANT +remote/tls +[0-9.]+ ms +localhost:'"$port"'\b' "$work/walk.out" ||
  fail "pvn nodes --check did not show PLANT answering over TLS"
grep -q "TLS: on" "$work/journal" || fail "the server's start line does not say TLS is on"
grep -qx "ok" "$work/walk.out" || fail "the server's /health did not answer ok"
grep -Eq '^pvnd_uptime_seconds [0-9.]+$' "$work/walk.out" && grep -Eq '^pvnd_connections_open [0-9]+$' "$work/walk.out" ||
  fail "the server's /metrics did not give its uptime and open connections"

# A client without the CA's certificate, and one without a certificate of
# its own: the TLS connection fails. (Their files lie beside the client's,
# which their relative paths are taken from.)
config=$HOME/.config/pvn/pvn.toml
for case in "no-ca:tls_ca" "no-certificate:tls_cert|tls_key"; do
  name=${case%%:*}
  grep -Ev "^(${case#*:}) " "$config" > "${config%/*}/$name.toml"
  if pvn --config "${config%/*}/$name.toml" nodes --check > "$work/$name.out" 2>&1; then
    fail "a client with $name was served: $(cat "$work/$name.out")"
  fi
  grep -q "status 1636" "$work/$name.out" || fail "a client with $name: $(cat "$work/$name.out")"
done

kill -TERM "$pvnd_pid"
wait "$pvnd_pid" || fail "pvnd did not stop cleanly"
pvnd_pid=""
echo "tls walk: passed"
