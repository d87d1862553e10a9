#!/usr/bin/env bash
# Installs the build tree into a scratch prefix with `cmake --install` and
# checks the layout: both programs in bin/, compressed manual pages in
# share/man/man1, the bash completions, the changelog and copyright file, and
# that the installed pellidor runs.
# Usage: check_install.sh <build-dir> <version>
set -euo pipefail
build=$1
version=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
expect_file() {
  local mode=$1 path=$2
  if ! test "$mode" "$prefix/$path"; then
    echo "FAIL: $path missing or not as expected ($mode)"
    fail=1
  fi
}
expect_file -x bin/pellidor
expect_file -x bin/pellidor-echo
expect_file -x bin/pellidor-report
expect_file -f share/man/man1/pellidor.1.gz
expect_file -f share/man/man1/pellidor-echo.1.gz
expect_file -f share/man/man1/pellidor-report.1.gz
expect_file -f share/bash-completion/completions/pellidor
expect_file -f share/bash-completion/completions/pellidor-echo
expect_file -f share/bash-completion/completions/pellidor-report
expect_file -f share/doc/pellidor/changelog.gz
expect_file -f share/doc/pellidor/copyright

for page in pellidor pellidor-echo pellidor-report; do
  gz=$prefix/share/man/man1/$page.1.gz
  if [[ -f $gz ]] && ! gzip -t "$gz"; then
    echo "FAIL: $page.1.gz is not a valid gzip file"
    fail=1
  elif [[ -f $gz ]] && ! cmp -s <(gzip -dc "$gz") "$(dirname "$0")/../../man/$page.1"; then
    echo "FAIL: $page.1.gz does not hold man/$page.1"
    fail=1
  fi
done

# The installed program is self-contained: it runs from the scratch prefix.
set +e
out=$("$prefix/bin/pellidor" -V 2>&1)
rc=$?
set -e
if ((rc != 0)); then
  echo "FAIL: installed pellidor -V exited $rc: $out"
  fail=1
elif [[ $out != *"$version"* ]]; then
  echo "FAIL: installed pellidor -V does not name version $version: $out"
  fail=1
fi

if ((fail)); then
  exit 1
fi
echo "install: layout and installed pellidor -V ($out) as expected"
