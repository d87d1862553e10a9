#!/usr/bin/env bash
# What --metrics costs: callgrind instructions per served exchange of
# pellidor -t 50 (two runs, request limits 100 and 1100, their difference
# over the difference of their served counts: start-up and shut-down cancel)
# with --latency, and with --latency --metrics 127.0.0.1:0 (the endpoint
# adds only its thread, idle until a scrape: the measurements themselves are
# --latency's, see measure.sh). The pair is measured MX_REPEAT times,
# alternating, and the medians compared: one measure moves by about 1.5%
# from run to run (the workers' interleaving under callgrind changes the
# lock and wait paths taken), more than the margin, so a single pair cannot
# show it. The spread printed is (max - min) / median of each side's
# repeats. Also shown: plain pellidor against --metrics alone, which turns
# the measurements on (one pair each).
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
  valgrind --tool=callgrind --callgrind-out-file="$out.cg" --dump-instr=no \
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

# "median spread" of the numbers given: spread is (max - min) / median.
median_spread() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.5f\n", m, m > 0 ? (v[NR] - v[1]) / m : 0 }'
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
read -r latency lat_spread <<<"$(median_spread "${lat[@]}")"
read -r with both_spread <<<"$(median_spread "${both[@]}")"
extra=$(awk "BEGIN { printf \"%.5f\", $latency > 0 ? $with / $latency - 1 : 0 }")
spread=$(awk "BEGIN { printf \"%.5f\", $lat_spread > $both_spread ? $lat_spread : $both_spread }")
pct() { awk "BEGIN { printf \"%+.2f%%\", $1 * 100 }"; }
printf '    per served exchange (median of %d): --latency %.0f (spread %.2f%%), --latency --metrics %.0f (spread %.2f%%): %s\n' \
  "$MX_REPEAT" "$latency" "$(calc "$lat_spread * 100")" "$with" "$(calc "$both_spread * 100")" "$(pct "$extra")"
printf '    plain %.0f, --metrics alone %.0f\n' "$plain" "$metrics_only"
row "--metrics instructions per exchange" "<= +$(calc "$MX_TARGET * 100")%" \
  "$(printf '%.0f vs %.0f (%s, spread %.2f%%); plain %.0f, --metrics alone %.0f' "$with" "$latency" "$(pct "$extra")" "$(calc "$spread * 100")" "$plain" "$metrics_only")" \
  "$(judge "$latency > 0 && $extra <= $MX_TARGET")"
