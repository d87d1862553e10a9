#!/usr/bin/env bash
# Engines: pellidor's blocking thread per worker (`--engine threads`, the
# default) against its event loops (`--engine events`), on the same work in
# one run, every case measured with both engines back to back:
#
#   1. default pace (`-t W -m 0`, W = 1,000 and 10,000, 1 KiB and 100 KiB
#      bodies): CPU (user + system) per exchange over the window after
#      start-up (bench-watch), and its ratio to the CPU per exchange of the
#      squid rig of squid-rig.sh (wrk -c 1000 with a pause -> Squid ->
#      nginx, Squid's RESPMOD to pellidor-echo), the rig measured once per
#      body size and shared by both engines; the key case (1,000 workers,
#      1 KiB) ENG_KEY_REPEAT times per engine, the median and the range;
#   2. closed loop (`--pause 0 --drop-share 0`) at C = 1, 16, 256 against
#      the raw client of exchange-rate.sh: exchanges per second and CPU per
#      exchange, both as ratios to the raw client's;
#   3. open loop (`-R`, ENG_RATE_WORKERS workers, `-D`, `--json`): the
#      achieved rate, missed starts, start lag p99, CPU per exchange;
#   4. start-up of 10,000 and 19,000 workers: exec to the last "Create
#      thread" line (as worker-scale.sh), the best of ENG_START_REPEAT;
#   5. peak RSS per worker (VmHWM / W) of 19,000 workers saturated
#      (closed loop) with 100 KiB bodies;
#   6. wake-ups: voluntary + involuntary context switches per exchange of
#      the runs of 1, 2 and 3 (getrusage of the child, every thread, the
#      whole run);
#   7. 50,000 workers at the default pace: whether the run works, or the
#      numbers it is refused with at start.
#
# An engine the pellidor under test does not have (a one-exchange run with
# `--engine NAME` refused) is shown as n/a; a pellidor without the option
# is measured as the threads engine, its only one. One table at the end,
# a column per engine and one for the references (also as Markdown in
# $BENCH_TMP/engines.md); judged rows go to the summary of run-all.sh.
#
#   ENG_ENGINES         engines compared (default "threads events")
#   ENG_ARGS_threads, ENG_ARGS_events
#                       more pellidor options for that engine (e.g.
#                       ENG_ARGS_events="--loops 4"; default none)
#   ENG_PARTS           which of "paced closed open startup memory big" to run
#   ENG_SECONDS         length of each default-pace run and of the rig (10)
#   ENG_WARMUP          seconds after the last worker start before the window (2)
#   ENG_PACED_WORKERS   worker counts at the default pace ("1000 10000")
#   ENG_SIZES           body sizes in bytes ("1024 102400")
#   ENG_KEY_REPEAT      runs per engine of the key case (3)
#   ENG_RIG_DELAY_MS    wrk's pause per connection in the rig (650)
#   ENG_RIG_CONNS       the rig's connections (1000)
#   ENG_CLOSED_SECONDS  length of each closed-loop measurement (4)
#   ENG_CLOSED_REPEAT   closed-loop measurements per side, the best kept (2)
#   ENG_CONNS           closed-loop connection counts ("1 16 256")
#   ENG_RATES           open-loop rates ("20000 50000")
#   ENG_RATE_WORKERS    open-loop workers (256)
#   ENG_RATE_SECONDS    open-loop run length (8)
#   ENG_START_WORKERS   start-up worker counts ("10000 19000")
#   ENG_START_REPEAT    start-ups per engine and count (2)
#   ENG_MEM_WORKERS     workers of the memory run (19000)
#   ENG_MEM_SECONDS     length of the memory run (16: saturated, the last of
#                       19,000 workers start about 8 s in on a busy machine)
#   ENG_BIG_WORKERS     workers of the large run (50000)
#   ENG_BIG_SECONDS     length of the large run (8)
source "$(dirname "$0")/lib.sh"

