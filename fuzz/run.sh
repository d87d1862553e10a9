#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS, all at the same time.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (read
# only) and keeps what it finds in BUILD_DIR/fuzz-corpus/<target>/. A crash,
# leak, time-out or failed check leaves its input in
# BUILD_DIR/fuzz-artifacts/ and fails the run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-60}

targets=(fuzz_icap_response fuzz_chunked fuzz_hcx fuzz_url_list fuzz_options fuzz_exchange fuzz_report)
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
pids=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t not built" >&2
    exit 1
  fi
  mkdir -p "$build/fuzz-corpus/$t" "$here/corpus/$t"
  dict=()
  [ -f "$here/dict/$t.dict" ] && dict=(-dict="$here/dict/$t.dict")
  "$bin" "$build/fuzz-corpus/$t" "$here/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    >"$build/fuzz-logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t: ok ($(grep -E '^stat::number_of_executed_units' "$build/fuzz-logs/$t.log" | awk '{print $2}') runs)"
  else
    echo "fuzz: $t: FAILED"
    tail -n 60 "$build/fuzz-logs/$t.log"
    status=1
  fi
done
exit $status
