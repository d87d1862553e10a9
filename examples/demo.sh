#!/usr/bin/env bash
# Demo: pellidor against the bundled echo server on loopback.
#
#   bash examples/demo.sh BUILD_DIR
#
# Starts pellidor-echo on a free port, sends the files in examples/files as
# RESPMOD requests until 200 are served, shows pellidor's output, stops the
# server and exits with pellidor's status.
set -u

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
echo_bin=$build/tools/pellidor-echo/pellidor-echo
pellidor_bin=$build/src/pellidor/pellidor
for bin in "$echo_bin" "$pellidor_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin not found; build first (make)" >&2
    exit 2
  fi
done

workdir=$(mktemp -d)
echo_pid=
cleanup() {
  if [ -n "$echo_pid" ] && kill -0 "$echo_pid" 2>/dev/null; then
    kill "$echo_pid" 2>/dev/null
    wait "$echo_pid" 2>/dev/null
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

"$echo_bin" --listen 127.0.0.1 --port 0 >"$workdir/echo.out" 2>"$workdir/echo.err" &
echo_pid=$!

# Wait (at most ten seconds) for "listening on HOST:PORT".
port=
for _ in $(seq 100); do
  line=$(grep -m1 'listening on' "$workdir/echo.out" 2>/dev/null || true)
  if [ -n "$line" ]; then
    port=${line##*:}
    break
  fi
  if ! kill -0 "$echo_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: pellidor-echo did not start" >&2
  cat "$workdir/echo.err" >&2
  exit 2
fi
echo "demo: pellidor-echo listening on 127.0.0.1:$port"
echo "demo: pellidor -i 127.0.0.1 -p $port -t 20 -m 200 examples/files/*"
echo

"$pellidor_bin" -i 127.0.0.1 -p "$port" -t 20 -m 200 \
  "$here/files/hello.txt" "$here/files/page.html" "$here/files/status.json"
status=$?

echo
echo "demo: pellidor exited with status $status"
exit $status