ENG_ENGINES=${ENG_ENGINES:-"threads events"}
ENG_PARTS=${ENG_PARTS:-"paced closed open startup memory big"}
ENG_SECONDS=${ENG_SECONDS:-10}
ENG_WARMUP=${ENG_WARMUP:-2}
ENG_PACED_WORKERS=${ENG_PACED_WORKERS:-"1000 10000"}
ENG_SIZES=${ENG_SIZES:-"1024 102400"}
ENG_KEY_REPEAT=${ENG_KEY_REPEAT:-3}
ENG_RIG_DELAY_MS=${ENG_RIG_DELAY_MS:-650}
ENG_RIG_CONNS=${ENG_RIG_CONNS:-1000}
ENG_CLOSED_SECONDS=${ENG_CLOSED_SECONDS:-4}
ENG_CLOSED_REPEAT=${ENG_CLOSED_REPEAT:-2}
ENG_CONNS=${ENG_CONNS:-"1 16 256"}
ENG_RATES=${ENG_RATES:-"20000 50000"}
ENG_RATE_WORKERS=${ENG_RATE_WORKERS:-256}
ENG_RATE_SECONDS=${ENG_RATE_SECONDS:-8}
ENG_START_WORKERS=${ENG_START_WORKERS:-"10000 19000"}
ENG_START_REPEAT=${ENG_START_REPEAT:-2}
ENG_MEM_WORKERS=${ENG_MEM_WORKERS:-19000}
ENG_MEM_SECONDS=${ENG_MEM_SECONDS:-16}
ENG_BIG_WORKERS=${ENG_BIG_WORKERS:-50000}
ENG_BIG_SECONDS=${ENG_BIG_SECONDS:-8}
# pellidor/rig CPU per exchange at the rig's connection count (squid-rig.sh's).
declare -A RIG_TARGET=([1024]=0.15 [102400]=0.12)
MEM_TARGET_KIB=32
part() { [[ " $ENG_PARTS " == *" $1 "* ]]; }

bench_limits
E=$BENCH_TMP/engines
mkdir -p "$E"
TABLE=$E/table.tsv
: >"$TABLE"
FILE1K=$(bench_file 1024)
FILE100K=$(bench_file 102400)

# --- the table ------------------------------------------------------------------

# One cell: section number, figure, column (an engine or "reference"), value.
put() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$TABLE"; }
# One judged row of run-all's summary table.
summary() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$BENCH_SUMMARY"; }
# "1234567" as "1,234,567" (whole numbers; anything else unchanged).
thousands() { sed -E ':a; s/^([0-9]+)([0-9]{3})/\1,\2/; ta' <<<"$1"; }
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
# Context switches per item: the voluntary and involuntary ones of the
# "vcsw=N ivcsw=N" in text $1 over $2 items, 0 without items.
wakes_per() { calc "$2 > 0 ? ($(kv "$1" vcsw) + $(kv "$1" ivcsw)) / $2 : 0"; }

# --- the engines ----------------------------------------------------------------

# The pellidor options of each engine this pellidor has; an engine missing
# here is n/a in every row.
declare -A EARGS=()
probe_engine() {  # engine
  local e=$1 extra_var="ENG_ARGS_$1" extra
  extra=${!extra_var:-}
  # shellcheck disable=SC2086
  if timeout -k 2 20 "$PELLIDOR" --engine "$e" $extra -i 127.0.0.1 -p "$ECHO_PORT" -t 1 -m 1 \
    "$FILE1K" >"$E/probe-$e.out" 2>&1; then
    EARGS[$e]="--engine $e $extra"
  elif [ "$e" = threads ] && timeout -k 2 20 "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t 1 -m 1 \
    "$FILE1K" >"$E/probe-default.out" 2>&1; then
    EARGS[$e]=$extra
    echo "    threads: this pellidor has no --engine option; measured as it is, its only engine"
  else
    echo "    $e: n/a ($(head -1 "$E/probe-$e.out"))"
  fi
}
has() { [ -n "${EARGS[$1]+x}" ]; }
# The pellidor command of engine $1 (word-split on purpose: options only).
pell() {  # engine args...
  local e=$1
  shift
  # shellcheck disable=SC2086
  echo "$PELLIDOR" ${EARGS[$e]} -i 127.0.0.1 -p "$ECHO_PORT" "$@"
}
# Puts "n/a" into every engine column the pellidor has not got.
na_cells() {  # section figure
  local e
  for e in $ENGINES; do has "$e" || put "$1" "$2" "$e" "n/a"; done
}

