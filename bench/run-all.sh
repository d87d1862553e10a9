#!/usr/bin/env bash
# Runs the benchmarks one after another and prints one summary table:
# figure, target, measured, result. `make bench` calls it after building
# build-bench (Release, -DPELLIDOR_BENCH=ON).
#
#   bench/run-all.sh           the full run (about 10 minutes on 15 cores)
#   bench/run-all.sh --quick   shorter runs, for trying changes
#   bench/run-all.sh exchange-rate worker-scale   only the benchmarks named
#
# The durations can be set one by one (RATE_SECONDS, SCALE_SECONDS, ...; see
# each script's head). Exit status 0 when every row passed, 1 otherwise.
here=$(cd "$(dirname "$0")" && pwd)

budgeted=(exchange-rate streaming worker-scale instructions syscalls squid-rig server-load measure metrics tls)
# pace.sh, log-rate.sh, capacity.sh, preview.sh and engines.sh come after the others and keep
# out of their wall-time budget.
all=("${budgeted[@]}" pace log-rate capacity preview engines)
chosen=()
for a in "$@"; do
  case $a in
    --quick)
      export RATE_SECONDS=${RATE_SECONDS:-2} RATE_REPEAT=${RATE_REPEAT:-1}
      export SCALE_SECONDS=${SCALE_SECONDS:-10} STREAM_REPEAT=${STREAM_REPEAT:-1}
      export SCALE_WARMUP=${SCALE_WARMUP:-2} RIG_SECONDS=${RIG_SECONDS:-8}
      export MEASURE_SECONDS=${MEASURE_SECONDS:-8}
      export PACE_SECONDS=${PACE_SECONDS:-2} PACE_REPEAT=${PACE_REPEAT:-1}
      export PACE_RATE_SECONDS=${PACE_RATE_SECONDS:-10}
      export LOGRATE_SECONDS=${LOGRATE_SECONDS:-3}
      export ENG_SECONDS=${ENG_SECONDS:-6} ENG_WARMUP=${ENG_WARMUP:-1}
      export ENG_CLOSED_SECONDS=${ENG_CLOSED_SECONDS:-2} ENG_CLOSED_REPEAT=${ENG_CLOSED_REPEAT:-1}
      export ENG_RATE_SECONDS=${ENG_RATE_SECONDS:-4} ENG_START_REPEAT=${ENG_START_REPEAT:-1}
      export ENG_MEM_SECONDS=${ENG_MEM_SECONDS:-14} ENG_BIG_SECONDS=${ENG_BIG_SECONDS:-5}
      ;;
    -h | --help)
      sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) chosen+=("$a") ;;
  esac
done
[ ${#chosen[@]} -eq 0 ] && chosen=("${all[@]}")

BENCH_TMP=$(mktemp -d /tmp/pellidor-bench.XXXXXX)
export BENCH_TMP BENCH_SUMMARY=$BENCH_TMP/summary.tsv
: >"$BENCH_SUMMARY"
# shellcheck disable=SC1091
source "$here/lib.sh"
# Logs stay for a look afterwards; the large files go.
trap 'bench_cleanup; rm -f "$BENCH_TMP"/file-*; echo "logs: $BENCH_TMP"' EXIT

total=0
for b in "${chosen[@]}"; do
  if [ ! -f "$here/$b.sh" ]; then
    echo "bench: no benchmark called $b (have: ${all[*]})" >&2
    exit 2
  fi
  t=$SECONDS
  if ! bash "$here/$b.sh"; then
    printf '%s\t%s\t%s\t%s\n' "$b" "runs" "the script failed" "FAIL" >>"$BENCH_SUMMARY"
  fi
  echo "   ($b: $((SECONDS - t)) s)"
  [[ " ${budgeted[*]} " == *" $b "* ]] && total=$((total + SECONDS - t))
done
if [ ${#chosen[@]} -eq ${#all[@]} ]; then
  printf '%s\t%s\t%s\t%s\n' "the nine budgeted benchmarks, wall time" "< 900 s" "$total s" \
    "$([ $total -lt 900 ] && echo PASS || echo FAIL)" >>"$BENCH_SUMMARY"
fi

print_summary "$BENCH_SUMMARY"
! grep -q $'\tFAIL$' "$BENCH_SUMMARY"
