#!/usr/bin/env bash
# ICAP over TLS: what TLS costs against the clear on the same pellidor-echo.
#
#   1. Exchange rate of the client layer (bench-exchange --mode layer), 1 KB
#      RESPMOD, C = 16 and 256 connections, each connection made again after
#      10 exchanges (so resumed handshakes count), over TLS against in the
#      clear; and with connections kept, shown beside it.
#   2. Full handshakes per second per core: every exchange on a new
#      connection without resumption (--no-resume --reconnect-every 1); the
#      handshakes over the CPU seconds pellidor-echo spent, and over the
#      client's.
#   3. Where the CPU goes, at C = 16: microseconds of CPU per exchange of
#      the client (bench-exchange's cpu_s) and of pellidor-echo (/proc), with
#      connections kept and with a new connection for every exchange (in the
#      clear, and over TLS resumed); from them the CPU of one reconnect on
#      each side, and the TLS/clear rate that CPU alone allows with a
#      reconnect every 10 exchanges (the rate of a machine whose cores are
#      all busy: the run above on a loaded machine comes near it).
#   4. Peak memory per TLS worker: pellidor -t 1000 -m 0 --tls for
#      TLS_SECONDS, VmHWM over 1,000, beside the same run in the clear.
#
#   TLS_SECONDS  length of each measurement (default 3)
#   TLS_REPEAT   measurements of each side, alternating, the best kept (default 3)
#   TLS_WORKERS  workers of the memory run (default 1000)
source "$(dirname "$0")/lib.sh"

TLS_SECONDS=${TLS_SECONDS:-3}
TLS_REPEAT=${TLS_REPEAT:-3}
TLS_WORKERS=${TLS_WORKERS:-1000}

bench_limits
echo "== TLS against the clear, 1 KB RESPMOD, ${TLS_SECONDS}s each"
command -v openssl >/dev/null || { echo "bench: openssl (the command) is needed" >&2; exit 2; }
CERT=$BENCH_TMP/tls-cert.pem
KEY=$BENCH_TMP/tls-key.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$KEY" -out "$CERT" >/dev/null 2>&1
FILE=$(bench_file 1024)

start_echo
PLAIN_PORT=$ECHO_PORT
PLAIN_ECHO_PID=$ECHO_PID
start_echo --tls-cert "$CERT" --tls-key "$KEY"
TLS_PORT=$ECHO_PORT
TLS_ECHO_PID=$ECHO_PID

# CPU seconds of a process so far (user + system), from /proc.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}

# Best rate of `repeat` runs: prints the bench-exchange line of the best.
best() {  # port conns extra...
  local port=$1 conns=$2 best_line="" best_rate=0 out r
  shift 2
  for _ in $(seq "$TLS_REPEAT"); do
    out=$("$BIN/bench-exchange" --mode layer --port "$port" --conns "$conns" \
      --seconds "$TLS_SECONDS" --file "$FILE" "$@" || true)
    r=$(kv "$out" rate)
    if [ -n "$r" ] && [ "$r" -gt "$best_rate" ]; then best_rate=$r; best_line=$out; fi
  done
  echo "$best_line"
}

for C in 16 256; do
  for every in 10 0; do
    clear=$(best "$PLAIN_PORT" "$C" --reconnect-every "$every")
    tls=$(best "$TLS_PORT" "$C" --reconnect-every "$every" --tls-ca "$CERT")
    cr=$(kv "$clear" rate)
    tr=$(kv "$tls" rate)
    echo "  C=$C reconnect every ${every:-never}: clear $cr/s, TLS $tr/s" \
      "(full $(kv "$tls" tls_full), resumed $(kv "$tls" tls_resumed))"
    if [ "$every" = 10 ]; then
      row "TLS/clear rate C=$C, resumed reconnects" ">= 0.70" "$(calc "$tr / $cr") ($tr vs $cr /s)" \
        "$(judge "$tr >= 0.7 * $cr")"
    else
      row "TLS/clear rate C=$C, connections kept" "shown" "$(calc "$tr / $cr") ($tr vs $cr /s)" "-"
    fi
  done
done