echo "== engines: $ENG_ENGINES side by side ($NPROC cores, open-file limit $BENCH_NOFILE)"
start_echo
for e in $ENG_ENGINES; do probe_engine "$e"; done
stop_pid "$ECHO_PID"
ENGINES=$ENG_ENGINES
for e in $ENGINES; do
  has "$e" || summary "[$e] engine" "runs" "n/a: --engine $e refused by this pellidor" "SKIP"
done

# --- 1. default pace, against the rig ---------------------------------------------

# One run of engine $1 with $2 workers on file $3 at the default pace,
# watched by bench-watch on a pellidor-echo of its own. Sets P_US (CPU per
# exchange in the window), P_RATE, P_WAKE (context switches per exchange,
# whole run), P_OK (PASS or FAIL).
paced_run() {  # engine workers file tag
  local out
  start_echo
  # shellcheck disable=SC2046
  out=$("$BIN/bench-watch" --seconds "$ENG_SECONDS" --warmup "$ENG_WARMUP" --peer "$ECHO_PID" \
    --port "$ECHO_PORT" -- $(pell "$1" -t "$2" -m 0 "$3") 2>"$E/paced-$4.err")
  stop_pid "$ECHO_PID"
  echo "$out" >"$E/paced-$4.watch"
  local served cpu final
  served=$(kv "$out" served_window)
  cpu=$(kv "$out" cpu_window_s)
  final=$(kv "$out" served_final)
  P_US=$(printf '%.1f' "$(per_us "$cpu" "$served")")
  P_RATE=$(printf '%.0f' "$(kv "$out" rate)")
  P_WAKE=$(wakes_per "$out" "$final")
  P_OK=$(judge "$(kv "$out" exit_status) == 0 && $served > 0")
  echo "    $4: ${P_US} us CPU/exchange, ${P_RATE}/s, ${P_WAKE} wake-ups/exchange, at most $(kv "$out" established_max) connected, exit $(kv "$out" exit_status)"
}

# One case of the default-pace part for every engine, the key case ENG_KEY_REPEAT times,
# alternating; its cells and summary rows. (The lists of figures are split
# on purpose.)
# shellcheck disable=SC2086
paced_case() {  # size file workers rig_us
  local S=$1 F=$2 W=$3 rig_us=$4 label runs=1 e i fig key=""
  label="$(size_label "$S" | sed 's/1024 bytes/1 KiB/; s/102400 bytes/100 KiB/')"
  [ "$W" = 1000 ] && [ "$S" = 1024 ] && runs=$ENG_KEY_REPEAT && key=" (key case)"
  fig="W=$(thousands "$W"), $label: CPU/exchange$key"
  declare -A US=() RATES=() WAKES=() OK=()
  for i in $(seq "$runs"); do
    for e in $ENGINES; do
      has "$e" || continue
      paced_run "$e" "$W" "$F" "$e-$S-$W-$i"
      US[$e]="${US[$e]:-} $P_US"; RATES[$e]="${RATES[$e]:-} $P_RATE"
      WAKES[$e]="${WAKES[$e]:-} $P_WAKE"; OK[$e]="${OK[$e]:-} $P_OK"
    done
  done
  for e in $ENGINES; do
    has "$e" || continue
    local us rate wake ratio note=""
    us=$(median ${US[$e]}); rate=$(median ${RATES[$e]}); wake=$(median ${WAKES[$e]})
    [ "$runs" -gt 1 ] && note=" (range $(range ${US[$e]}), $runs runs)"
    [[ "${OK[$e]}" == *FAIL* ]] && note="$note FAILED RUN"
    ratio=$(printf '%.3f' "$(calc "$rig_us > 0 ? $us / $rig_us : 0")")
    put 1 "$fig" "$e" "$(printf '%.1f us at %s/s' "$us" "$(thousands "$rate")")$note"
    put 1 "$fig / rig's" "$e" "$(printf '%.3f' "$ratio")"
    put 6 "W=$(thousands "$W"), $label, default pace" "$e" "$(printf '%.2f' "$wake")"
    if [ "$W" = "$ENG_RIG_CONNS" ] && [ -n "${RIG_TARGET[$S]:-}" ]; then
      summary "[$e] pellidor/rig CPU/exchange W=$W, $label" "<= ${RIG_TARGET[$S]}" \
        "$(printf '%.3f (%.1f vs %.1f us)%s' "$ratio" "$us" "$rig_us" "$note")" \
        "$(if [[ "${OK[$e]}" == *FAIL* ]]; then echo FAIL; elif awk "BEGIN { exit !($rig_us > 0) }"; then
          judge "$ratio > 0 && $ratio <= ${RIG_TARGET[$S]}"; else echo "SKIP (no rig)"; fi)"
    fi
  done
  na_cells 1 "$fig"; na_cells 1 "$fig / rig's"; na_cells 6 "W=$(thousands "$W"), $label, default pace"
  [ "$W" = 1000 ] && [ "$S" = 1024 ] && for e in $ENGINES; do
    has "$e" && summary "[$e] CPU/exchange, key case W=1000, 1 KiB" "(shown)" \
      "$(printf '%.1f' "$(median ${US[$e]})") us (range $(range ${US[$e]}), $runs runs)" "-"
  done
  return 0
}

