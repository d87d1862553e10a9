#!/usr/bin/env bash
# Exchange rate against the limit: C connections (1, 16, 256) of back-to-back
# RESPMOD exchanges of a 1 KB file through pellidor's own exchange function
# (the file opened and the header blocks built per exchange, as users run
# it), beside a raw client replaying the same bytes in the same way of
# waiting (bench-exchange --mode raw), on the same pellidor-echo in the same
# run; the client layer driven directly (the file opened once per
# connection) shown beside them; and wrk against nginx serving a 1 KB file
# with the same C, as a reference. Beside every rate ratio: the client's CPU
# (user + system) per exchange of both sides and the server's.
#
#   RATE_SECONDS  length of each measurement (default 2)
#   RATE_CONNS    connection counts (default "1 16 256")
#   RATE_REPEAT   measurements of each side, alternating, the best kept (default 5)
#   ECHO_ARGS     extra pellidor-echo options
source "$(dirname "$0")/lib.sh"

RATE_SECONDS=${RATE_SECONDS:-2}
RATE_CONNS=${RATE_CONNS:-"1 16 256"}
RATE_REPEAT=${RATE_REPEAT:-5}
# shellcheck disable=SC2206
ECHO_EXTRA=(${ECHO_ARGS:-})

bench_limits
echo "== exchange rate: client layer vs raw client, 1 KB RESPMOD, ${RATE_SECONDS}s each"
FILE=$(bench_file 1024)
start_echo "${ECHO_EXTRA[@]}"

# nginx serving the same 1 KB file, for the wrk reference line.
NGINX_PORT=
if command -v nginx >/dev/null && command -v wrk >/dev/null; then
  NG=$BENCH_TMP/nginx
  mkdir -p "$NG/www"
  cp "$FILE" "$NG/www/1k"
  start_nginx "$NG" || true
  [ -z "$NGINX_PORT" ] && echo "  (nginx did not start: $NG/error.log)"
else
  echo "  (wrk or nginx not installed: no reference line; apt-get install wrk nginx-light)"
fi

# Server CPU seconds so far (nanoseconds of its threads' schedstat).
echo_cpu() {
  cat /proc/"$ECHO_PID"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.6f", s / 1e9 }'
}

# One measurement: prints "rate client_cpu_us server_cpu_us", zeros on failure.
one_rate() {  # mode conns
  local out e0 e1
  e0=$(echo_cpu)
  out=$("$BIN/bench-exchange" --mode "$1" --port "$ECHO_PORT" --conns "$2" \
    --seconds "$RATE_SECONDS" --file "$FILE" 2>>"$BENCH_TMP/exchange.err") || {
    echo "bench: bench-exchange $1 $2 failed: $out" >&2
    tail -5 "$BENCH_TMP/exchange.err" >&2
  }
  e1=$(echo_cpu)
  local r c n
  r=$(kv "$out" rate)
  c=$(kv "$out" cpu_us)
  n=$(kv "$out" exchanges)
  local s
  s=$(calc "${n:-0} > 0 ? ($e1 - $e0) / ${n:-1} * 1e6 : 0")
  echo "    $out server_cpu_us=$s" >&2
  echo "${r:-0} ${c:-0} $s"
}
# Keeps the measurement with the higher rate: "rate cpu scpu" of both.
best() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] + 0 > x[1] + 0 ? b : a) }'; }
field() { awk -v s="$1" -v i="$2" 'BEGIN { split(s, f, " "); print f[i] + 0 }'; }

for C in $RATE_CONNS; do
  # Raw and pellidor alternate so that the machine's other load hits both;
  # the best of each is kept, with its CPU figures.
  raw="0 0 0"
  layer="0 0 0"
  pell="0 0 0"
  for _ in $(seq "$RATE_REPEAT"); do
    raw=$(best "$raw" "$(one_rate raw "$C")")
    pell=$(best "$pell" "$(one_rate pellidor "$C")")
    layer=$(best "$layer" "$(one_rate layer "$C")")
  done
  rr=$(field "$raw" 1); pr=$(field "$pell" 1); lr=$(field "$layer" 1)
  ref="-"
  if [ -n "$NGINX_PORT" ]; then
    t=$((C < NPROC / 2 ? C : NPROC / 2))
    [ "$t" -lt 1 ] && t=1
    w=$(wrk -t "$t" -c "$C" -d "${RATE_SECONDS}s" "http://127.0.0.1:$NGINX_PORT/1k" 2>&1 || true)
    ref=$(awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$w")
    echo "    wrk -t $t -c $C nginx: ${ref:-?} req/s" >&2
  fi
  echo "$C $lr $pr $rr $ref | cpu us pellidor $(field "$pell" 2) layer $(field "$layer" 2) raw $(field "$raw" 2) | server us $(field "$pell" 3) $(field "$layer" 3) $(field "$raw" 3)" >>"$BENCH_TMP/exchange-rate.txt"
  ratio=$(calc "$rr > 0 ? $pr / $rr : 0")
  cpu_note=$(printf 'CPU/exchange %.1f vs %.1f us, server %.1f vs %.1f us' \
    "$(field "$pell" 2)" "$(field "$raw" 2)" "$(field "$pell" 3)" "$(field "$raw" 3)")
  row "exchange rate C=$C: pellidor/raw" ">= 0.80" \
    "$ratio ($(printf '%.0f' "$pr") vs $(printf '%.0f' "$rr")/s; $cpu_note; wrk+nginx ${ref:-?}/s)" \
    "$(judge "$ratio >= 0.8")"
  cratio=$(calc "$(field "$raw" 2) > 0 ? $(field "$pell" 2) / $(field "$raw" 2) : 0")
  row "  client CPU/exchange C=$C: pellidor/raw" "(shown)" "${cratio}x" "-"
  lratio=$(calc "$rr > 0 ? $lr / $rr : 0")
  row "  layer alone C=$C / raw" "(shown)" \
    "$lratio ($(printf '%.0f' "$lr")/s, CPU/exchange $(printf '%.1f' "$(field "$layer" 2)") us)" "-"
done
