#!/usr/bin/env bash
# Streaming: one RESPMOD of a 1 GiB file through pellidor-echo by the client
# layer, beside a raw TCP echo of the same bytes both ways; and pellidor's
# peak RSS (-t 1 -m 1) for a 1 MiB and a 1 GiB file.
#
#   STREAM_SIZE    size of the large file in bytes (default 1 GiB)
#   STREAM_REPEAT  runs of each side, the best kept (default 3)
#   ECHO_ARGS      extra pellidor-echo options
source "$(dirname "$0")/lib.sh"

STREAM_SIZE=${STREAM_SIZE:-1073741824}
STREAM_REPEAT=${STREAM_REPEAT:-3}
# shellcheck disable=SC2206
ECHO_EXTRA=(${ECHO_ARGS:-})

bench_limits
echo "== streaming: $STREAM_SIZE bytes, client layer through pellidor-echo vs raw TCP echo"
BIG=$(bench_file "$STREAM_SIZE")
SMALL=$(bench_file 1048576)
start_echo "${ECHO_EXTRA[@]}"

RAWLOG=$BENCH_TMP/raw-echo.log
"$BIN/bench-stream" raw-server >"$RAWLOG" 2>&1 &
RAW_PID=$!
BENCH_PIDS+=("$RAW_PID")
RAW_PORT=
for _ in $(seq 100); do
  RAW_PORT=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\).*/\1/p' "$RAWLOG" | head -1)
  [ -n "$RAW_PORT" ] && break
  sleep 0.05
done
[ -n "$RAW_PORT" ] || { echo "bench: raw echo did not start" >&2; exit 2; }

# Warm the page cache so that both sides read the file from memory.
cat "$BIG" >/dev/null

best_raw=0
best_layer=0
for i in $(seq "$STREAM_REPEAT"); do
  r=$("$BIN/bench-stream" raw --port "$RAW_PORT" --file "$BIG")
  l=$("$BIN/bench-stream" layer --port "$ECHO_PORT" --file "$BIG") || l="mib_per_s=0 (failed)"
  echo "    $r"
  echo "    $l"
  best_raw=$(awk -v a="$best_raw" -v b="$(kv "$r" mib_per_s)" 'BEGIN { print (b > a ? b : a) }')
  best_layer=$(awk -v a="$best_layer" -v b="$(kv "$l" mib_per_s)" 'BEGIN { print (b+0 > a ? b : a) }')
done
ratio=$(calc "$best_raw > 0 ? $best_layer / $best_raw : 0")
row "streaming $(size_label "$STREAM_SIZE"): layer/raw echo" ">= 0.80" \
  "$ratio ($best_layer vs $best_raw MiB/s)" "$(judge "$ratio >= 0.8")"

# pellidor itself, one worker, one exchange: its peak RSS for each size.
for f in "$SMALL" "$BIG"; do
  size=$(stat -c %s "$f")
  out=$("$BIN/bench-watch" --seconds 600 --warmup 0 -- \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t 1 -m 1 "$f" 2>>"$BENCH_TMP/pellidor.err")
  rss=$(kv "$out" maxrss_kib)
  served=$(kv "$out" served_final)
  echo "    pellidor -t 1 -m 1 ($size bytes): served $served, failed $(kv "$out" failed_final)," \
    "exit $(kv "$out" exit_status), peak RSS ${rss} KiB"
  label=$(size_label "$size")
  ok=$(judge "$rss < 16384 && $served >= 1 && $(kv "$out" exit_status) == 0")
  row "pellidor peak RSS, $label file" "< 16 MiB" "$(calc "$rss / 1024") MiB" "$ok"
done
