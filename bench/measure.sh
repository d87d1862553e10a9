#!/usr/bin/env bash
# What the measurement options cost, and whether the per-exchange log keeps
# up, each side by side with the same run without them:
#   1. instructions per served exchange (callgrind, as instructions.sh:
#      two runs with request limits MC_SMALL and MC_LARGE, the difference of
#      their costs over the difference of their served counts) of
#      `pellidor --latency --json FILE` against plain pellidor;
#   2. peak RSS per worker (VmHWM / W) of `pellidor -t MEASURE_WORKERS -m 0
#      --latency --json FILE` for MEASURE_SECONDS, against plain pellidor;
#   3. `--log FILE` with LOG_WORKERS workers for LOG_SECONDS: the rate of
#      exchanges reached, the lines written against the exchanges counted,
#      and the lines dropped.
#
#   MC_WORKERS, MC_SMALL, MC_LARGE   callgrind runs (default 200, 400, 2400:
#                    about 300 exchanges a second, so that the once-a-second
#                    work is spread as in a real run; at 50 workers it is
#                    spread over 70 exchanges a second and weighs 4 times
#                    as much. valgrind runs at most 500 threads)
#   MC_TARGET        most extra share judged acceptable (default 0.03)
#   MEASURE_WORKERS  workers of the memory run (default 10000)
#   MEASURE_SECONDS  length of the memory and log runs (default 20)
#   LOG_WORKERS      workers of the log run (default 7000: about 1.5
#                    exchanges per worker per second, so about 10,000 /s)
#   MEASURE_PARTS    which of "instructions memory log" to run (default all)
source "$(dirname "$0")/lib.sh"

MC_WORKERS=${MC_WORKERS:-200}
MC_SMALL=${MC_SMALL:-400}
MC_LARGE=${MC_LARGE:-2400}
MC_TARGET=${MC_TARGET:-0.03}
MEASURE_WORKERS=${MEASURE_WORKERS:-10000}
MEASURE_SECONDS=${MEASURE_SECONDS:-20}
LOG_WORKERS=${LOG_WORKERS:-7000}
MEASURE_PARTS=${MEASURE_PARTS:-instructions memory log}
part() { [[ " $MEASURE_PARTS " == *" $1 "* ]]; }

