#!/usr/bin/env bash
# A real run and its report: pellidor for 60 s against pellidor-echo, which
# holds every 50th answer back by 20 ms, written with --json and rendered by
# pellidor-report. The delay shows in the percentile spectrum as a step of
# the whole-exchange line at 98 % (one answer in 50) up to about 20 ms.
#
#   bash examples/report-example.sh [BUILD_DIR] [OUT_DIR] [SECONDS]
#
# Writes OUT_DIR/report-example.json and OUT_DIR/report-example.html
# (default OUT_DIR: this folder; default SECONDS: 60). Exits with
# pellidor's status, or pellidor-report's when that fails.
set -u

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out=${2:-$here}
seconds=${3:-60}
echo_bin=$build/tools/pellidor-echo/pellidor-echo
pellidor_bin=$build/src/pellidor/pellidor
report_bin=$build/tools/pellidor-report/pellidor-report
for bin in "$echo_bin" "$pellidor_bin" "$report_bin"; do
  if [ ! -x "$bin" ]; then
    echo "report-example: $bin not found; build first (make)" >&2
    exit 2
  fi
done
if ! "$echo_bin" --help 2>&1 | grep -q -- '--delay-every'; then
  echo "report-example: this pellidor-echo has no --delay/--delay-every" >&2
  exit 2
fi
if ! "$pellidor_bin" 2>&1 | grep -q -- '--json'; then
  echo "report-example: this pellidor has no --json" >&2
  exit 2
fi

workdir=$(mktemp -d)
echo_pid=
pellidor_pid=
cleanup() {
  for pid in "$pellidor_pid" "$echo_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  rm -rf "$workdir"
}
trap cleanup EXIT

"$echo_bin" --listen 127.0.0.1 --port 0 --delay 20 --delay-every 50 \
  >"$workdir/echo.out" 2>"$workdir/echo.err" &
echo_pid=$!

# Wait (at most ten seconds) for "listening on HOST:PORT".
port=
for _ in $(seq 100); do
  line=$(grep -m1 'listening on' "$workdir/echo.out" 2>/dev/null || true)
  if [ -n "$line" ]; then
    port=${line##*:}
    break
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "report-example: pellidor-echo did not start:" >&2
  cat "$workdir/echo.err" >&2
  exit 2
fi

# -m 0: no request limit; the run ends with SIGINT after $seconds s, which
# pellidor answers with its final report and the final JSON line.
"$pellidor_bin" -i 127.0.0.1 -p "$port" -t 20 -m 0 --json "$out/report-example.json" \
  "$here"/files/* >"$workdir/pellidor.out" 2>&1 &
pellidor_pid=$!
sleep "$seconds"
kill -INT "$pellidor_pid"
wait "$pellidor_pid"
status=$?
pellidor_pid=
tail -n 12 "$workdir/pellidor.out"
if [ "$status" -ne 0 ]; then
  echo "report-example: pellidor ended with status $status" >&2
  exit "$status"
fi

"$report_bin" "$out/report-example.json" -o "$out/report-example.html" \
  --title "pellidor against pellidor-echo --delay 20 --delay-every 50, ${seconds} s" || exit $?
echo "report-example: wrote $out/report-example.html"
