#!/usr/bin/env bash
# The rig a user would otherwise build, beside pellidor at the same rate:
# wrk drives Squid (an accelerator in front of nginx), and Squid sends every
# answer to pellidor-echo as a RESPMOD with a 512-byte preview; pellidor
# sends the same bodies to its own pellidor-echo with its default pace and
# drops. For each body size, both for RIG_SECONDS in the same run:
#
#   pellidor  `pellidor -t RIG_WORKERS -m 0 FILE`, its CPU (user + system)
#             over the window after start-up (bench-watch), peak RSS
#   rig       `wrk -c RIG_WORKERS` with a pause of RIG_DELAY_MS between the
#             requests of each connection (about pellidor's average pause:
#             0.5 s after a kept exchange, 1 s after the three in ten that
#             drop), CPU of squid, nginx and wrk over wrk's run, peak RSS of
#             squid and nginx
#
# Printed: exchanges per second of both, CPU per exchange of both (the rig's
# as squid + nginx + wrk and squid alone) and the ratio pellidor / rig that
# the CPU target is judged by. Needs squid, nginx, wrk; each gets a private
# configuration in the scratch directory and listens on 127.0.0.1 only.
#
#   RIG_SECONDS   length of each side (default 20)
#   RIG_WORKERS   connections of both (default 1000)
#   RIG_SIZES     body sizes in bytes (default "1024 102400")
#   RIG_DELAY_MS  wrk's pause per connection between requests (default 650)
#   RIG_TARGETS   most pellidor / rig CPU per exchange judged acceptable, per
#                 size (default "1024=0.15 102400=0.12")
source "$(dirname "$0")/lib.sh"

RIG_SECONDS=${RIG_SECONDS:-20}
RIG_WORKERS=${RIG_WORKERS:-1000}
RIG_SIZES=${RIG_SIZES:-"1024 102400"}
RIG_DELAY_MS=${RIG_DELAY_MS:-650}
RIG_TARGETS=${RIG_TARGETS:-"1024=0.15 102400=0.12"}

for p in squid nginx wrk; do
  if ! command -v "$p" >/dev/null; then
    row "squid rig" "reference" "$p not installed (apt-get install squid-openssl nginx-light wrk)" "SKIP"
    exit 0
  fi
done
bench_limits
echo "== squid rig: wrk -> squid -> nginx, squid's ICAP to pellidor-echo, beside pellidor -t $RIG_WORKERS, ${RIG_SECONDS}s each"

R=$BENCH_TMP/rig
mkdir -p "$R/www" "$R/tmp" "$R/squid"
chown -R proxy:proxy "$R/squid" 2>/dev/null || true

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

start_squid() {  # icap_port
  SQUID_PORT=$(free_port)
  cat >"$R/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT accel defaultsite=127.0.0.1:$NGINX_PORT no-vhost
cache_peer 127.0.0.1 parent $NGINX_PORT 0 no-query originserver name=origin
cache_peer_access origin allow all
http_access allow all
never_direct allow all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $R/squid/cache.log
pid_filename $R/squid/squid.pid
coredump_dir $R/squid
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
  squid -N -f "$R/squid.conf" >>"$R/squid/stdout.log" 2>&1 &
  SQUID_PID=$!
  BENCH_PIDS+=("$SQUID_PID")
  wait_listen "$SQUID_PORT" "$SQUID_PID" || {
    echo "bench: squid did not start:" >&2
    tail -20 "$R/squid/cache.log" >&2
    exit 2
  }
}

cat >"$R/pace.lua" <<EOF
function delay()
  return $RIG_DELAY_MS
end
EOF