if part paced; then
  echo "== 1. default pace against the squid rig, ${ENG_SECONDS}s each"
  have_rig=1
  for p in squid nginx wrk; do command -v "$p" >/dev/null || have_rig=0; done
  if [ "$have_rig" = 1 ]; then
    rig_start "$E/rig" "$ENG_RIG_DELAY_MS" || have_rig=0
  fi
  for S in $ENG_SIZES; do
    F=$(bench_file "$S")
    label="$(size_label "$S" | sed 's/1024 bytes/1 KiB/; s/102400 bytes/100 KiB/')"
    rig_us=0
    if [ "$have_rig" = 1 ] && rig_measure "$S" "$F" "$ENG_RIG_CONNS" "$ENG_SECONDS"; then
      rig_us=$RIG_US
      echo "    rig $label: ${RIG_RATE}/s, $RIG_US us CPU/exchange (squid $RIG_SQUID_US, nginx $RIG_NGINX_US, wrk $RIG_WRK_US) $RIG_ERRORS"
      put 1 "rig, $label: CPU/exchange (squid + nginx + wrk)" reference \
        "$(printf '%.1f us at %s/s (squid alone %.1f us)' "$RIG_US" \
          "$(thousands "$(printf '%.0f' "$RIG_RATE")")" "$RIG_SQUID_US")"
    else
      put 1 "rig, $label: CPU/exchange (squid + nginx + wrk)" reference \
        "not measured (squid/nginx/wrk missing or the chain answered ${RIG_GOT:-nothing})"
    fi
    for W in $ENG_PACED_WORKERS; do paced_case "$S" "$F" "$W" "$rig_us"; done
  done
  [ "$have_rig" = 1 ] && stop_pid "$NGINX_PID"
fi

# --- 2. closed loop against the raw client ------------------------------------------

# Runs a command in the background and counts, $1 seconds in, the
# connections established to the echo server's port (CONNS); then waits for
# the command. Redirections of the call go to the command.
with_conns() {  # seconds command...
  local at=$1 pid
  shift
  "$@" &
  pid=$!
  BENCH_PIDS+=("$pid")
  sleep "$at"
  CONNS=$(ss -Htan state established "( dport = :$ECHO_PORT )" 2>/dev/null | wc -l)
  wait "$pid" || true
}

