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
declare -A TARGET
for kvp in $RIG_TARGETS; do TARGET[${kvp%%=*}]=${kvp#*=}; done

rig_start "$R" "$RIG_DELAY_MS" || { echo "bench: nginx did not start ($R/error.log)" >&2; exit 2; }
for S in $RIG_SIZES; do
  FILE=$(bench_file "$S")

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
  p_us=$(per_us "$p_cpu" "$p_served")
  p_eus=$(per_us "$p_ecpu" "$p_served")

  # The rig, on its own pellidor-echo.
  if ! rig_measure "$S" "$FILE" "$RIG_WORKERS" "$RIG_SECONDS"; then
    row "squid rig ${S} B" "runs" "the chain answered ${RIG_GOT:-nothing} bytes, not $S" "FAIL"
    continue
  fi
  ratio=$(calc "$RIG_US > 0 ? $p_us / $RIG_US : 0")
  printf '    %s B: pellidor %.0f/s, %.1f us CPU/exchange (echo %.1f us), peak RSS %s KiB; rig %.0f/s, %.1f us CPU/exchange (squid %.1f, nginx %.1f, wrk %.1f us; echo %.1f us), peak RSS squid+nginx %s KiB %s\n' \
    "$S" "$p_rate" "$p_us" "$p_eus" "$p_hwm" "$RIG_RATE" "$RIG_US" "$RIG_SQUID_US" \
    "$RIG_NGINX_US" "$RIG_WRK_US" "$RIG_ECHO_US" "$RIG_HWM" "$RIG_ERRORS"
  row "squid rig ${S} B (reference)" "-" \
    "$(printf '%.0f/s, %.1f us CPU/exchange (squid alone %.1f), %s KiB' "$RIG_RATE" "$RIG_US" "$RIG_SQUID_US" "$RIG_HWM")" "-"
  t=${TARGET[$S]:-}
  row "pellidor/rig CPU/exchange ${S} B" "${t:+<= $t}" \
    "$(printf '%.3f (%.1f vs %.1f us; %.0f vs %.0f/s)' "$ratio" "$p_us" "$RIG_US" "$p_rate" "$RIG_RATE")" \
    "$([ -n "$t" ] && judge "$ratio > 0 && $ratio <= $t" || echo -)"
done