declare -A TARGET
for kvp in $RIG_TARGETS; do TARGET[${kvp%%=*}]=${kvp#*=}; done

start_nginx "$R" 2 || { echo "bench: nginx did not start ($R/error.log)" >&2; exit 2; }
for S in $RIG_SIZES; do
  FILE=$(bench_file "$S")
  cp "$FILE" "$R/www/body-$S"

  # pellidor at its default pace.
  start_echo
  out=$("$BIN/bench-watch" --seconds "$RIG_SECONDS" --warmup 3 --peer "$ECHO_PID" \
    --port "$ECHO_PORT" -- "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$RIG_WORKERS" -m 0 \
    "$FILE" 2>"$R/pellidor-$S.err")
  stop_pid "$ECHO_PID"
  p_served=$(kv "$out" served_window)
  p_win=$(kv "$out" window_s)
  p_cpu=$(kv "$out" cpu_window_s)
  p_ecpu=$(kv "$out" peer_cpu_window_s)
  p_hwm=$(kv "$out" hwm_kib)
  p_rate=$(calc "$p_win > 0 ? $p_served / $p_win : 0")
  p_us=$(calc "$p_served > 0 ? $p_cpu / $p_served * 1e6 : 0")
  p_eus=$(calc "$p_served > 0 ? $p_ecpu / $p_served * 1e6 : 0")

  # The rig, on its own pellidor-echo.
  start_echo
  start_squid "$ECHO_PORT"
  # One request through the whole chain first: the OPTIONS, the first
  # connections, and a check that the answer has the body's length.
  got=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$SQUID_PORT/body-$S" 2>/dev/null ||
    wget -qO- "http://127.0.0.1:$SQUID_PORT/body-$S" 2>/dev/null | wc -c)
  if [ "${got:-0}" != "$S" ]; then
    row "squid rig ${S} B" "runs" "the chain answered ${got:-nothing} bytes, not $S" "FAIL"
    stop_pid "$SQUID_PID"; stop_pid "$ECHO_PID"
    continue
  fi
  s0=$(proc_cpu "$SQUID_PID"); n0=$(proc_cpu "$NGINX_PID"); e0=$(proc_cpu "$ECHO_PID")
  w=$( (wrk -t "$((NPROC / 3 > 0 ? NPROC / 3 : 1))" -c "$RIG_WORKERS" -d "${RIG_SECONDS}s" \
    -s "$R/pace.lua" "http://127.0.0.1:$SQUID_PORT/body-$S" 2>&1; times) || true)
  s1=$(proc_cpu "$SQUID_PID"); n1=$(proc_cpu "$NGINX_PID"); e1=$(proc_cpu "$ECHO_PID")
  r_hwm=$(( $(hwm_kib "$SQUID_PID") + $(hwm_kib "$NGINX_PID") ))
  stop_pid "$SQUID_PID"
  stop_pid "$ECHO_PID"
  echo "$w" >"$R/wrk-$S.txt"
  r_done=$(awk '/requests in/ { print $1 }' <<<"$w")
  r_rate=$(awk '/Requests\/sec/ { print $2 }' <<<"$w")
  r_errors=$(awk '/Non-2xx|Socket errors/ { print }' <<<"$w" | tr '\n' ' ')
  # `times` prints the shell's and then its children's user and system time.
  wrk_cpu=$(tail -1 <<<"$w" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2] } printf "%.2f", t }')
  squid_cpu=$(calc "$s1 - $s0")
  nginx_cpu=$(calc "$n1 - $n0")
  echo_cpu=$(calc "$e1 - $e0")
  r_us=$(calc "${r_done:-0} > 0 ? ($squid_cpu + $nginx_cpu + $wrk_cpu) / $r_done * 1e6 : 0")
  r_sus=$(calc "${r_done:-0} > 0 ? $squid_cpu / $r_done * 1e6 : 0")
  r_eus=$(calc "${r_done:-0} > 0 ? $echo_cpu / $r_done * 1e6 : 0")
  ratio=$(calc "$r_us > 0 ? $p_us / $r_us : 0")
  printf '    %s B: pellidor %.0f/s, %.1f us CPU/exchange (echo %.1f us), peak RSS %s KiB; rig %.0f/s, %.1f us CPU/exchange (squid %.1f, nginx %.1f, wrk %.1f us; echo %.1f us), peak RSS squid+nginx %s KiB %s\n' \
    "$S" "$p_rate" "$p_us" "$p_eus" "$p_hwm" "${r_rate:-0}" "$r_us" "$r_sus" \
    "$(calc "${r_done:-0} > 0 ? $nginx_cpu / $r_done * 1e6 : 0")" \
    "$(calc "${r_done:-0} > 0 ? $wrk_cpu / $r_done * 1e6 : 0")" "$r_eus" "$r_hwm" "$r_errors"
  row "squid rig ${S} B (reference)" "-" \
    "$(printf '%.0f/s, %.1f us CPU/exchange (squid alone %.1f), %s KiB' "${r_rate:-0}" "$r_us" "$r_sus" "$r_hwm")" "-"
  t=${TARGET[$S]:-}
  row "pellidor/rig CPU/exchange ${S} B" "${t:+<= $t}" \
    "$(printf '%.3f (%.1f vs %.1f us; %.0f vs %.0f/s)' "$ratio" "$p_us" "$r_us" "$p_rate" "${r_rate:-0}")" \
    "$([ -n "$t" ] && judge "$ratio > 0 && $ratio <= $t" || echo -)"
done
