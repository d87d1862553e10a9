# Shared by the benchmark scripts: where the programs are, a scratch
# directory, the summary table, starting and stopping the servers, and the
# system limits a large run needs. Sourced, not run.
#
# Environment:
#   BENCH_BUILD    build directory configured with -DPELLIDOR_BENCH=ON
#                  (default: build-bench beside this folder)
#   BENCH_TMP      scratch directory (default: a new one under /tmp)
#   BENCH_SUMMARY  summary table, one row per figure (default: $BENCH_TMP/summary.tsv)

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_DIR/../build-bench}
if [ ! -f "$BENCH_BUILD/bench/paths.sh" ]; then
  echo "bench: $BENCH_BUILD is not configured with -DPELLIDOR_BENCH=ON (run make bench)" >&2
  exit 2
fi
# shellcheck disable=SC1091
source "$BENCH_BUILD/bench/paths.sh"
: "${PELLIDOR:?pellidor is not built in $BENCH_BUILD}"
: "${PELLIDOR_ECHO:?pellidor-echo is not built in $BENCH_BUILD}"
BIN=$BENCH_BIN_DIR

if [ -z "${BENCH_TMP:-}" ]; then
  BENCH_TMP=$(mktemp -d /tmp/pellidor-bench.XXXXXX)
  export BENCH_TMP
fi
mkdir -p "$BENCH_TMP"
BENCH_SUMMARY=${BENCH_SUMMARY:-$BENCH_TMP/summary.tsv}
export BENCH_SUMMARY
NPROC=$(nproc)

# PIDs this script started; stopped (by PID) on exit.
BENCH_PIDS=()
bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "${BENCH_PIDS[@]:-}"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null || true
  done
  bench_restore_sysctl
}
trap bench_cleanup EXIT

# --- system limits ----------------------------------------------------------

SYSCTL_SAVED=()
# Sets a sysctl for the length of the script (restored on exit).
bench_sysctl() {
  local key=$1 value=$2 old
  old=$(sysctl -n "$key" 2>/dev/null | tr '\t' ' ') || return 0
  if [ "$old" != "$value" ] && sysctl -q -w "$key=$value" >/dev/null 2>&1; then
    SYSCTL_SAVED+=("$key=$old")
  fi
}
bench_restore_sysctl() {
  local kv
  for kv in "${SYSCTL_SAVED[@]:-}"; do
    [ -n "$kv" ] && sysctl -q -w "$kv" >/dev/null 2>&1 || true
  done
  SYSCTL_SAVED=()
}

# Raises the open-file limit as far as this process may (the hard limit, or
# more where the process may raise that), widens the local port range and
# makes room for many threads; sets BENCH_NOFILE to the open-file limit in
# force. Call it in the script's own shell, not in $(...): a subshell would
# keep the limit to itself and lose the record of what to restore.
bench_limits() {
  local want=${1:-200000}
  ulimit -Hn "$want" 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  bench_sysctl net.ipv4.ip_local_port_range "1024 65000"
  local v
  v=$(sysctl -n kernel.pid_max 2>/dev/null || echo 0)
  [ "$v" -lt 131072 ] && bench_sysctl kernel.pid_max 131072
  v=$(sysctl -n vm.max_map_count 2>/dev/null || echo 0)
  [ "$v" -lt 262144 ] && bench_sysctl vm.max_map_count 262144
  v=$(sysctl -n net.core.somaxconn 2>/dev/null || echo 0)
  [ "$v" -lt 65535 ] && bench_sysctl net.core.somaxconn 65535
  v=$(sysctl -n net.ipv4.tcp_max_syn_backlog 2>/dev/null || echo 0)
  [ "$v" -lt 65535 ] && bench_sysctl net.ipv4.tcp_max_syn_backlog 65535
  BENCH_NOFILE=$(ulimit -n)
}

# --- servers ------------------------------------------------------------------

# Starts pellidor-echo on 127.0.0.1 with a free port; sets ECHO_PID, ECHO_PORT.
start_echo() {
  local log=$BENCH_TMP/echo.$$.$RANDOM.log
  "$PELLIDOR_ECHO" --listen 127.0.0.1 --port 0 "$@" >"$log" 2>&1 &
  ECHO_PID=$!
  BENCH_PIDS+=("$ECHO_PID")
  local i
  for i in $(seq 100); do
    ECHO_PORT=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\).*/\1/p' "$log" | head -1)
    [ -n "$ECHO_PORT" ] && return 0
    kill -0 "$ECHO_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: pellidor-echo did not start:" >&2
  cat "$log" >&2
  exit 2
}

