#!/usr/bin/env bash
# Soak run (not part of CI): many workers for a long time against a server
# that misbehaves on a share of its exchanges. Shows that memory and
# descriptors stay flat and that the counters stay true.
#
#   bench/soak.sh                  2,000 workers, 10 minutes, mixed faults
#   SOAK_WORKERS=200 SOAK_SECONDS=120 bench/soak.sh    a shorter try
#   SOAK_MODE=reqmod SOAK_WORKERS=200 SOAK_FIRST=240 SOAK_SECONDS=840 bench/soak.sh
#                                  REQMOD (see the notes)
#
# Environment (defaults in brackets):
#   SOAK_WORKERS      pellidor -t [2000]
#   SOAK_SECONDS      length of the run [600]
#   SOAK_FIRST        when the first sample is taken, seconds [60]
#   SOAK_SHARE        share of exchanges that get a random fault [0.1]
#   SOAK_DRIP_MS      pause between bytes of the drip fault [5]
#   SOAK_MODE         respmod | reqmod [respmod]
#   BENCH_BUILD, BENCH_TMP: see bench/lib.sh
#
# What it does: starts pellidor-echo with --fault mixed, starts pellidor with
# -m 0, samples the resident size (Rss) and the open descriptors of
# pellidor (/proc/PID/fd) at SOAK_FIRST seconds and at the end, then sends
# SIGINT, waits for pellidor's final report (exchanges under way finish
# first, a stalled one at its 30 s time-out), stops the server and compares.
#
# Pass when: RSS and descriptors at the end are within 5% of the first
# sample, pellidor exits 0, and its served and failed counts equal the
# server's record: served = exchanges of the method recorded as served, or
# answered 204 to a request that carried "Allow: 204" (the server's
# unallowed-204 fault, harmless to pellidor, which always allows 204);
# failed = the other exchanges of the method. In REQMOD mode pellidor's
# "Requests served" counts every finished exchange, so the served figure
# compared is served - failed - soft failed.
#
# Notes:
# - What could make the resident size climb is memory that 2,000 threads
#   each keep after a rare answer: pages of their I/O buffers, header blocks
#   of unusual sizes left in the allocator's per-thread caches, and large
#   blocks carved from its shared arenas. The client layer gives buffer pages
#   back within a second and keeps large header blocks off the heap, so the
#   figure is flat from the first sample. To look into a change, compare
#   /proc/PID/smaps at two moments, and "in use bytes" of malloc_stats()
#   (gdb -p PID -batch -ex 'call (void)malloc_stats()'; the figures go to
#   pellidor's standard error). The second RSS row compares the end with
#   half-time.
# - The drip fault keeps bytes moving, so it is never cut by the time-out:
#   a dripped answer of 3.4 KB at 5 ms a byte takes about 17 s, and a stop
#   waits for it.
# - The stall fault keeps an exchange for the full 30 s time-out, so with
#   2,000 workers a share of them is always waiting; that is the point.
# - A stop can take up to 30 s more than SOAK_SECONDS for that reason.
# - REQMOD workers start a second apart, so 2,000 of them take 2,000 s to
#   start: take the first sample after the last has started (SOAK_FIRST
#   above SOAK_WORKERS). With a few hundred workers the descriptor count
#   moves by about 10% from minute to minute (workers between two
#   connections hold none), which the 5% rule does not allow for.
# - Descriptors: pellidor holds one socket per worker and, in RESPMOD mode,
#   one file per exchange under way; "within 5%" compares two moments of the
#   same steady state, it is not a fixed count.
source "$(dirname "$0")/lib.sh"

WORKERS=${SOAK_WORKERS:-2000}
SECONDS_TOTAL=${SOAK_SECONDS:-600}
FIRST=${SOAK_FIRST:-60}
SHARE=${SOAK_SHARE:-0.1}
DRIP_MS=${SOAK_DRIP_MS:-5}
MODE=${SOAK_MODE:-respmod}

echo "soak: $WORKERS workers, $SECONDS_TOTAL s, mode $MODE, fault mixed on a share of $SHARE"
bench_limits
echo "soak: open-file limit $BENCH_NOFILE"

record=$BENCH_TMP/soak.record
start_echo --fault mixed --fault-share "$SHARE" --drip-interval-ms "$DRIP_MS" --seed 7 \
  --record "$record" --record-body-max 0
echo "soak: pellidor-echo pid $ECHO_PID port $ECHO_PORT"

file=$BENCH_TMP/soak-body
head -c 3000 /dev/urandom >"$file"
args=(-i 127.0.0.1 -p "$ECHO_PORT" -t "$WORKERS" -m 0 -d 0)
if [ "$MODE" = reqmod ]; then
  urls=$BENCH_TMP/soak-urls
  for i in $(seq 50); do echo "http://soak.example/$i"; done >"$urls"
  args+=(-req -urls "$urls")
