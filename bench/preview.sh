#!/usr/bin/env bash
# The cost of the preview mode: closed-loop RESPMOD rate and pellidor's CPU
# (user + system) per exchange against pellidor-echo --preview 1024, with the
# default preview (512 bytes at most: a 1 KiB body waits for 100 Continue)
# beside --preview auto (1024: the whole body in the preview, ieof, no
# 100 Continue), for a 1 KiB and a 513-byte body, and a 512-byte body (whole
# in the default preview too: the reference --preview auto should come near
# for the larger bodies). Alternates the two
# settings PREVIEW_REPEAT times and keeps the best rate of each.
#
# Usage: bench/preview.sh [BUILD_DIR]   (default: $BENCH_BUILD under
#        run-all.sh, else build; a Release build for figures worth
#        comparing). Environment: PREVIEW_SECONDS (default 5),
#        PREVIEW_THREADS (default 16), PREVIEW_REPEAT (default 3). Under
#        run-all.sh (BENCH_SUMMARY set) each figure is also a summary row.
set -euo pipefail
build=${1:-${BENCH_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build}}
pellidor=$build/src/pellidor/pellidor
echo_bin=$build/tools/pellidor-echo/pellidor-echo
# A summary row (figure, target, measured, verdict) when run-all collects them.
summary_row() {
  [ -n "${BENCH_SUMMARY:-}" ] && printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$BENCH_SUMMARY"
  return 0
}
seconds=${PREVIEW_SECONDS:-5}
threads=${PREVIEW_THREADS:-16}
repeat=${PREVIEW_REPEAT:-3}
tmp=$(mktemp -d /tmp/pellidor-preview.XXXXXX)
trap 'kill "$echo_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

"$echo_bin" --port 0 --preview 1024 --threads 4 >"$tmp/echo.out" 2>&1 &
echo_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$tmp/echo.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "${port:-}" ] || { echo "preview: pellidor-echo did not start" >&2; exit 1; }

head -c 1024 /dev/urandom >"$tmp/1k.bin"
head -c 513 /dev/urandom >"$tmp/513.bin"
head -c 512 /dev/urandom >"$tmp/512.bin"

# One run: prints "served/s cpu_us_per_exchange".
one_run() {
  local file=$1
  shift
  local start end served cpu
  local st
  read -r -a st </proc/$BASHPID/stat  # no fork: this shell's own children's CPU
  start=$((st[15] + st[16]))
  "$pellidor" -i 127.0.0.1 -p "$port" -t "$threads" -D "$seconds" --pause 0 --drop-share 0 \
    "$@" "$file" >"$tmp/run.out" 2>/dev/null
  served=$(sed -n 's/.*Requests served :\([0-9]*\).*/\1/p' "$tmp/run.out" | tail -1)
  # The waited-for children's CPU of this shell, in clock ticks, before and after.
  read -r -a st </proc/$BASHPID/stat
  end=$((st[15] + st[16]))
  cpu=$(( (end - start) * 1000000 / $(getconf CLK_TCK) ))
  awk -v s="$served" -v d="$seconds" -v c="$cpu" \
    'BEGIN { printf "%.0f %.2f\n", s / d, (s > 0 ? c / s : 0) }'
}

printf '%-10s %-16s %12s %14s\n' body preview "exchanges/s" "cpu us/exch"
for file in 1k.bin 513.bin 512.bin; do
  declare -A best_rate=() best_cpu=()
  for _ in $(seq "$repeat"); do
    for mode in default auto; do
      args=()
      [ "$mode" = auto ] && args=(--preview auto)
      read -r rate cpu < <(one_run "$tmp/$file" "${args[@]}")
      if [ "${best_rate[$mode]:-0}" -lt "$rate" ]; then
        best_rate[$mode]=$rate
        best_cpu[$mode]=$cpu
      fi
    done
  done
  for mode in default auto; do
    printf '%-10s %-16s %12s %14s\n' "$file" "$mode" "${best_rate[$mode]}" "${best_cpu[$mode]}"
    summary_row "closed loop $file, preview $mode" "(shown)" \
      "${best_rate[$mode]}/s, ${best_cpu[$mode]} us CPU/exchange" "-"
  done
  unset best_rate best_cpu
done
