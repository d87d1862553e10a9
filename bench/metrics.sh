#!/usr/bin/env bash
# What --metrics costs: callgrind instructions per served exchange of
# pellidor -t 50 (two runs, request limits 100 and 1100, their difference
# over the difference of their served counts: start-up and shut-down cancel)
# with --latency, and with --latency --metrics 127.0.0.1:0 (the endpoint
# adds only its thread, idle until a scrape: the measurements themselves are
# --latency's, see measure.sh). Under valgrind's default scheduler one such
# figure moves by 1-3% from run to run, more than the margin: the workers'
# interleaving changes how often the client layer's scratch pools are
# borrowed from (a lock each), the waits go round and the answers come in
# pieces. valgrind --fair-sched=yes (threads take turns) brings that to
# well under 1%, and the pair is measured MX_REPEAT times, alternating, and
# the medians compared.
# Printed beside: each side's spread, (max - min) / median of its repeats,
# and the 95% interval of the extra share, from the medians' intervals
# (+-1.58 IQR / sqrt(n) each); the row passes when the interval's upper end
# is within the target. Also shown: plain pellidor against --metrics alone,
# which turns the measurements on (one pair each).
#   MX_TARGET   most extra share judged acceptable (default 0.02)
#   MX_REPEAT   repeats of the judged pair (default 5)
source "$(dirname "$0")/lib.sh"

MX_WORKERS=${MX_WORKERS:-50}
MX_SMALL=${MX_SMALL:-100}
MX_LARGE=${MX_LARGE:-1100}
MX_TARGET=${MX_TARGET:-0.02}
MX_REPEAT=${MX_REPEAT:-5}

if ! command -v valgrind >/dev/null; then
  row "--metrics instructions per exchange" "measured" "valgrind not installed" "FAIL"
  exit 0
fi
bench_limits
echo "== --metrics: callgrind, pellidor -t $MX_WORKERS -m $MX_SMALL / -m $MX_LARGE, $MX_REPEAT repeats"
FILE=$(bench_file 1024)
start_echo

# Instructions of pellidor under callgrind with limit $1 and options $2...;
# prints "served instructions".
profile() {
  local m=$1 out=$BENCH_TMP/mx-$RANDOM
  shift
  valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$out.cg" --dump-instr=no \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$MX_WORKERS" -m "$m" "$@" "$FILE" \
    >"$out.stdout" 2>"$out.stderr"
  local served total
  served=$(sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$out.stdout" | tail -1)
  total=$(callgrind_annotate "$out.cg" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d , | head -1)
  rm -f "$out.cg"
  echo "${served:-0} ${total:-0}"
}

# Instructions per served exchange with options "$@" (whole instructions).
per_exchange() {
  local a b
  read -r -a a <<<"$(profile "$MX_SMALL" "$@")"
  read -r -a b <<<"$(profile "$MX_LARGE" "$@")"
  local n=$((b[0] - a[0]))
  if [ "$n" -le 0 ]; then
    echo 0
    return
  fi
  echo $(((b[1] - a[1]) / n))
}

# "median spread halfwidth" of the numbers given: spread is (max - min) /
# median, halfwidth the 95% interval of the median over the median
# (1.58 IQR / sqrt(n) / median).
median_spread() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    q = int((NR + 3) / 4)
    iqr = v[NR + 1 - q] - v[q]
    printf "%.1f %.5f %.5f\n", m, (m > 0 ? (v[NR] - v[1]) / m : 0), (m > 0 ? 1.58 * iqr / sqrt(NR) / m : 0) }'
}

plain=$(per_exchange)
metrics_only=$(per_exchange --metrics 127.0.0.1:0)
lat=()
both=()
for i in $(seq "$MX_REPEAT"); do
  lat+=("$(per_exchange --latency)")
  both+=("$(per_exchange --latency --metrics 127.0.0.1:0)")
  echo "    repeat $i: --latency ${lat[-1]}, --latency --metrics ${both[-1]}"
done
read -r latency lat_spread lat_half <<<"$(median_spread "${lat[@]}")"
read -r with both_spread both_half <<<"$(median_spread "${both[@]}")"
extra=$(awk "BEGIN { printf \"%.5f\", ($latency > 0 ? $with / $latency - 1 : 0) }")
half=$(awk "BEGIN { printf \"%.5f\", sqrt($lat_half ^ 2 + $both_half ^ 2) * (1 + $extra) }")
pct() { awk "BEGIN { printf \"%+.2f%%\", ($1) * 100 }"; }
pct0() { awk "BEGIN { printf \"%.2f%%\", ($1) * 100 }"; }
printf '    per served exchange, median of %d: --latency %.0f (spread %s), --latency --metrics %.0f (spread %s)\n' \
  "$MX_REPEAT" "$latency" "$(pct0 "$lat_spread")" "$with" "$(pct0 "$both_spread")"
printf '    extra %s, 95%% interval %s .. %s; plain %.0f, --metrics alone %.0f\n' "$(pct "$extra")" \
  "$(pct "$extra - $half")" "$(pct "$extra + $half")" "$plain" "$metrics_only"
row "--metrics instructions per exchange" "<= +$(calc "$MX_TARGET * 100")%" \
  "$(printf '%.0f vs %.0f (%s, 95%% up to %s; spreads %s, %s); plain %.0f, --metrics alone %.0f' "$with" "$latency" "$(pct "$extra")" "$(pct "$extra + $half")" "$(pct0 "$lat_spread")" "$(pct0 "$both_spread")" "$plain" "$metrics_only")" \
  "$(judge "$latency > 0 && $extra + $half <= $MX_TARGET")"