else
  args+=("$file")
fi
out=$BENCH_TMP/soak-pellidor.out
"$PELLIDOR" "${args[@]}" >"$out" 2>"$BENCH_TMP/soak-pellidor.err" &
PID=$!
BENCH_PIDS+=("$PID")

# The resident size comes from smaps_rollup, which counts the pages: recent
# kernels keep VmRSS in /proc/PID/status in per-CPU counters and read it
# without summing them (off by up to nr_cpus x 32 pages).
sample() {
  local rss fds
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$PID/smaps_rollup" 2>/dev/null)
  [ -n "$rss" ] || rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")
  fds=$(find "/proc/$PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$rss $fds"
}

sleep "$FIRST"
if ! kill -0 "$PID" 2>/dev/null; then
  echo "soak: pellidor ended early:" >&2
  tail -20 "$out" "$BENCH_TMP/soak-pellidor.err" >&2
  exit 1
fi
read -r rss1 fds1 < <(sample)
echo "soak: at ${FIRST}s: RSS ${rss1} kB, ${fds1} descriptors"
left=$((SECONDS_TOTAL - FIRST))
half=$((SECONDS_TOTAL / 2))
rss_half=$rss1
while [ "$left" -gt 0 ]; do
  step=$((left < 60 ? left : 60))
  sleep "$step"
  left=$((left - step))
  read -r r f < <(sample)
  at=$((SECONDS_TOTAL - left))
  echo "soak: at ${at}s: RSS ${r} kB, ${f} descriptors"
  [ "$at" -le "$half" ] && rss_half=$r
done
read -r rss2 fds2 < <(sample)

t0=$(date +%s)
kill -INT "$PID"
wait "$PID"
status=$?
stop_s=$(($(date +%s) - t0))
report=$(tail -n 12 "$out")
field() { sed -n "s/^.*$1 :\(-\?[0-9]*\).*/\1/p" <<<"$report" | tail -1; }
served=$(field "Requests served")
failed=$(field "Requests failed")
soft=$(field "Requests soft failed")

kill -TERM "$ECHO_PID"
wait "$ECHO_PID" || true
echo_line=$(grep '^served ' "$BENCH_TMP"/echo.*.log | tail -1)
echo_served=$(awk '{print $2}' <<<"${echo_line#*:}")
echo_exchanges=$(awk '{print $4}' <<<"${echo_line#*:}")
echo_conns=$(awk '{print $6}' <<<"${echo_line#*:}")

client_served=$served
[ "$MODE" = reqmod ] && client_served=$((served - failed - soft))
method=RESPMOD
[ "$MODE" = reqmod ] && method=REQMOD
read -r rec_served rec_failed < <(awk -v m="$method" '
  /^exchange / { meth = ""; outcome = ""; answer = 0; allow = 0 }
  /^request / { meth = $2 }
  /^icap Allow: / { if (index($0, "204")) allow = 1 }
  /^answer / { answer = $2 }
  /^outcome / { outcome = $2 }
  /^end$/ {
    if (meth != m) next
    if (outcome == "served" || (answer == 204 && allow)) s++; else f++
  }
  END { print s + 0, f + 0 }' "$record")

echo
echo "soak: pellidor exit status $status, stop took ${stop_s}s"
echo "soak: pellidor: served $served, failed $failed, soft failed $soft"
echo "soak: server:   served $echo_served, exchanges $echo_exchanges, connections $echo_conns"
echo "soak: record:   $method served $rec_served, failed $rec_failed"
row "soak RSS at end vs ${FIRST}s" "within 5%" "${rss1} kB -> ${rss2} kB" \
  "$(judge "$rss2 <= $rss1 * 1.05 && $rss2 >= $rss1 * 0.95")"
row "soak RSS at end vs ${half}s (information)" "-" "${rss_half} kB -> ${rss2} kB" \
  "$(judge "$rss2 <= $rss_half * 1.05")"
row "soak descriptors at end vs ${FIRST}s" "within 5%" "${fds1} -> ${fds2}" \
  "$(judge "$fds2 <= $fds1 * 1.05 && $fds2 >= $fds1 * 0.95")"
row "soak served: pellidor vs server record" "equal" "$client_served vs $rec_served" \
  "$(judge "$client_served == $rec_served")"
row "soak failed: pellidor vs server record" "equal" "$((failed + soft)) vs $rec_failed" \
  "$(judge "$((failed + soft)) == $rec_failed")"
row "soak exit status" "0" "$status" "$(judge "$status == 0")"
print_summary
