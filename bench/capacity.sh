#!/usr/bin/env bash
# The capacity search (--find-capacity) against a server of a known
# capacity: pellidor-echo --workers 4 --delay 10 serves 400 exchanges a
# second. CAPACITY_RUNS searches with the default trial lengths (2 s warm-up,
# 10 s measured) and the SLOs p99<50ms and failures<0.1%, on 50 workers;
# judged: every search found a capacity within 10% of 400, the spread of the
# capacities found (highest less lowest, over the mean) at most 5%, and each
# search within 3 minutes. The capacities and times are in the rows.
#
#   CAPACITY_RUNS      searches (default 5)
#   CAPACITY_ARGS      extra pellidor options (default none), e.g. shorter
#                      trials: "--trial-warmup 1 --trial-time 3"
source "$(dirname "$0")/lib.sh"

CAPACITY_RUNS=${CAPACITY_RUNS:-5}
CAPACITY_ARGS=${CAPACITY_ARGS:-}

FILE=$BENCH_TMP/capacity-file
printf 'hello\n' >"$FILE"
start_echo --workers 4 --delay 10

found=()
times=()
for i in $(seq "$CAPACITY_RUNS"); do
  t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t 50 --find-capacity --slo 'p99<50ms' \
    --slo 'failures<0.1%' $CAPACITY_ARGS "$FILE" >"$BENCH_TMP/capacity-$i.out" \
    2>"$BENCH_TMP/capacity-$i.err" || true
  t1=$(date +%s.%N)
  c=$(sed -n 's/^Capacity: \([0-9.]*\)\/s .*/\1/p' "$BENCH_TMP/capacity-$i.out" | tail -1)
  found+=("${c:-0}")
  times+=("$(calc "$t1 - $t0")")
  echo "  search $i: capacity ${c:-none}/s in ${times[-1]} s ($(grep -c '^trial ' \
    "$BENCH_TMP/capacity-$i.out") trials)"
done

lo=$(printf '%s\n' "${found[@]}" | sort -n | head -1)
hi=$(printf '%s\n' "${found[@]}" | sort -n | tail -1)
mean=$(printf '%s\n' "${found[@]}" | awk '{ s += $1 } END { printf "%.4g", s / NR }')
spread=$(calc "($hi - $lo) / $mean * 100")
slowest=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
row "capacity found, 400/s server (${CAPACITY_RUNS} runs)" "360..440/s" \
  "$(IFS=,; echo "${found[*]}")" "$(judge "$lo >= 360 && $hi <= 440")"
row "capacity spread (highest-lowest)/mean" "<= 5%" "${spread}%" "$(judge "$spread <= 5")"
row "search time, slowest of ${CAPACITY_RUNS}" "<= 180 s" \
  "${slowest} s (all: $(IFS=,; echo "${times[*]}"))" "$(judge "$slowest <= 180")"
