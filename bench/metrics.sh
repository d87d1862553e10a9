#!/usr/bin/env bash
# What --metrics costs: callgrind instructions per served exchange of
# pellidor -t 50 (two runs, request limits 100 and 600, their difference over
# the difference of their served counts: start-up and shut-down cancel) with
# --latency, and with --latency --metrics 127.0.0.1:0 (the endpoint only
# adds the once-a-second page and its thread: the measurements themselves
# are --latency's, see measure.sh). Also shown: plain pellidor against
# --metrics alone, which turns the measurements on.
#   MX_TARGET   most extra share judged acceptable (default 0.02)
source "$(dirname "$0")/lib.sh"

MX_WORKERS=${MX_WORKERS:-50}
MX_SMALL=${MX_SMALL:-100}
MX_LARGE=${MX_LARGE:-600}
MX_TARGET=${MX_TARGET:-0.02}

if ! command -v valgrind >/dev/null; then
  row "--metrics instructions per exchange" "measured" "valgrind not installed" "FAIL"
  exit 0
fi
bench_limits
echo "== --metrics: callgrind, pellidor -t $MX_WORKERS -m $MX_SMALL / -m $MX_LARGE"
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
  echo "${served:-0} ${total:-0}"
}

# Instructions per served exchange with options "$@".
per_exchange() {
  local a b
  read -r -a a <<<"$(profile "$MX_SMALL" "$@")"
  read -r -a b <<<"$(profile "$MX_LARGE" "$@")"
  local n=$((b[0] - a[0]))
  if [ "$n" -le 0 ]; then
    echo 0
    return
  fi
  calc "(${b[1]} - ${a[1]}) / $n"
}

plain=$(per_exchange)
metrics_only=$(per_exchange --metrics 127.0.0.1:0)
latency=$(per_exchange --latency)
both=$(per_exchange --latency --metrics 127.0.0.1:0)
extra=$(calc "$both / $latency - 1")
printf '    per served exchange: plain %.0f, --metrics %.0f; --latency %.0f, --latency --metrics %.0f (%+.2f%%)\n' \
  "$plain" "$metrics_only" "$latency" "$both" "$(calc "$extra * 100")"
row "--metrics instructions per exchange" "<= +$(calc "$MX_TARGET * 100")%" \
  "$(printf '%.0f vs %.0f (%+.2f%%); plain %.0f, --metrics alone %.0f' "$both" "$latency" "$(calc "$extra * 100")" "$plain" "$metrics_only")" \
  "$(judge "$latency > 0 && $extra <= $MX_TARGET")"
