#!/usr/bin/env bash
# shellcheck disable=SC2317  # the clean-up functions run from traps
# Runs one test program against a private e2guardian ICAP server.
#
#   run-in-netns.sh [--stunnel] TEST-PROGRAM [ARGS...]
#
# e2guardian 5.3.5 binds its ICAP port to all addresses, so the server and the
# test run inside new network, PID and mount namespaces in which only loopback
# is up: nothing outside the namespace can reach the server, and when the
# namespace ends the kernel ends every process left in it.
#
# Inside, the script writes a private configuration (e2guardian.conf.in) into a
# temporary directory, starts e2guardian as a daemon on free ports, waits until
# the ICAP port accepts, runs the test with
#   PELLIDOR_E2G_HOST  127.0.0.1
#   PELLIDOR_E2G_PORT  the ICAP port
# in its environment, stops e2guardian by its PID and removes the directory.
# The test's exit status is passed through.
#
# With --stunnel, stunnel4 also runs in the namespace and terminates TLS in
# front of e2guardian's ICAP port, with a certificate for localhost,
# 127.0.0.1 and ::1 made by pellidor-test-certs (PELLIDOR_TEST_CERTS names
# that binary); the test then also gets
#   PELLIDOR_E2G_TLS_PORT  stunnel's port
#   PELLIDOR_E2G_TLS_DIR   the certificates (ca.pem, server.pem, other.pem, ...)
#
# Exit status 77 (skip) when e2guardian is not installed, the script does not
# run as root, or the namespaces cannot be made; with --stunnel also when
# stunnel4 is missing, except under CI=true, where a missing stunnel4 fails. E2GUARDIAN may name another
# e2guardian binary, E2GUARDIAN_FILTER_GROUP_CONF another filter group file
# (default: the package's /etc/e2guardian/e2guardianf1.conf).
set -u

SKIP=77
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
template="$here/e2guardian.conf.in"
filter_group_conf="${E2GUARDIAN_FILTER_GROUP_CONF:-/etc/e2guardian/e2guardianf1.conf}"
e2g="${E2GUARDIAN:-$(command -v e2guardian || echo /usr/sbin/e2guardian)}"

skip() {
  echo "SKIPPED: $*" >&2
  exit "$SKIP"
}

with_stunnel=0
if [ "${1:-}" = "--stunnel" ]; then
  with_stunnel=1
  shift
fi
stunnel="${STUNNEL:-$(command -v stunnel4 || echo /usr/bin/stunnel4)}"