# One closed-loop run of engine $1 at $2 workers. Sets C_RATE, C_US, C_WAKE
# and CONNS (connections held halfway).
closed_run() {  # engine conns
  local json=$E/closed-$1-$2.json out=$E/closed-$1-$2.out err=$E/closed-$1-$2.err
  # shellcheck disable=SC2046
  with_conns $((ENG_CLOSED_SECONDS / 2 + 1)) cpu_of timeout -k 5 -s INT $((ENG_CLOSED_SECONDS + 30)) $(pell "$1" -t "$2" --pause 0 \
    --drop-share 0 -D $((ENG_CLOSED_SECONDS + 1)) --overwrite --json "$json" "$FILE1K") \
    >"$out" 2>"$err"
  local last served
  last=$(tail -1 "$err")
  served=$(sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$out" | tail -1)
  served=${served:-0}
  C_RATE=$(json_closed_rate "$json" 2>/dev/null || echo 0)
  C_US=$(per_us "$(kv "$last" cpu)" "$served")
  C_WAKE=$(wakes_per "$last" "$served")
}
# The raw client at $1 connections. Sets C_RATE, C_US, C_WAKE (CONNS: $1).
raw_run() {  # conns
  local out last
  out=$(cpu_of "$BIN/bench-exchange" --mode raw --port "$ECHO_PORT" --conns "$1" \
    --seconds "$ENG_CLOSED_SECONDS" --file "$FILE1K" 2>"$E/raw-$1.err") || true
  last=$(tail -1 "$E/raw-$1.err")
  local n
  n=$(kv "$out" exchanges)
  C_RATE=$(kv "$out" rate); C_RATE=${C_RATE:-0}
  C_US=$(kv "$out" cpu_us); C_US=${C_US:-0}
  C_WAKE=$(calc "${n:-0} > 0 ? ($(kv "$last" vcsw) + $(kv "$last" ivcsw)) / $n : 0")
  CONNS=$1
}
# Keeps in BEST_$2 the run (rate us wake conns) with the higher rate.
keep_best() {  # side key
  local var="BEST_$2"
  awk -v a="${!var:-0 0 0}" -v r="$C_RATE" 'BEGIN { split(a, x, " "); exit !(r + 0 > x[1] + 0) }' &&
    printf -v "$var" '%s %s %s %s' "$C_RATE" "$C_US" "$C_WAKE" "$CONNS"
  return 0
}
field() { awk -v s="$1" -v i="$2" 'BEGIN { split(s, f, " "); print f[i] + 0 }'; }

if part closed; then
  echo "== 2. closed loop against the raw client, 1 KiB, ${ENG_CLOSED_SECONDS}s each"
  start_echo
  for C in $ENG_CONNS; do
    BEST_raw=
    for e in $ENGINES; do printf -v "BEST_$e" '%s' ""; done
    for _ in $(seq "$ENG_CLOSED_REPEAT"); do
      raw_run "$C"; keep_best raw raw
      for e in $ENGINES; do
        has "$e" || continue
        closed_run "$e" "$C"; keep_best "$e" "$e"
        echo "    C=$C $e: $C_RATE/s, $C_US us CPU/exchange, $C_WAKE wake-ups/exchange, $CONNS connected"
      done
    done
    rr=$(field "$BEST_raw" 1); ru=$(field "$BEST_raw" 2)
    echo "    C=$C raw: $BEST_raw (rate us wake-ups)"
    put 2 "C=$C: exchanges/s" reference "raw $(thousands "$(printf '%.0f' "$rr")")/s"
    put 2 "C=$C: CPU/exchange" reference "raw $(printf '%.1f' "$ru") us"
    put 6 "closed loop C=$C" reference "raw $(printf '%.2f' "$(field "$BEST_raw" 3)")"
    for e in $ENGINES; do
      has "$e" || continue
      v="BEST_$e"
      r=$(field "${!v}" 1); u=$(field "${!v}" 2); n=$(field "${!v}" 4)
      few=$([ "$n" -ge "$C" ] || echo "; only $n of $C connected")
      put 2 "C=$C: exchanges/s" "$e" "$(thousands "$(printf '%.0f' "$r")")/s ($(printf '%.2f' "$(calc "$rr > 0 ? $r / $rr : 0")") of raw)$few"
      put 2 "C=$C: CPU/exchange" "$e" "$(printf '%.1f' "$u") us ($(printf '%.2f' "$(calc "$ru > 0 ? $u / $ru : 0")")x raw)"
      put 6 "closed loop C=$C" "$e" "$(printf '%.2f' "$(field "${!v}" 3)")"
    done
    na_cells 2 "C=$C: exchanges/s"; na_cells 2 "C=$C: CPU/exchange"; na_cells 6 "closed loop C=$C"
  done
  stop_pid "$ECHO_PID"
fi

# --- 3. open loop ---------------------------------------------------------------------

open_run() {  # engine rate
  local e=$1 R=$2 json=$E/open-$1-$2.json
  # shellcheck disable=SC2046
  with_conns $((ENG_RATE_SECONDS / 2 + 1)) cpu_of timeout -k 5 -s INT $((ENG_RATE_SECONDS + 30)) \
    $(pell "$e" -t "$ENG_RATE_WORKERS" -R "$R" -D "$ENG_RATE_SECONDS" --overwrite --json "$json" \
    "$FILE1K") >"$E/open-$e-$R.out" 2>"$E/open-$e-$R.err"
  local served missed lag50 lag99 lag999 c99 last
  last=$(tail -1 "$E/open-$e-$R.err")
  if ! read -r served missed lag50 lag99 lag999 c99 _ < <(json_open_loop "$json" 2>/dev/null); then
    for f in "achieved rate" "missed starts" "start lag p99" "CPU/exchange" "connections held"; do
      put 3 "-R $R: $f" "$e" "failed (see $E/open-$e-$R.err)"
    done
    summary "[$e] -R $R for $ENG_RATE_SECONDS s: achieved rate" "within 1%" "the run failed" FAIL
    return 0
  fi
  local achieved off
  achieved=$(awk -v s="$served" -v t="$ENG_RATE_SECONDS" 'BEGIN { printf "%.1f", s / t }')
  off=$(awk -v a="$achieved" -v r="$R" 'BEGIN { printf "%+.4f", (a - r) / r }')
  echo "    -R $R $e: $achieved/s ($off), missed $missed, lag p50 $lag50 p99 $lag99 p99.9 $lag999 us, exchange p99 $c99 us, $CONNS connected"
  put 3 "-R $R: achieved rate" "$e" "$achieved/s ($off)"
  put 3 "-R $R: missed starts" "$e" "$(thousands "$missed")"
  put 3 "-R $R: start lag p99" "$e" "$lag99 us (p50 $lag50, p99.9 $lag999)"
  put 3 "-R $R: CPU/exchange" "$e" \
    "$(printf '%.1f us' "$(per_us "$(kv "$last" cpu)" "$served")")"
  put 3 "-R $R: connections held" "$e" "$CONNS of $ENG_RATE_WORKERS workers"
  put 6 "open loop -R $R" "$e" \
    "$(printf '%.2f' "$(wakes_per "$last" "$served")")"
  summary "[$e] -R $R for $ENG_RATE_SECONDS s: achieved rate" "within 1%" \
    "$achieved/s ($off), missed $missed, lag p99 $lag99 us" "$(judge "$off <= 0.01 && $off >= -0.01")"
}

if part open; then
  echo "== 3. open loop, -t $ENG_RATE_WORKERS, ${ENG_RATE_SECONDS}s each"
  start_echo
  for R in $ENG_RATES; do
    for e in $ENGINES; do has "$e" && open_run "$e" "$R"; done
    for f in "achieved rate" "missed starts" "start lag p99" "CPU/exchange" "connections held"; do na_cells 3 "-R $R: $f"; done
    na_cells 6 "open loop -R $R"
  done
  stop_pid "$ECHO_PID"
fi

# --- 4. start-up ----------------------------------------------------------------------

if part startup; then
  echo "== 4. start-up (exec to the last \"Create thread\" line), best of $ENG_START_REPEAT"
  for W in $ENG_START_WORKERS; do
    declare -A STARTS=()
    for _ in $(seq "$ENG_START_REPEAT"); do
      for e in $ENGINES; do
        has "$e" || continue
        start_echo
        # shellcheck disable=SC2046
        out=$("$BIN/bench-watch" --seconds $((3 + W / 10000)) --warmup 0 --port "$ECHO_PORT" -- \
          $(pell "$e" -t "$W" -m 0 "$FILE1K") 2>"$E/start-$e-$W.err")
        stop_pid "$ECHO_PID"
        s=$(kv "$out" start_s)
        [ "$(kv "$out" created)" = "$W" ] || s=-1
        echo "    W=$W $e: start $s s (created $(kv "$out" created))"
        STARTS[$e]="${STARTS[$e]:-} $s"
      done
    done
    for e in $ENGINES; do
      has "$e" || continue
      # shellcheck disable=SC2086
      best=$(printf '%s\n' ${STARTS[$e]} | awk '$1 >= 0' | sort -g | head -1)
      # shellcheck disable=SC2086
      runs=$(echo ${STARTS[$e]} | tr ' ' ',' | sed 's/,/, /g')
      if [ -z "$best" ]; then
        put 4 "start-up of $(thousands "$W") workers" "$e" "not all started (runs: $runs)"
        best=-1
      else
        put 4 "start-up of $(thousands "$W") workers" "$e" "$best s (runs: $runs)"
      fi
      [ "$W" -le 10000 ] && summary "[$e] start-up of $W workers" "< 1 s" "$best s (runs: $runs)" \
        "$(judge "$best >= 0 && $best < 1")"
    done
    na_cells 4 "start-up of $(thousands "$W") workers"
    unset STARTS
  done
fi

# --- 5. peak memory per worker ------------------------------------------------------

if part memory; then
  W=$ENG_MEM_WORKERS
  echo "== 5. peak RSS per worker: $W workers, 100 KiB bodies, closed loop, ${ENG_MEM_SECONDS}s"
  fig="W=$(thousands "$W"), 100 KiB, saturated: VmHWM / W"
  for e in $ENGINES; do
    has "$e" || continue
    start_echo
    # shellcheck disable=SC2046
    out=$("$BIN/bench-watch" --seconds "$ENG_MEM_SECONDS" --warmup 0 --port "$ECHO_PORT" -- \
      $(pell "$e" -t "$W" --pause 0 --drop-share 0 -m 0 "$FILE100K") 2>"$E/memory-$e.err")
    stop_pid "$ECHO_PID"
    echo "$out" >"$E/memory-$e.watch"
    hwm=$(kv "$out" hwm_kib)
    per=$(calc "$hwm / $W")
    ok=$(judge "$(kv "$out" exit_status) == 0 && $(kv "$out" served_final) > 0")
    created=$(kv "$out" created)
    held=$(kv "$out" established_max)
    # Saturated: every worker started and holding its connection at once.
    [ "$created" = "$W" ] && [ "$held" -ge $((W * 95 / 100)) ] || ok=FAIL
    echo "    $e: $per KiB per worker ($hwm KiB), $(kv "$out" rate)/s, $created started in $(kv "$out" start_s) s, at most $held connected, exit $(kv "$out" exit_status)"
    note=$([ "$created" = "$W" ] || echo ", only $created of $W started in ${ENG_MEM_SECONDS}s")
    note="$note$([ "$held" -ge $((W * 95 / 100)) ] || echo ", not saturated: at most $held of $W connected")"
    rate=$(printf '%.0f' "$(kv "$out" rate)")
    rate=$([ "$rate" = 0 ] && echo "no window after the start" || echo "$(thousands "$rate")/s")
    per=$(printf '%.1f' "$per")
    put 5 "$fig" "$e" "$(printf '%s KiB (%s MiB in all, %s)%s' "$per" "$((hwm / 1024))" "$rate" "$note")"
    summary "[$e] peak RSS/worker W=$W, 100 KiB, saturated" "<= $MEM_TARGET_KIB KiB" \
      "$per KiB ($hwm KiB)$note" "$([ "$ok" = PASS ] && judge "$per <= $MEM_TARGET_KIB" || echo FAIL)"
  done
  put 5 "$fig" reference "target <= $MEM_TARGET_KIB KiB"
  na_cells 5 "$fig"
fi

# --- 7. 50,000 workers ------------------------------------------------------------------

# What the run of engine $1 with $2 workers came to, as one cell starting
# with "runs:", "refused" (at start, with the numbers) or "failed:".
big_outcome() {  # engine workers out err
  local out=$3 err=$4 created status refused
  created=$(kv "$out" created); status=$(kv "$out" exit_status)
  refused=$(grep -m1 'Cannot run' "$err" || true)
  if [ "$created" = "$2" ] && [ "$status" = 0 ] && [ "$(kv "$out" served_final)" -gt 0 ]; then
    printf 'runs: start-up %s s, %.0f/s, %.1f KiB per worker' "$(kv "$out" start_s)" \
      "$(kv "$out" rate)" "$(calc "$(kv "$out" hwm_kib) / $2")"
  elif [ "$created" = 0 ] && [ -n "$refused" ]; then
    echo "refused at start (exit $status): $(sed -E 's/^Cannot run [0-9]+ (workers|threads): //; s/ \([^)]*\)//g; s/: raise.*//' <<<"$refused")"
  else
    echo "failed: $created of $2 started, exit $status, $(kv "$out" served_final) served; $(head -1 "$err" | cut -c1-120)"
  fi
}

if part big; then
  W=$ENG_BIG_WORKERS
  echo "== 7. $W workers at the default pace, ${ENG_BIG_SECONDS}s"
  fig="W=$(thousands "$W"), default pace"
  for e in $ENGINES; do
    has "$e" || continue
    start_echo --max-connections $((W + 1000))
    # shellcheck disable=SC2046
    out=$("$BIN/bench-watch" --seconds "$ENG_BIG_SECONDS" --warmup "$ENG_WARMUP" --port "$ECHO_PORT" -- \
      $(pell "$e" -t "$W" -m 0 "$FILE1K") 2>"$E/big-$e.err")
    stop_pid "$ECHO_PID"
    echo "$out" >"$E/big-$e.watch"
    cell=$(big_outcome "$e" "$W" "$out" "$E/big-$e.err")
    BIG_OK=$([[ "$cell" == runs:* || "$cell" == refused* ]] && echo PASS || echo FAIL)
    echo "    $e: $cell"
    put 7 "$fig" "$e" "$cell"
    summary "[$e] $W workers" "runs, or refused with the numbers" "$cell" "$BIG_OK"
  done
  put 7 "$fig" reference "open files: hard limit $(ulimit -Hn), ports $(sysctl -n net.ipv4.ip_local_port_range | tr '\t' ' '), threads-max $(sysctl -n kernel.threads-max)"
  na_cells 7 "$fig"
fi

# --- the table ----------------------------------------------------------------------------

# Rows in the order first put, grouped by section; a column per engine and
# the reference. Plain text on standard output, Markdown in engines.md.
print_table() {  # format
  awk -F'\t' -v fmt="$1" -v engines="$ENGINES" '
    BEGIN {
      title[1] = "1. default pace: CPU per exchange, and / the rig'"'"'s"
      title[2] = "2. closed loop (--pause 0 --drop-share 0) against the raw client"
      title[3] = "3. open loop"
      title[4] = "4. start-up (exec to the last Create thread line)"
      title[5] = "5. peak memory per worker"
      title[6] = "6. wake-ups (voluntary + involuntary context switches) per exchange"
      title[7] = "7. a run of 50,000 workers"
      nc = split(engines " reference", col, " ")
    }
    {
      key = $1 SUBSEP $2
      if (!(key in seen)) { seen[key] = 1; n[$1]++; fig[$1, n[$1]] = $2 }
      cell[$1, $2, $3] = $4
    }
    END {
      w0 = 6
      for (k in seen) { split(k, p, SUBSEP); if (length(p[2]) > w0) w0 = length(p[2]) }
      for (c = 1; c <= nc; c++) {
        w[c] = length(col[c])
        for (k in cell) { split(k, p, SUBSEP); if (p[3] == col[c] && length(cell[k]) > w[c]) w[c] = length(cell[k]) }
      }
      if (fmt == "md") {
        printf "| figure |"; for (c = 1; c <= nc; c++) printf " %s |", col[c]; print ""
        printf "|---|"; for (c = 1; c <= nc; c++) printf "---|"; print ""
      } else {
        printf "%-" w0 "s", "figure"; for (c = 1; c <= nc; c++) printf "  %-" w[c] "s", col[c]; print ""
      }
      for (s = 1; s <= 7; s++) {
        if (!n[s]) continue
        if (fmt == "md") printf "| **%s** |%s\n", title[s], substr("||||||||", 1, nc)
        else print "-- " title[s]
        for (i = 1; i <= n[s]; i++) {
          f = fig[s, i]
          if (fmt == "md") {
            printf "| %s |", f
            for (c = 1; c <= nc; c++) printf " %s |", ((s, f, col[c]) in cell ? cell[s, f, col[c]] : "")
            print ""
          } else {
            printf "%-" w0 "s", f
            for (c = 1; c <= nc; c++) printf "  %-" w[c] "s", ((s, f, col[c]) in cell ? cell[s, f, col[c]] : "")
            print ""
          }
        }
      }
    }' "$TABLE"
}

echo
echo "Engines side by side ($NPROC cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'))"
print_table text
print_table md >"$BENCH_TMP/engines.md"
echo "(Markdown: $BENCH_TMP/engines.md)"
