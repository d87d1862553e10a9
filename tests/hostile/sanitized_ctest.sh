#!/usr/bin/env bash
# Runs the whole ctest suite of a sanitized build and fails on any sanitizer
# report, from any process the tests start (test binaries, pellidor,
# pellidor-echo).
#
#   tests/hostile/sanitized_ctest.sh BUILD_DIR asan|tsan [ctest args...]
#
# Every report goes to a file under BUILD_DIR/sanitizer-logs (log_path), so a
# report is caught even when the test that started the process only looks at
# its exit status, or expects a nonzero one. A process that reports also exits
# with a status of its own (86), which no part of pellidor uses.
set -uo pipefail

build=${1:?build dir}
kind=${2:?asan or tsan}
shift 2

logs="$(cd "$build" && pwd)/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

case "$kind" in
  asan)
    export ASAN_OPTIONS="detect_leaks=1:exitcode=86:log_path=$logs/asan:strict_init_order=1:detect_stack_use_after_return=1:check_initialization_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$logs/ubsan"
    export LSAN_OPTIONS="exitcode=86"
    ;;
  tsan)
    export TSAN_OPTIONS="exitcode=86:log_path=$logs/tsan:second_deadlock_stack=1:halt_on_error=0"
    ;;
  *)
    echo "unknown sanitizer kind: $kind" >&2
    exit 2
    ;;
esac

# Left out: tests that measure the resident memory of a process, which the
# sanitizers' shadow memory makes meaningless; under ThreadSanitizer also
# those that stream gigabytes (a file past 2 GiB; 10,000 bodies of a mix
# with 5 MiB ones), which it slows past their time limit; the
# e2guardian interoperability tests (label "e2guardian"): e2guardian 5.3.5,
# once it has served RESPMOD requests, at times answers a REQMOD with
# "Encapsulated: req-hdr=0, res-body=N" and no body, which the client rightly
# refuses, and the slower sanitized pellidor meets that often; and any test
# labelled "no-sanitizer". Under AddressSanitizer with
# UndefinedBehaviorSanitizer also the test that starts pellidor-echo with 5
# to 8 descriptors: the sanitizers need descriptors of their own (UBSan's
# check of a dynamic type tests the object's memory through a pipe, and a
# report opens its log file), so once the server has used them all UBSan
# reports a freshly made event loop as having an invalid vptr ("memory
# cannot be printed") and cannot write the report.
exclude='^EchoRespmod\.NeverHoldsAWholeBody$'
[ "$kind" = asan ] && exclude="$exclude|^EchoStartup\.LowDescriptorLimitIsAFailure$"
# Under ThreadSanitizer a thread start takes long enough that the first
# starts of a schedule come late, which PaceRun's bound on missed starts
# (at least five of 600 on time) does not allow for.
[ "$kind" = tsan ] && exclude="$exclude|^RespmodLarge\.FilePastTwoGibibytes$|^MixRun\.BodySizesFollowTheirWeights$|^PaceRun\.LateWorkersCountMissedStartsAndCorrectTheLatency$"

ctest --test-dir "$build" --output-on-failure -LE 'no-sanitizer|e2guardian' -E "$exclude" "$@"
status=$?

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  echo "== $kind: sanitizer reports =="
  for f in $reports; do
    echo "---- $f"
    head -c 20000 "$f"
  done
  echo "== $kind: $(echo "$reports" | wc -l) report file(s) =="
  [ $status -eq 0 ] && status=1
else
  echo "== $kind: no sanitizer report =="
fi
exit $status
