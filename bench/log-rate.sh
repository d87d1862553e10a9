#!/usr/bin/env bash
# Whether the per-exchange log keeps every line at the rates users run:
#   1. the log itself (bench-log-rate): LOGRATE_RATE lines a second with
#      URLs of LOGRATE_URL_BYTES bytes from LOGRATE_WRITERS writers for
#      LOGRATE_SECONDS, into a file on the local disk;
#   2. pellidor itself: one closed-loop REQMOD worker (`-req -t 1 --pause 0
#      --drop-share 0`) with URLs of LOGRATE_URL_BYTES bytes for
#      LOGRATE_SECONDS against pellidor-echo, --log into a file: the lines
#      written against the exchanges counted.
#
#   LOGRATE_RATE       lines a second of part 1 (default 100000)
#   LOGRATE_SECONDS    length of each part (default 10)
#   LOGRATE_WRITERS    writers of part 1 (default 16)
#   LOGRATE_URL_BYTES  URL length (default 4096)
#   LOGRATE_DIR        directory of the log files (default $BENCH_TMP: a
#                      local disk unless /tmp is a tmpfs; set it to one)
source "$(dirname "$0")/lib.sh"

LOGRATE_RATE=${LOGRATE_RATE:-100000}
LOGRATE_SECONDS=${LOGRATE_SECONDS:-10}
LOGRATE_WRITERS=${LOGRATE_WRITERS:-16}
LOGRATE_URL_BYTES=${LOGRATE_URL_BYTES:-4096}
LOGRATE_DIR=${LOGRATE_DIR:-$BENCH_TMP}
fs=$(stat -f -c %T "$LOGRATE_DIR")

echo "== the log at $LOGRATE_RATE lines/s, ${LOGRATE_URL_BYTES}-byte URLs, $LOGRATE_WRITERS writers, ${LOGRATE_SECONDS}s ($fs)"
out=$("$BIN/bench-log-rate" --file "$LOGRATE_DIR/log-rate.log" --rate "$LOGRATE_RATE" \
  --seconds "$LOGRATE_SECONDS" --writers "$LOGRATE_WRITERS" --url-bytes "$LOGRATE_URL_BYTES")
echo "    $out"
rm -f "$LOGRATE_DIR/log-rate.log"
lines=$(kv "$out" lines) written=$(kv "$out" written)
dropped=$(kv "$out" dropped) lost=$(kv "$out" lost)
row "log at $(kv "$out" rate) lines/s, ${LOGRATE_URL_BYTES} B URLs ($fs)" \
  ">= $LOGRATE_RATE/s, 0 dropped" \
  "$written of $lines written, $dropped dropped, $lost lost, $(kv "$out" mb_per_s) MB/s" \
  "$(judge "$written == $lines && $dropped == 0 && $lost == 0 && $(kv "$out" rate) >= 0.98 * $LOGRATE_RATE")"

echo "== pellidor -req -t 1 closed loop, ${LOGRATE_URL_BYTES}-byte URLs, --log, ${LOGRATE_SECONDS}s"
urls=$BENCH_TMP/long-urls.txt
awk -v n="$LOGRATE_URL_BYTES" 'BEGIN { u = sprintf("%*s", n, ""); gsub(/ /, "u", u);
  for (i = 0; i < 50; i++) print "http://example.test/" i "/" u }' >"$urls"
start_echo
log=$LOGRATE_DIR/log-rate-pellidor.log
rm -f "$log"
"$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -req -urls "$urls" -t 1 --pause 0 --drop-share 0 \
  -D "$LOGRATE_SECONDS" --log "$log" >"$BENCH_TMP/log-rate.out" 2>"$BENCH_TMP/log-rate.err"
stop_pid "$ECHO_PID"
served=$(sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$BENCH_TMP/log-rate.out" | tail -1)
failed=$(sed -n 's/^.*Requests failed :\([0-9]*\).*/\1/p' "$BENCH_TMP/log-rate.out" | tail -1)
counts=$(grep '^Exchange log:' "$BENCH_TMP/log-rate.out")
in_file=$(($(wc -l <"$log") - 1))
rm -f "$log"
echo "    $counts; $in_file lines in the file for $((served + failed)) exchanges"
row "--log, one closed-loop worker, ${LOGRATE_URL_BYTES} B URLs, $(calc "($served + $failed) / $LOGRATE_SECONDS") /s" \
  "every line" "$in_file lines for $((served + failed)) exchanges; $counts" \
  "$(judge "$in_file == $served + $failed")"
