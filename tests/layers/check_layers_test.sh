#!/usr/bin/env bash
# check_layers.sh on a copy of the tree: it passes on the clean copy and
# fails, naming the fault, once each fault is planted in a fresh copy.
# Usage: check_layers_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "${1:?source dir}" && pwd)
check=$src/tests/layers/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh copy of the sources and CMake files the check reads, in $work/tree.
fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$src" && find src tools tests bench fuzz -type f \
     \( -name CMakeLists.txt -o -name '*.h' -o -name '*.cc' \) -print0 |
     xargs -0 cp --parents -t "$work/tree")
}

# expect_fail NAME TEXT: the check fails on the copy and its message holds TEXT.
expect_fail() {
  local out
  if out=$(bash "${CHECK:-$check}" "$work/tree" 2>&1); then
    echo "FAIL $1: the check passed"
    failures=$((failures + 1))
  elif ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: no \"$2\" in:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

fresh_copy
if out=$(bash "$check" "$work/tree" 2>&1); then
  echo "ok   clean copy passes"
else
  echo "FAIL clean copy: $out"
  failures=$((failures + 1))
fi

# An upward include in each form the compiler accepts.
for form in '<load/load.h>' '"load/load.h"' '"../load/load.h"' '  #  include <run/run.h>'; do
  fresh_copy
  case $form in
    *include*) line=$form ;;
    *) line="#include $form" ;;
  esac
  sed -i "1i $line" "$work/tree/src/stats/histogram.cc"
  dep=src/load
  [[ $form == *run* ]] && dep=src/run
  expect_fail "upward include $form" "src/stats/histogram.cc includes from $dep, which src/stats may not use"
done

# A link line the table does not allow.
fresh_copy
sed -i 's/^target_link_libraries(stats PUBLIC base)/target_link_libraries(stats PUBLIC base load)/' \
  "$work/tree/src/stats/CMakeLists.txt"
expect_fail "unlisted link" "src/stats/CMakeLists.txt links load (src/load), which src/stats may not use"

# The same, across lines and after a renamed library: the name comes from add_library.
fresh_copy
sed -i 's/add_library(load STATIC/add_library(workers STATIC/; s/(load PUBLIC/(workers PUBLIC/' \
  "$work/tree/src/load/CMakeLists.txt"
printf 'target_link_libraries(stats\n  PRIVATE workers)\n' >>"$work/tree/src/stats/CMakeLists.txt"
expect_fail "unlisted link, renamed library" "links workers (src/load), which src/stats may not use"

# A library that is neither of this tree nor imported.
fresh_copy
sed -i 's/(stats PUBLIC base)/(stats PUBLIC base ssl)/' "$work/tree/src/stats/CMakeLists.txt"
expect_fail "unknown library" "links \"ssl\", which is neither a library of this tree"

# A test folder linking above the layer it tests, directly and through a
# forwarding function.
fresh_copy
sed -i 's/(report_test PRIVATE report /(report_test PRIVATE report load /' \
  "$work/tree/tests/report/CMakeLists.txt"
expect_fail "test links above" "tests/report/CMakeLists.txt links load (src/load), which tests/report may not use"
fresh_copy
sed -i 's/^pellidor_fuzz_target(fuzz_chunked wire)/pellidor_fuzz_target(fuzz_chunked wire test_support)/' \
  "$work/tree/fuzz/CMakeLists.txt"
expect_fail "fuzz links a test library" "fuzz/CMakeLists.txt links test_support (tests/support), which fuzz may not use"

# A product folder using a test-only library.
fresh_copy
sed -i '1i #include "support/temp_dir.h"' "$work/tree/src/stats/histogram.cc"
expect_fail "product includes tests" "includes from tests/support, which src/stats may not use"

# A table entry nobody uses, and a folder the table does not know, need a
# changed table: run a copy of the check with it.
fresh_copy
sed 's/^  \[src\/wire\]=""/  [src\/wire]="base"/' "$check" >"$work/check.sh"
CHECK=$work/check.sh expect_fail "unused table entry" \
  "the layer table lets src/wire use src/base, but nothing of src/wire includes or links it"
fresh_copy
mkdir -p "$work/tree/src/extra"
CHECK= expect_fail "folder without entry" "src/extra has no entry in the layer table"
sed 's/^  \[src\/base\]=""/  [src\/base]="pellidor"/' "$check" >"$work/check.sh"
rmdir "$work/tree/src/extra"
CHECK=$work/check.sh expect_fail "cycle" "the layer table has a cycle"

[ $failures -eq 0 ] && echo "every planted fault was found"
exit $((failures > 0))