# Stops a server started here, by its PID.
stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A free TCP port on 127.0.0.1 (for servers that cannot pick their own).
free_port() {
  local p
  for p in $(seq $((20000 + RANDOM % 20000)) 65000); do
    # Free in every state: a port held by an outgoing connection fails bind.
    if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return
    fi
  done
  echo "bench: no free port" >&2
  exit 2
}

# Waits until something listens on 127.0.0.1:$1 (false after 10 s or when
# process $2 ended).
wait_listen() {
  local _
  for _ in $(seq 200); do
    [ -n "$(ss -Htln "sport = :$1")" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# nginx serving directory $1/www on a free loopback port with $2 worker
# processes (default auto), keep-alive without limit, everything it writes
# under $1. Sets NGINX_PORT and NGINX_PID; false (log in $1/error.log) when
# it did not start after a few ports (a port found free can be taken before
# nginx binds it).
start_nginx() {  # dir [workers]
  local dir=$1 workers=${2:-auto} _try
  mkdir -p "$dir/www" "$dir/tmp"
  for _try in 1 2 3 4 5; do
    NGINX_PORT=$(free_port)
    cat >"$dir/nginx.conf" <<EOF
user root;
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $dir/www;
  }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log" &
    NGINX_PID=$!
    if wait_listen "$NGINX_PORT" "$NGINX_PID"; then
      BENCH_PIDS+=("$NGINX_PID")
      return 0
    fi
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  done
  NGINX_PORT=
  return 1
}

# --- the squid rig --------------------------------------------------------------
# The rig a user would otherwise build (squid-rig.sh, engines.sh): wrk with a
# pause per connection drives Squid, an accelerator in front of nginx, and
# Squid sends every answer to a pellidor-echo as a RESPMOD with a 512-byte
# preview. Everything under RIG_DIR, on 127.0.0.1.

# CPU seconds (user + system, clock ticks) of a live process and its live
# children (nginx's workers), 0 when gone.
proc_cpu() {
  local p files=("/proc/$1/stat")
  for p in $(pgrep -P "$1" 2>/dev/null); do files+=("/proc/$p/stat"); done
  cat "${files[@]}" 2>/dev/null | awk -v t="$(getconf CLK_TCK)" \
    '{ sub(/^.*\) /, ""); split($0, f, " "); s += f[12] + f[13] } END { printf "%.2f", s / t }'
}
# Peak RSS of a process and its live children, KiB.
hwm_kib() {
  local p files=("/proc/$1/status")
  for p in $(pgrep -P "$1" 2>/dev/null); do files+=("/proc/$p/status"); done
  cat "${files[@]}" 2>/dev/null | awk '/^VmHWM:/ { s += $2 } END { print s + 0 }'
}

# The rig's fixed part in directory $1: nginx (two workers) serving $1/www
# and wrk's pause of $2 ms per connection between requests. Sets RIG_DIR
# and nginx's NGINX_PORT and NGINX_PID; false when nginx did not start.
rig_start() {  # dir delay_ms
  RIG_DIR=$1
  mkdir -p "$RIG_DIR/www" "$RIG_DIR/tmp" "$RIG_DIR/squid"
  chown -R proxy:proxy "$RIG_DIR/squid" 2>/dev/null || true
  printf 'function delay()\n  return %s\nend\n' "$2" >"$RIG_DIR/pace.lua"
  start_nginx "$RIG_DIR" 2
}

# Squid in front of the rig's nginx, its ICAP service on 127.0.0.1:$1. Sets
# SQUID_PORT and SQUID_PID.
start_squid() {  # icap_port
  SQUID_PORT=$(free_port)
  cat >"$RIG_DIR/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT accel defaultsite=127.0.0.1:$NGINX_PORT no-vhost
cache_peer 127.0.0.1 parent $NGINX_PORT 0 no-query originserver name=origin
cache_peer_access origin allow all
http_access allow all
never_direct allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $RIG_DIR/squid/cache.log
pid_filename $RIG_DIR/squid/squid.pid
coredump_dir $RIG_DIR/squid
netdb_filename none
pinger_enable off
cache_effective_user proxy
shutdown_lifetime 1 seconds
max_filedescriptors 65536
client_persistent_connections on
server_persistent_connections on
icap_enable on
icap_preview_enable on
icap_preview_size 512
icap_persistent_connections on
icap_service echo respmod_precache bypass=0 icap://127.0.0.1:$1/echo
adaptation_access echo allow all
EOF
  squid -N -f "$RIG_DIR/squid.conf" >>"$RIG_DIR/squid/stdout.log" 2>&1 &
  SQUID_PID=$!
  BENCH_PIDS+=("$SQUID_PID")
  wait_listen "$SQUID_PORT" "$SQUID_PID" || {
    echo "bench: squid did not start:" >&2
    tail -20 "$RIG_DIR/squid/cache.log" >&2
    exit 2
  }
}

# One measurement of the rig (after rig_start): `wrk -c CONNS` for SECONDS
# on the body FILE of SIZE bytes, through a Squid and a pellidor-echo of
# its own. Sets RIG_RATE (requests/s), RIG_DONE (requests), RIG_US (CPU per
# request of squid + nginx + wrk, us), RIG_SQUID_US, RIG_NGINX_US,
# RIG_WRK_US, RIG_ECHO_US, RIG_HWM (peak RSS of squid + nginx, KiB) and
# RIG_ERRORS (wrk's error lines); wrk's output in $RIG_DIR/wrk-SIZE.txt.
# False, with RIG_GOT the bytes the chain answered, when one request through
# it first did not come back whole.
rig_measure() {  # size file conns seconds
  local size=$1 conns=$3 seconds=$4
  cp "$2" "$RIG_DIR/www/body-$size"
  start_echo
  start_squid "$ECHO_PORT"
  # One request through the whole chain first: the OPTIONS, the first
  # connections, and a check that the answer has the body's length.
  RIG_GOT=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$SQUID_PORT/body-$size" 2>/dev/null ||
    wget -qO- "http://127.0.0.1:$SQUID_PORT/body-$size" 2>/dev/null | wc -c)
  if [ "${RIG_GOT:-0}" != "$size" ]; then
    stop_pid "$SQUID_PID"; stop_pid "$ECHO_PID"
    return 1
  fi
  local s0 n0 e0 s1 n1 e1 w wrk_cpu squid_cpu nginx_cpu
  s0=$(proc_cpu "$SQUID_PID"); n0=$(proc_cpu "$NGINX_PID"); e0=$(proc_cpu "$ECHO_PID")
  w=$( (wrk -t "$((NPROC / 3 > 0 ? NPROC / 3 : 1))" -c "$conns" -d "${seconds}s" \
    -s "$RIG_DIR/pace.lua" "http://127.0.0.1:$SQUID_PORT/body-$size" 2>&1; times) || true)
  s1=$(proc_cpu "$SQUID_PID"); n1=$(proc_cpu "$NGINX_PID"); e1=$(proc_cpu "$ECHO_PID")
  RIG_HWM=$(( $(hwm_kib "$SQUID_PID") + $(hwm_kib "$NGINX_PID") ))
  stop_pid "$SQUID_PID"
  stop_pid "$ECHO_PID"
  echo "$w" >"$RIG_DIR/wrk-$size.txt"
  RIG_DONE=$(awk '/requests in/ { print $1 }' <<<"$w")
  RIG_DONE=${RIG_DONE:-0}
  RIG_RATE=$(awk '/Requests\/sec/ { print $2 }' <<<"$w")
  RIG_RATE=${RIG_RATE:-0}
  RIG_ERRORS=$(awk '/Non-2xx|Socket errors/ { print }' <<<"$w" | tr '\n' ' ')
  # `times` prints the shell's and then its children's user and system time.
  wrk_cpu=$(tail -1 <<<"$w" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2] } printf "%.2f", t }')
  squid_cpu=$(calc "$s1 - $s0")
  nginx_cpu=$(calc "$n1 - $n0")
  RIG_US=$(per_us "$squid_cpu + $nginx_cpu + $wrk_cpu" "$RIG_DONE")
  RIG_SQUID_US=$(per_us "$squid_cpu" "$RIG_DONE")
  RIG_NGINX_US=$(per_us "$nginx_cpu" "$RIG_DONE")
  RIG_WRK_US=$(per_us "$wrk_cpu" "$RIG_DONE")
  RIG_ECHO_US=$(per_us "$e1 - $e0" "$RIG_DONE")
}