if [ "${1:-}" != "--in-namespace" ]; then
  [ $# -ge 1 ] || { echo "usage: $0 [--stunnel] TEST-PROGRAM [ARGS...]" >&2; exit 2; }
  if [ $with_stunnel = 1 ]; then
    if [ ! -x "$stunnel" ]; then
      [ "${CI:-}" = true ] && { echo "stunnel4 is not installed (CI needs it)" >&2; exit 1; }
      skip "stunnel4 is not installed (apt-get install stunnel4)"
    fi
    [ -x "${PELLIDOR_TEST_CERTS:-}" ] || { echo "PELLIDOR_TEST_CERTS: no certificate maker" >&2; exit 2; }
  fi
  [ -x "$e2g" ] || skip "e2guardian is not installed (apt-get install e2guardian)"
  [ -r "$filter_group_conf" ] || skip "$filter_group_conf is missing"
  [ "$(id -u)" = 0 ] || skip "the e2guardian tests run as root (network namespace)"
  command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
  command -v ip >/dev/null || skip "ip (iproute2) is not installed"
  unshare --net --pid --fork --mount-proc true 2>/dev/null ||
    skip "cannot create network/PID namespaces here (unshare failed)"
  # The run directory is made out here so that it can be removed whatever
  # becomes of the namespace. --kill-child: when unshare dies (a ctest
  # time-out kills it), the namespace's first process dies with it, and the
  # kernel then ends e2guardian and everything else in the namespace.
  # The namespace watches the fifo "alive", which this shell keeps open: when
  # this shell dies, even by SIGKILL, the namespace sees the end of it and
  # cleans up.
  rundir="$(mktemp -d /tmp/pellidor-e2g.XXXXXX)" || { echo "mktemp failed" >&2; exit 1; }
  if ! mkfifo "$rundir/alive" || ! exec 9<>"$rundir/alive"; then
    echo "mkfifo failed" >&2
    exit 1
  fi
  stunnel_flag=()
  [ $with_stunnel = 1 ] && stunnel_flag=(--stunnel)
  unshare --net --pid --fork --kill-child --mount-proc \
    "$BASH" "${BASH_SOURCE[0]}" "${stunnel_flag[@]}" --in-namespace "$rundir" "$@" 9>&- &
  ns_pid=$!
  interrupted() {
    # unshare does not pass signals on: ask the namespace's first process to
    # clean up (it stops e2guardian by PID), and kill the namespace if it
    # takes too long.
    local child i
    child="$(cat "/proc/$ns_pid/task/$ns_pid/children" 2>/dev/null)"
    [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
    for ((i = 0; i < 120; i++)); do
      kill -0 "$ns_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$ns_pid" 2>/dev/null
    wait "$ns_pid" 2>/dev/null
    rm -rf "$rundir"
    exit "$1"
  }
  trap 'interrupted 129' HUP
  trap 'interrupted 130' INT
  trap 'interrupted 143' TERM
  wait "$ns_pid"
  rc=$?
  rm -rf "$rundir"
  exit $rc
fi
shift
rundir="$1"
shift

# --- inside the namespaces (this shell is PID 1) ---------------------------

e2g_pid=""
stunnel_pid=""
test_pid=""

alive() {
  # A process that has ended but is not reaped yet counts as gone.
  local state
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  state="$(sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)"
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_e2guardian() {
  [ -n "$e2g_pid" ] || return 0
  if alive "$e2g_pid"; then
    kill -TERM "$e2g_pid" 2>/dev/null
    local i
    for ((i = 0; i < 100; i++)); do  # e2guardian takes about 4 s to stop
      alive "$e2g_pid" || break
      sleep 0.1
    done
    if alive "$e2g_pid"; then
      echo "e2guardian $e2g_pid did not stop on SIGTERM; killing it" >&2
      kill -KILL "$e2g_pid" 2>/dev/null
    fi
  fi
  e2g_pid=""
}

stop_stunnel() {
  [ -n "$stunnel_pid" ] || return 0
  kill -TERM "$stunnel_pid" 2>/dev/null
  local i
  for ((i = 0; i < 50; i++)); do
    alive "$stunnel_pid" || break
    sleep 0.1
  done
  alive "$stunnel_pid" && kill -KILL "$stunnel_pid" 2>/dev/null
  stunnel_pid=""
}

cleanup() {
  [ -n "$test_pid" ] && kill -TERM "$test_pid" 2>/dev/null
  stop_stunnel
  stop_e2guardian
  rm -rf "${rundir:?}"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "run-in-netns.sh: $*" >&2
  exit 1
}

(
  read -r _ <"$rundir/alive"
  kill -TERM 1
) &

ip link set lo up || fail "cannot bring up loopback"

chmod 755 "$rundir"
mkdir "$rundir/cache" && chmod 1777 "$rundir/cache"

# The namespace is new, so any port is free; still, take none that listens.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return; }
  done
}
icap_port="$(free_port)"
proxy_port="$(free_port)"
while [ "$proxy_port" = "$icap_port" ]; do proxy_port="$(free_port)"; done

conf="$rundir/e2guardian.conf"
sed -e "s|@RUNDIR@|$rundir|g" -e "s|@ICAPPORT@|$icap_port|g" -e "s|@PROXYPORT@|$proxy_port|g" \
  "$template" >"$conf" || fail "cannot write $conf"
if [ "${E2GUARDIAN_ACCESS_LOG:-}" = 1 ]; then
  # The access log on (E2GUARDIAN_ACCESS_LOG=1): every request a line in
  # $rundir/access.log, which the e2guardian user must be able to write.
  sed -i -e 's|^loglevel = 0|loglevel = 3|' -e 's|^nologger = on|nologger = off|' "$conf" ||
    fail "cannot turn the access log on in $conf"
  touch "$rundir/access.log" && chmod 0777 "$rundir" && chmod 0666 "$rundir/access.log" ||
    fail "cannot make $rundir/access.log"
fi
# The banned site list is the package's and the test domain banned.pellidor.test,
# which the block tests ask for (nothing else does).
{ cat /etc/e2guardian/lists/bannedsitelist; echo; echo banned.pellidor.test; } \
  >"$rundir/bannedsitelist" || fail "cannot write $rundir/bannedsitelist"
sed -e "s|path=/etc/e2guardian/lists/bannedsitelist'|path=$rundir/bannedsitelist'|" \
  "$filter_group_conf" >"$rundir/e2guardianf1.conf" || fail "cannot copy $filter_group_conf"

"$e2g" -c "$conf" >"$rundir/e2guardian.out" 2>&1
start_rc=$?
if [ $start_rc -ne 0 ]; then
  cat "$rundir/e2guardian.out" >&2
  fail "e2guardian -c $conf exited with $start_rc"
fi

# The daemon writes its PID file, then accepts on the ICAP port.
ready=0
for ((i = 0; i < 200; i++)); do  # up to 20 s
  if [ -z "$e2g_pid" ] && [ -s "$rundir/e2guardian.pid" ]; then
    e2g_pid="$(tr -dc 0-9 <"$rundir/e2guardian.pid")"
  fi
  if [ -n "$e2g_pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$icap_port") 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ $ready -ne 1 ]; then
  cat "$rundir/e2guardian.out" >&2
  fail "e2guardian did not accept on 127.0.0.1:$icap_port (pid '${e2g_pid}')"
fi
alive "$e2g_pid" || fail "e2guardian (pid $e2g_pid) is not running"

read -r _ version _ < <("$e2g" -v 2>/dev/null)
echo "e2guardian ${version:-?} pid $e2g_pid, ICAP port $icap_port"
export PELLIDOR_E2G_HOST=127.0.0.1
export PELLIDOR_E2G_PORT="$icap_port"
export PELLIDOR_E2G_RUNDIR="$rundir"

if [ $with_stunnel = 1 ]; then
  tls_port="$(free_port)"
  while [ "$tls_port" = "$icap_port" ] || [ "$tls_port" = "$proxy_port" ]; do tls_port="$(free_port)"; done
  mkdir "$rundir/certs" && "$PELLIDOR_TEST_CERTS" "$rundir/certs" || fail "cannot make certificates"
  cat >"$rundir/stunnel.conf" <<EOC || fail "cannot write stunnel.conf"
foreground = yes
pid =
debug = warning
output = $rundir/stunnel.log
[icaps]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$icap_port
cert = $rundir/certs/server.pem
key = $rundir/certs/server.key
EOC
  "$stunnel" "$rundir/stunnel.conf" >"$rundir/stunnel.out" 2>&1 &
  stunnel_pid=$!
  ready=0
  for ((i = 0; i < 100; i++)); do  # up to 10 s
    alive "$stunnel_pid" || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ $ready -ne 1 ]; then
    cat "$rundir/stunnel.out" "$rundir/stunnel.log" >&2 2>/dev/null
    fail "stunnel did not accept on 127.0.0.1:$tls_port"
  fi
  read -r _ stunnel_version _ < <("$stunnel" -version 2>&1 | grep '^stunnel ')
  echo "stunnel ${stunnel_version:-?} pid $stunnel_pid, TLS port $tls_port"
  export PELLIDOR_E2G_TLS_PORT="$tls_port"
  export PELLIDOR_E2G_TLS_DIR="$rundir/certs"
fi
# In the background, so that a signal to this shell is acted on at once.
"$@" &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=""

if ! alive "$e2g_pid"; then
  echo "run-in-netns.sh: e2guardian ended during the test" >&2
  [ $rc -eq 0 ] && rc=1
fi
if [ $with_stunnel = 1 ] && ! alive "$stunnel_pid"; then
  echo "run-in-netns.sh: stunnel ended during the test" >&2
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
