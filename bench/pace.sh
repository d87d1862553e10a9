#!/usr/bin/env bash
# The load pellidor itself puts on a server, against what a client could:
#   1. closed loop (--pause 0 --drop-share 0): pellidor's served rate at
#      C = 1, 16, 256 workers against the bench's raw client (pre-built
#      bytes, one blocking send/recv per phase) at the same C on the same
#      pellidor-echo; raw and pellidor alternate, the best of each kept
#      and judged, the median ratio of the back-to-back pairs shown;
#   2. ICAP exchanges per second per CPU core of pellidor (served over the
#      CPU seconds pellidor used) against pellidor-echo, beside wrk's HTTP
#      requests per CPU second against nginx serving a 1 KB file, with the
#      same connection count (PACE_CORE_CONNS), and the ratio (needs wrk and
#      nginx; the line is left out without them);
#   3. an open-loop rate of PACE_RATE for PACE_RATE_SECONDS on
#      PACE_RATE_WORKERS workers: the achieved rate against the asked one
#      (within 1%) and the schedule lag (p99 of start minus intended start).
#
#   PACE_SECONDS        length of each closed-loop measurement (default 4)
#   PACE_CONNS          connection counts (default "1 16 256")
#   PACE_REPEAT         measurements of each side, alternating (default 3)
#   PACE_CORE_CONNS     connections of the per-core comparison (default 16)
#   PACE_RATE           open-loop rate (default 20000)
#   PACE_RATE_SECONDS   open-loop run length (default 60)
#   PACE_RATE_WORKERS   open-loop workers (default 64)
#   PACE_PARTS          which of "closed core rate" to run (default all)
source "$(dirname "$0")/lib.sh"

PACE_SECONDS=${PACE_SECONDS:-4}
PACE_CONNS=${PACE_CONNS:-"1 16 256"}
PACE_REPEAT=${PACE_REPEAT:-3}
PACE_CORE_CONNS=${PACE_CORE_CONNS:-16}
PACE_RATE=${PACE_RATE:-20000}
PACE_RATE_SECONDS=${PACE_RATE_SECONDS:-60}
PACE_RATE_WORKERS=${PACE_RATE_WORKERS:-64}
PACE_PARTS=${PACE_PARTS:-closed core rate}
part() { [[ " $PACE_PARTS " == *" $1 "* ]]; }

bench_limits
FILE=$(bench_file 1024)
start_echo

# The served rate of a closed-loop pellidor run of $1 workers: the JSON's
# per-second served counts after the first second (start-up left out).
# Also leaves the run's CPU seconds in $BENCH_TMP/pace-cpu.
pellidor_rate() {
  local json=$BENCH_TMP/pace-$1.json
  cpu_of "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$1" --pause 0 --drop-share 0 \
    -D "$((PACE_SECONDS + 1))" --overwrite --json "$json" "$FILE" >"$BENCH_TMP/pace-$1.out" \
    2>"$BENCH_TMP/pace-$1.err"
  kv "$(tail -1 "$BENCH_TMP/pace-$1.err")" cpu >"$BENCH_TMP/pace-cpu"
  sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$BENCH_TMP/pace-$1.out" | tail -1 \
    >"$BENCH_TMP/pace-served"
  json_closed_rate "$json"
}

raw_rate() {
  local out
  out=$("$BIN/bench-exchange" --mode raw --port "$ECHO_PORT" --conns "$1" \
    --seconds "$PACE_SECONDS" --file "$FILE" 2>>"$BENCH_TMP/pace-raw.err")
  local r
  r=$(kv "$out" rate)
  echo "${r:-0}"
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0 ? b : a) }'; }
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# --- 1. closed loop against the raw client --------------------------------------
if part closed; then
  echo "== pellidor --pause 0 --drop-share 0 against the raw client, 1 KB RESPMOD"
  for C in $PACE_CONNS; do
    raw=0
    pell=0
    pairs=()
    for _ in $(seq "$PACE_REPEAT"); do
      r=$(raw_rate "$C")
      p=$(pellidor_rate "$C")
      raw=$(max "$raw" "$r")
      pell=$(max "$pell" "$p")
      pairs+=("$(calc "$r > 0 ? $p / $r : 0")")
    done
    ratio=$(calc "$raw > 0 ? $pell / $raw : 0")
    echo "    C=$C: pellidor $pell/s, raw $raw/s; ratio of each pair: ${pairs[*]}"
    row "closed loop C=$C: pellidor/raw" ">= 0.90" "$ratio ($pell vs $raw/s)" \
      "$(judge "$ratio >= 0.9")"
    # The best of each side can come from different moments of a noisy
    # machine; the median of the pairs, each measured back to back, cannot.
    row "  median of the $PACE_REPEAT back-to-back pairs" "(shown)" \
      "$(median "${pairs[@]}")" "-"
  done