# --- runs with their resource use ----------------------------------------------

# Runs a command; prints "cpu=S rc=N vcsw=N ivcsw=N" on the last line of
# its standard error, after its own output: the CPU seconds it used (user +
# system, children included) and its voluntary and involuntary context
# switches, all its threads counted (getrusage of the waited-for child).
cpu_of() {
  python3 -c '
import resource, subprocess, sys
rc = subprocess.run(sys.argv[1:]).returncode
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("cpu=%.3f rc=%d vcsw=%d ivcsw=%d" % (r.ru_utime + r.ru_stime, rc, r.ru_nvcsw, r.ru_nivcsw),
      file=sys.stderr)' "$@"
}

# The closed-loop served rate of a pellidor run's --json file $1: the
# per-second served counts after the first second (start-up left out).
json_closed_rate() {
  python3 - "$1" <<'EOF'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
secs = [l for l in lines if l["type"] == "second" and l["phase"] != "stop"][1:]
served = sum(s["served"]["delta"] for s in secs)
ms = secs[-1]["elapsed_ms"] - lines[0]["elapsed_ms"] if secs else 0
print("%.0f" % (served * 1000.0 / ms if ms > 0 else 0))
EOF
}

# The open-loop figures of a pellidor run's --json file $1, from its final
# line: "served missed lag_p50 lag_p99 lag_p999 exchange_p99
# uncorrected_p99" (microseconds).
json_open_loop() {
  python3 - "$1" <<'EOF'
import json, sys
final = [json.loads(l) for l in open(sys.argv[1])][-1]
lat = final["latency_us"]
print(final["totals"]["served"], final["totals"]["missed"], lat["start_lag"]["p50"],
      lat["start_lag"]["p99"], lat["start_lag"]["p999"], lat["exchange"]["p99"],
      lat["exchange_uncorrected"]["p99"])
EOF
}

