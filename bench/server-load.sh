#!/usr/bin/env bash
# The server holds up: pellidor-echo's exchange rate at C connections (the
# largest count of the exchange-rate figure) with and without IDLE_COUNT open
# idle connections held by bench-idle, on the same server in the same run.
#
#   IDLE_COUNT     idle connections (default 20000, lowered to what the
#                  open-file limit lets the server hold, which is reported)
#   IDLE_CONNS     busy connections (default 256)
#   RATE_SECONDS   length of each measurement (default 4)
#   ECHO_ARGS      extra pellidor-echo options
source "$(dirname "$0")/lib.sh"

IDLE_COUNT=${IDLE_COUNT:-20000}
IDLE_CONNS=${IDLE_CONNS:-256}
RATE_SECONDS=${RATE_SECONDS:-4}
# shellcheck disable=SC2206
ECHO_EXTRA=(${ECHO_ARGS:-})

bench_limits
NOFILE=$BENCH_NOFILE
FILE=$(bench_file 1024)
# The server needs one descriptor per connection and a few of its own.
room=$((NOFILE - IDLE_CONNS - 64))
idle=$IDLE_COUNT
[ "$idle" -gt "$room" ] && idle=$room
echo "== server holds up: $idle idle + $IDLE_CONNS busy connections (open-file limit $NOFILE)"
start_echo "${ECHO_EXTRA[@]}"

measure() {
  local out
  out=$("$BIN/bench-exchange" --mode layer --port "$ECHO_PORT" --conns "$IDLE_CONNS" \
    --seconds "$RATE_SECONDS" --file "$FILE" 2>>"$BENCH_TMP/server-load.err") || true
  echo "    $out" >&2
  kv "$out" rate
}

base=$(measure)

# Idle connections, spread over processes so that none of them needs more
# descriptors than the limit allows. Each holds them until SIGTERM.
per=$(( (NOFILE - 64) < 10000 ? (NOFILE - 64) : 10000 ))
left=$idle
IDLE_PIDS=()
i=0
while [ "$left" -gt 0 ]; do
  n=$((left < per ? left : per))
  "$BIN/bench-idle" --port "$ECHO_PORT" --count "$n" --seconds 600 \
    >"$BENCH_TMP/idle-$i.out" 2>&1 &
  IDLE_PIDS+=($!)
  BENCH_PIDS+=($!)
  left=$((left - n))
  i=$((i + 1))
done
deadline=$((SECONDS + 120))
for j in $(seq 0 $((i - 1))); do
  until grep -q '^open' "$BENCH_TMP/idle-$j.out" 2>/dev/null; do
    if ! kill -0 "${IDLE_PIDS[$j]}" 2>/dev/null || [ $SECONDS -gt $deadline ]; then
      echo "bench: idle connections failed:" >&2
      cat "$BENCH_TMP/idle-$j.out" >&2
      break
    fi
    sleep 0.1
  done
done
opened=$(cat "$BENCH_TMP"/idle-*.out 2>/dev/null | awk '/^open/ { n += $2 } END { print n + 0 }')
sleep 1
held=$(ls "/proc/$ECHO_PID/fd" | wc -l)
with=$(measure)
with2=$(measure)
with=$(awk -v a="$with" -v b="$with2" 'BEGIN { print (b + 0 > a + 0 ? b : a) }')
held_after=$(ls "/proc/$ECHO_PID/fd" | wc -l)

# Release the idle connections and see how many the server had dropped.
for p in "${IDLE_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${IDLE_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
closed=$(cat "$BENCH_TMP"/idle-*.out | awk '/^closed/ { n += $2 } END { print n + 0 }')
# The rate without idle connections once more, after them: the better of the
# two is the reference, so that a slow moment of the machine counts against
# the server rather than for it.
base2=$(measure)
base=$(awk -v a="$base" -v b="$base2" 'BEGIN { print (b + 0 > a + 0 ? b : a) }')
echo "    idle connections: $opened opened, server held $held descriptors before and" \
  "$held_after after the busy run, $closed closed by the server"

ratio=$(calc "$base > 0 ? $with / $base : 0")
row "echo rate C=$IDLE_CONNS with $opened idle / without" ">= 0.90" \
  "$ratio ($(printf '%.0f' "$with") vs $(printf '%.0f' "$base")/s)" \
  "$(judge "$ratio >= 0.9 && $closed == 0")"
row "echo idle connections held" ">= 20000" "$opened ($closed dropped)" \
  "$( [ "$opened" -ge 20000 ] && [ "$closed" -eq 0 ] && echo PASS || \
      { [ "$opened" -ge "$room" ] && [ "$closed" -eq 0 ] && echo "LIMIT(fd $NOFILE)" || echo FAIL; })"