fi

# --- 2. per core, beside wrk against nginx ---------------------------------------
if part core; then
  C=$PACE_CORE_CONNS
  echo "== exchanges per CPU second: pellidor against pellidor-echo, wrk against nginx, C=$C"
  rate=$(pellidor_rate "$C")
  cpu=$(cat "$BENCH_TMP/pace-cpu")
  served=$(cat "$BENCH_TMP/pace-served")
  per_core=$(awk -v s="$served" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? s / c : 0) }')
  echo "    pellidor: $rate/s, $served served with $cpu CPU s: $per_core exchanges per CPU s"
  ref="-"
  ratio="-"
  if command -v nginx >/dev/null && command -v wrk >/dev/null; then
    NG=$BENCH_TMP/nginx-pace
    mkdir -p "$NG/www"
    cp "$FILE" "$NG/www/1k"
    start_nginx "$NG" || echo "  (nginx did not start: $NG/error.log)"
    # One wrk thread per 4 connections, at most half the cores, as wrk is
    # run for the exchange-rate reference.
    t=$(((C + 3) / 4))
    [ "$t" -gt $((NPROC / 2)) ] && t=$((NPROC / 2))
    cpu_of wrk -t "$t" -c "$C" -d "$((PACE_SECONDS + 1))s" "http://127.0.0.1:$NGINX_PORT/1k" \
      >"$BENCH_TMP/pace-wrk.out" 2>"$BENCH_TMP/pace-wrk.err"
    wcpu=$(kv "$(tail -1 "$BENCH_TMP/pace-wrk.err")" cpu)
    wreq=$(awk '/requests in/ { print $1 }' "$BENCH_TMP/pace-wrk.out")
    wrate=$(awk '/Requests\/sec/ { printf "%.0f", $2 }' "$BENCH_TMP/pace-wrk.out")
    ref=$(awk -v s="$wreq" -v c="$wcpu" 'BEGIN { printf "%.0f", (c > 0 ? s / c : 0) }')
    ratio=$(calc "$ref > 0 ? $per_core / $ref : 0")
    echo "    wrk -t $t -c $C nginx: $wrate/s, $wcpu CPU s: $ref requests per CPU s"
    stop_pid "$NGINX_PID"
  else
    echo "  (wrk or nginx not installed: apt-get install wrk nginx-light)"
  fi
  row "per CPU s, C=$C: pellidor ICAP / wrk HTTP" "(shown)" \
    "$per_core vs ${ref} /CPU s = $ratio" "-"
fi

# --- 3. open-loop rate ---------------------------------------------------------
if part rate; then
  echo "== -R $PACE_RATE -t $PACE_RATE_WORKERS for $PACE_RATE_SECONDS s"
  json=$BENCH_TMP/pace-rate.json
  "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$PACE_RATE_WORKERS" -R "$PACE_RATE" \
    -D "$PACE_RATE_SECONDS" --json "$json" "$FILE" >"$BENCH_TMP/pace-rate.out" \
    2>"$BENCH_TMP/pace-rate.err"
  read -r served missed lag50 lag99 lag999 c99 u99 < <(json_open_loop "$json")
  achieved=$(awk -v s="$served" -v t="$PACE_RATE_SECONDS" 'BEGIN { printf "%.1f", s / t }')
  off=$(awk -v a="$achieved" -v r="$PACE_RATE" 'BEGIN { printf "%+.4f", (a - r) / r }')
  echo "    served $served in $PACE_RATE_SECONDS s: $achieved/s; missed $missed;" \
    "start lag p50 ${lag50}us p99 ${lag99}us p99.9 ${lag999}us;" \
    "exchange p99 ${c99}us (uncorrected ${u99}us)"
  row "-R $PACE_RATE for $PACE_RATE_SECONDS s: achieved rate" "within 1%" \
    "$achieved/s ($off), missed $missed" "$(judge "$off <= 0.01 && $off >= -0.01")"
  row "  schedule lag p99 (start - intended start)" "(shown)" "${lag99}us (p50 ${lag50}us)" "-"
fi