# --- figures and the summary ---------------------------------------------------

# Value of "key=value" in text $1.
kv() { sed -n "s/^.*\b$2=\([^ ]*\).*$/\1/p" <<<"$1" | head -1; }

# Arithmetic in floating point: calc "1.5 * 3".
calc() { awk "BEGIN { printf \"%.4g\", ($*) }"; }

# Microseconds per item: $1 seconds (an awk expression) over $2 items, 0
# without items (calc's format): per_us "$cpu" "$served".
per_us() { calc "$2 > 0 ? ($1) / $2 * 1e6 : 0"; }

# "PASS" when the awk condition holds, else "FAIL".
judge() { awk "BEGIN { exit !(($*)) }" && echo PASS || echo FAIL; }

# Adds one row to the summary: figure, target, measured, verdict.
row() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$BENCH_SUMMARY"
  printf '  %-44s %-14s %-40s %s\n' "$1" "$2" "$3" "$4"
}

print_summary() {
  local file=${1:-$BENCH_SUMMARY}
  echo
  echo "Summary ($NPROC cores, $(date -u '+%Y-%m-%d %H:%M UTC'))"
  awk -F'\t' '
    { f[NR]=$1; t[NR]=$2; m[NR]=$3; v[NR]=$4
      if (length($1) > wf) wf = length($1); if (length($2) > wt) wt = length($2)
      if (length($3) > wm) wm = length($3) }
    END {
      if (wf < 6) wf = 6; if (wt < 6) wt = 6; if (wm < 8) wm = 8
      fmt = "%-" wf "s  %-" wt "s  %-" wm "s  %s\n"
      printf fmt, "figure", "target", "measured", "result"
      line = sprintf("%" (wf + wt + wm + 12) "s", ""); gsub(/ /, "-", line); print line
      for (i = 1; i <= NR; i++) printf fmt, f[i], t[i], m[i], v[i]
    }' "$file"
}

# A file of `size` bytes in the scratch directory, made once.
bench_file() {
  local size=$1 path=$BENCH_TMP/file-$1
  "$BIN/bench-stream" make-file --size "$size" --path "$path"
  echo "$path"
}

# "1 GiB", "1 MiB", "1024 bytes".
size_label() {
  local s=$1
  if [ $((s % 1073741824)) -eq 0 ]; then echo "$((s / 1073741824)) GiB"
  elif [ $((s % 1048576)) -eq 0 ]; then echo "$((s / 1048576)) MiB"
  else echo "$s bytes"; fi
}