bench_limits
FILE=$(bench_file 1024)
total() { sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' "$1" | tr -d , | head -1; }
served_of() { sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$1" | tail -1; }

# --- 1. instructions ---------------------------------------------------------
# Runs pellidor under callgrind: $1 label, $2 limit, the rest extra options.
# Prints "served instructions".
profile() {
  local label=$1 m=$2 out=$BENCH_TMP/mc-$1-$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$out.cg" --dump-instr=no \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$MC_WORKERS" -m "$m" "$@" "$FILE" \
    >"$out.stdout" 2>"$out.stderr"
  callgrind_annotate --threshold=100 "$out.cg" >"$out.txt" 2>/dev/null
  echo "$(served_of "$out.stdout") $(total "$out.txt")"
}

# Inclusive cost of the end-of-run output (the final JSON object and the
# latency block) in run $1 (label-limit).
end_cost() {
  callgrind_annotate --inclusive=yes --threshold=100 "$BENCH_TMP/mc-$1.cg" 2>/dev/null |
    awk '/json_final_line|latency_block/ { n = $1; gsub(",", "", n); s += n }
         END { printf "%.0f", s + 0 }'
}

# label, extra options -> "per-exchange per-exchange-without-end-output"
per_exchange() {
  local label=$1 a b
  shift
  read -r sa ia <<<"$(profile "$label" "$MC_SMALL" "$@")"
  read -r sb ib <<<"$(profile "$label" "$MC_LARGE" "$@")"
  if [ "$((sb - sa))" -le 0 ]; then echo "0 0"; return; fi
  local ea eb
  ea=$(end_cost "$label-$MC_SMALL")
  eb=$(end_cost "$label-$MC_LARGE")
  echo "$(calc "($ib - $ia) / ($sb - $sa)") $(calc "($ib - $eb - $ia + $ea) / ($sb - $sa)")"
}

if ! part instructions; then
  :
elif command -v valgrind >/dev/null; then
  echo "== measurement cost: callgrind, pellidor -t $MC_WORKERS -m $MC_SMALL / -m $MC_LARGE"
  start_echo
  read -r plain _ <<<"$(per_exchange plain)"
  read -r measured steady <<<"$(per_exchange measured --latency --overwrite --json "$BENCH_TMP/mc.json")"
  stop_pid "$ECHO_PID"
  share=$(calc "$plain > 0 ? $measured / $plain - 1 : 1")
  share_steady=$(calc "$plain > 0 ? $steady / $plain - 1 : 1")
  printf '    instructions per served exchange: plain %.0f, --latency --json %.0f, of which %.0f the end-of-run output (final object, latency block)\n' \
    "$plain" "$measured" "$(calc "$measured - $steady")"
  # The end-of-run output is written once; its size follows the number of
  # distinct buckets, so the two runs do not cancel it. Judged without it.
  row "instructions per exchange, --latency --json / without" "<= +$(calc "$MC_TARGET * 100")%" \
    "$(printf '%+.1f%% (%.0f vs %.0f); with the end-of-run output %+.1f%%' \
      "$(calc "$share_steady * 100")" "$steady" "$plain" "$(calc "$share * 100")")" \
    "$(judge "$plain > 0 && $share_steady <= $MC_TARGET")"
else
  row "instructions per exchange, --latency --json / without" "measured" "valgrind not installed" "FAIL"
fi

# --- 2. memory ---------------------------------------------------------------
# Runs pellidor -t $1 -m 0 for MEASURE_SECONDS under bench-watch, the rest
# extra options; prints bench-watch's key=value lines.
watch_run() {
  local w=$1 label=$2
  shift 2
  start_echo
  "$BIN/bench-watch" --seconds "$MEASURE_SECONDS" --warmup 3 --peer "$ECHO_PID" \
    --port "$ECHO_PORT" --log "$BENCH_TMP/measure-$label.out" -- \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$w" -m 0 "$@" "$FILE" \
    2>"$BENCH_TMP/measure-$label.err"
  stop_pid "$ECHO_PID"
}

W=$MEASURE_WORKERS
if ! part memory; then
  :
elif [ $((W + 64)) -gt "$BENCH_NOFILE" ]; then
  row "peak RSS per worker, W=$W, --latency --json" "<= 64 KiB" \
    "skipped: needs $((W + 64)) fds, hard limit $BENCH_NOFILE" "SKIP"
else
  echo "== memory: pellidor -t $W -m 0 for ${MEASURE_SECONDS}s, with and without --latency --json"
  out_plain=$(watch_run "$W" plain)
  out_meas=$(watch_run "$W" measured --latency --json "$BENCH_TMP/mem.json")
  hp=$(kv "$out_plain" hwm_kib)
  hm=$(kv "$out_meas" hwm_kib)
  echo "    VmHWM: plain $hp KiB, --latency --json $hm KiB; served $(kv "$out_plain" served_final) / $(kv "$out_meas" served_final)"
  row "peak RSS per worker, W=$W, --latency --json" "<= 64 KiB" \
    "$(printf '%.1f KiB (without: %.1f KiB)' "$(calc "$hm / $W")" "$(calc "$hp / $W")")" \
    "$(judge "$hm > 0 && $hm / $W <= 64")"
fi

# --- 3. the per-exchange log ---------------------------------------------------
W=$LOG_WORKERS
if ! part log; then
  :
elif [ $((W + 64)) -gt "$BENCH_NOFILE" ]; then
  row "--log at about 10,000 exchanges/s" "no line lost" \
    "skipped: needs $((W + 64)) fds, hard limit $BENCH_NOFILE" "SKIP"
else
  echo "== per-exchange log: pellidor -t $W -m 0 --log for ${MEASURE_SECONDS}s"
  LOG=$BENCH_TMP/exchanges.log
  out=$(watch_run "$W" log --log "$LOG")
  stdout=$BENCH_TMP/measure-log.out
  exchanges=$(($(kv "$out" served_final) + $(kv "$out" failed_final) + $(kv "$out" soft_failed_final)))
  lines=$(($(wc -l <"$LOG") - 1))
  written=$(sed -n 's/^.*Exchange log: \([0-9]*\) lines written, \([0-9]*\) dropped.*/\1/p' "$stdout" | tail -1)
  dropped=$(sed -n 's/^.*Exchange log: \([0-9]*\) lines written, \([0-9]*\) dropped.*/\2/p' "$stdout" | tail -1)
  rate=$(kv "$out" rate)
  echo "    rate $rate exchanges/s over the window; exchanges $exchanges, lines in the file $lines, reported written ${written:-?} dropped ${dropped:-?}"
  row "--log at $(printf '%.0f' "$rate") exchanges/s (target 10,000)" "no line lost" \
    "$lines lines for $exchanges exchanges, ${dropped:-?} dropped" \
    "$(judge "${dropped:-1} == 0 && $lines == $exchanges && ${written:-0} == $lines && $rate >= 9000")"
fi
