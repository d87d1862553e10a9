#!/usr/bin/env bash
# Exchange rate against the limit: C connections (1, 16, 256) of back-to-back
# RESPMOD exchanges of a 1 KB file through the client layer, beside a raw
# client replaying the same bytes, on the same pellidor-echo in the same run;
# pellidor's own exchange function on the layer beside them (shown, not
# judged: it also opens the file for every exchange); and wrk against nginx
# serving a 1 KB file with the same C, as a reference.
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
  mkdir -p "$NG/www" "$NG/tmp"
  cp "$FILE" "$NG/www/1k"
  # A port found free can be taken before nginx binds it: a few tries.
  for _try in 1 2 3 4 5; do
    NGINX_PORT=$(free_port)
    cat >"$NG/nginx.conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $NG/nginx.pid;
error_log $NG/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $NG/tmp;
  proxy_temp_path $NG/tmp;
  fastcgi_temp_path $NG/tmp;
  uwsgi_temp_path $NG/tmp;
  scgi_temp_path $NG/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $NG/www;
  }
}
EOF
    nginx -p "$NG" -c "$NG/nginx.conf" -e "$NG/error.log" 2>>"$NG/error.log" &
    NGINX_PID=$!
    up=
    for _ in $(seq 100); do
      [ -n "$(ss -Htln "sport = :$NGINX_PORT")" ] && { up=1; break; }
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    if [ -n "$up" ]; then
      BENCH_PIDS+=("$NGINX_PID")
      break
    fi
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PORT=
  done
  [ -z "$NGINX_PORT" ] && echo "  (nginx did not start: $NG/error.log)"
else
  echo "  (wrk or nginx not installed: no reference line; apt-get install wrk nginx-light)"
fi

# One measurement: prints the rate (exchanges per second), 0 on failure.
one_rate() {  # mode conns
  local out
  out=$("$BIN/bench-exchange" --mode "$1" --port "$ECHO_PORT" --conns "$2" \
    --seconds "$RATE_SECONDS" --file "$FILE" 2>>"$BENCH_TMP/exchange.err") || {
    echo "bench: bench-exchange $1 $2 failed: $out" >&2
    tail -5 "$BENCH_TMP/exchange.err" >&2
  }
  echo "    $out" >&2
  local r
  r=$(kv "$out" rate)
  echo "${r:-0}"
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b + 0 > a + 0 ? b : a) }'; }

for C in $RATE_CONNS; do
  # Raw and layer alternate so that the machine's other load hits both; the
  # best of each is kept.
  raw=0
  layer=0
  pell=0
  for _ in $(seq "$RATE_REPEAT"); do
    raw=$(max "$raw" "$(one_rate raw "$C")")
    layer=$(max "$layer" "$(one_rate layer "$C")")
    pell=$(max "$pell" "$(one_rate pellidor "$C")")
  done
  ratio=$(calc "$raw > 0 ? $layer / $raw : 0")
  ref="-"
  if [ -n "$NGINX_PORT" ]; then
    t=$((C < NPROC / 2 ? C : NPROC / 2))
    [ "$t" -lt 1 ] && t=1
    w=$(wrk -t "$t" -c "$C" -d "${RATE_SECONDS}s" "http://127.0.0.1:$NGINX_PORT/1k" 2>&1 || true)
    ref=$(awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$w")
    echo "    wrk -t $t -c $C nginx: ${ref:-?} req/s" >&2
  fi
  echo "$C $layer $pell $raw $ref" >>"$BENCH_TMP/exchange-rate.txt"
  row "exchange rate C=$C: layer/raw" ">= 0.80" \
    "$ratio ($(printf '%.0f' "$layer") vs $(printf '%.0f' "$raw")/s; wrk+nginx ${ref:-?}/s)" \
    "$(judge "$ratio >= 0.8")"
  pratio=$(calc "$raw > 0 ? $pell / $raw : 0")
  row "  pellidor's exchange C=$C / raw" "(shown)" "$pratio ($(printf '%.0f' "$pell")/s)" "-"
done