before=$(cpu_of "$TLS_ECHO_PID")
out=$("$BIN/bench-exchange" --mode layer --port "$TLS_PORT" --conns 8 --seconds "$TLS_SECONDS" \
  --file "$FILE" --tls-ca "$CERT" --no-resume --reconnect-every 1 || true)
after=$(cpu_of "$TLS_ECHO_PID")
full=$(kv "$out" tls_full)
server_cpu=$(calc "$after - $before")
echo "  full handshakes: $full in ${TLS_SECONDS}s; server CPU ${server_cpu}s, client CPU $(kv "$out" cpu_s)s"
row "full handshakes/s/core, server" "shown" "$(calc "$full / $server_cpu")" "-"
row "full handshakes/s/core, client" "shown" "$(calc "$full / $(kv "$out" cpu_s)")" "-"

# CPU microseconds per exchange at C=16: prints "client server".
cpu_us() {  # port echo_pid extra...
  local port=$1 pid=$2 before after out n
  shift 2
  before=$(cpu_of "$pid")
  out=$("$BIN/bench-exchange" --mode layer --port "$port" --conns 16 --seconds "$TLS_SECONDS" \
    --file "$FILE" "$@" || true)
  after=$(cpu_of "$pid")
  n=$(kv "$out" exchanges)
  echo "$(calc "$(kv "$out" cpu_s) * 1e6 / $n") $(calc "($after - $before) * 1e6 / $n")"
}
read -r ck_c ck_s <<<"$(cpu_us "$PLAIN_PORT" "$PLAIN_ECHO_PID")"
read -r c1_c c1_s <<<"$(cpu_us "$PLAIN_PORT" "$PLAIN_ECHO_PID" --reconnect-every 1)"
read -r tk_c tk_s <<<"$(cpu_us "$TLS_PORT" "$TLS_ECHO_PID" --tls-ca "$CERT")"
read -r t1_c t1_s <<<"$(cpu_us "$TLS_PORT" "$TLS_ECHO_PID" --tls-ca "$CERT" --reconnect-every 1)"
echo "  CPU us per exchange (client/server): clear kept $ck_c/$ck_s, every exchange on a new" \
  "connection $c1_c/$c1_s; TLS kept $tk_c/$tk_s, every exchange resumed $t1_c/$t1_s"
row "CPU us per exchange kept, clear / TLS" "shown" \
  "$(calc "$ck_c + $ck_s") / $(calc "$tk_c + $tk_s") (client $ck_c / $tk_c)" "-"
row "CPU us per reconnect, clear / TLS resumed" "shown" \
  "$(calc "$c1_c + $c1_s - $ck_c - $ck_s") / $(calc "$t1_c + $t1_s - $tk_c - $tk_s") (client $(calc "$c1_c - $ck_c") / $(calc "$t1_c - $tk_c"))" "-"
row "TLS/clear rate by CPU, reconnect every 10" "shown" \
  "$(calc "(0.9 * ($ck_c + $ck_s) + 0.1 * ($c1_c + $c1_s)) / (0.9 * ($tk_c + $tk_s) + 0.1 * ($t1_c + $t1_s))")" "-"

# Peak memory of pellidor with TLS_WORKERS workers, in KiB.
peak_kib() {  # port extra...
  local port=$1 pid hwm
  shift
  "$PELLIDOR" -i localhost -p "$port" -t "$TLS_WORKERS" -m 0 -d 0 "$@" "$FILE" >/dev/null 2>&1 &
  pid=$!
  BENCH_PIDS+=("$pid")
  sleep "$((TLS_SECONDS + 5))"  # a fixed run length: the figure is the peak over it
  hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$hwm"
}
plain_hwm=$(peak_kib "$PLAIN_PORT")
tls_hwm=$(peak_kib "$TLS_PORT" --tls --tls-ca "$CERT")
echo "  W=$TLS_WORKERS: peak RSS clear ${plain_hwm} KiB, TLS ${tls_hwm} KiB"
row "peak RSS per TLS worker W=$TLS_WORKERS" "<= 128 KiB" \
  "$(calc "$tls_hwm / $TLS_WORKERS") KiB (clear $(calc "$plain_hwm / $TLS_WORKERS"))" \
  "$(judge "$tls_hwm / $TLS_WORKERS <= 128")"
