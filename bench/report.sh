#!/usr/bin/env bash
# pellidor-report on a 24-hour run: 86,400 per-second lines and a final line
# (generated here), rendered three times; prints the input size, the page
# size and the best wall time. Targets: page < 5 MB, time < 5 s.
# Usage: bench/report.sh [BUILD_DIR]   (default: build; a Release tree gives
# the figures worth quoting)
set -euo pipefail
build=${1:-build}
report=$build/tools/pellidor-report/pellidor-report
[ -x "$report" ] || { echo "bench/report.sh: $report is not built" >&2; exit 2; }
tmp=$(mktemp -d /tmp/pellidor-report-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# A day at about 1,000 exchanges a second: a 10-minute warm-up, a slow second
# (9 s max) at noon, a minute of failures in the afternoon, the stop at the end.
awk 'BEGIN {
  n = 86400; served = 0
  for (t = 1; t <= n; t++) {
    ds = 900 + (t * 7919) % 200; served += ds
    ph = t <= 600 ? "warmup" : t > n - 10 ? "stop" : "run"
    p50 = 900 + (t * 31) % 100; p99 = 3000 + (t * 17) % 800; mx = (t == 43210) ? 9000000 : p99 + (t * 13) % 2000
    f = (t >= 60000 && t < 60060) ? 40 : 0
    fl = f ? "\"timeout.first_byte\":" f ",\"icap.500 Server Error\":" int(f / 4) : ""
    printf "{\"type\":\"second\",\"t\":%d,\"elapsed_ms\":%d,\"phase\":\"%s\",\"served\":{\"total\":%d,\"delta\":%d},", t, t * 1000, ph, served, ds
    printf "\"failed\":{\"total\":0,\"delta\":%d},\"soft_failed\":{\"total\":0,\"delta\":%d},", f, int(f / 4)
    printf "\"in_bytes\":{\"total\":0,\"delta\":%d},\"out_bytes\":{\"total\":0,\"delta\":%d},", ds * 1500, ds * 3000
    printf "\"missed\":{\"total\":0,\"delta\":0},\"rate\":{\"served\":%d.0,\"in_bytes\":%d.0,\"out_bytes\":%d.0},", ds, ds * 1500, ds * 3000
    printf "\"latency_us\":{\"exchange\":{\"count\":%d,\"min\":300,\"p50\":%d,\"p90\":%d,\"p99\":%d,\"p999\":%d,\"max\":%d},", ds, p50, p50 * 2, p99, mx, mx
    printf "\"connect\":{\"count\":2,\"min\":40,\"p50\":60,\"p90\":80,\"p99\":90,\"p999\":90,\"max\":90},"
    printf "\"first_byte\":{\"count\":%d,\"min\":200,\"p50\":%d,\"p90\":%d,\"p99\":%d,\"p999\":%d,\"max\":%d}},", ds, p50 / 2, p50, p99 / 2, p99, p99
    printf "\"failures\":{%s}}\n", fl
  }
  printf "{\"type\":\"final\",\"version\":\"1.0.0\",\"host\":\"bench\",\"start_time\":\"2026-12-30T00:00:00Z\",\"elapsed_ms\":86400000,\"end\":\"duration\","
  printf "\"totals\":{\"served\":%d},\"failures\":{\"timeout.first_byte\":2400,\"icap.500 Server Error\":600},", served
  printf "\"histograms\":{\"exchange\":{\"unit\":\"us\",\"buckets\":[[512,1023,40000000],[1024,2047,40000000],[2048,4095,5000000],[4096,8191,50000],[8388608,9437183,1]]}}}\n"
}' >"$tmp/day.json"

best=
for i in 1 2 3; do
  start=$(date +%s%N)
  "$report" "$tmp/day.json" -o "$tmp/day.html"
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
in_bytes=$(stat -c %s "$tmp/day.json")
out_bytes=$(stat -c %s "$tmp/day.html")
awk -v l="$(wc -l <"$tmp/day.json")" -v i="$in_bytes" -v o="$out_bytes" -v ms="$best" \
  'BEGIN { printf "lines %d, input %.1f MB, page %.2f MB, best of 3: %.3f s\n", l, i / 1e6, o / 1e6, ms / 1000 }'
[ -n "${KEEP_PAGE:-}" ] && cp "$tmp/day.html" "$KEEP_PAGE"
status=0
[ "$out_bytes" -lt 5000000 ] || { echo "FAIL: page of $out_bytes bytes, over 5 MB"; status=1; }
[ "$best" -lt 5000 ] || { echo "FAIL: $best ms, over 5 s"; status=1; }
exit $status
