#!/usr/bin/env bash
# Drives the bash completion of pellidor the way bash does (COMP_WORDS and
# COMP_CWORD set, the registered function called) and checks the candidates.
# Usage: check_completion.sh <completion-file>
set -euo pipefail
completion=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dir"
touch "$work/urls.txt" "$work/urls two.txt" "$work/page.html" "$work/-list.txt"

fail=0
# complete <expected candidates, newline-separated, sorted> <words...>
# The last word is the one being completed.
check() {
  local expected=$1
  shift
  local got
  got=$(cd "$work" && bash --norc --noprofile -c '
      source "$1"; shift
      [[ $(complete -p pellidor) == *"-F _pellidor"* ]] || { echo "not registered"; exit 1; }
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      _pellidor
      printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' _ "$completion" "$@")
  if [[ $got != "$expected" ]]; then
    printf 'FAIL: completing [%s]\n  expected: %q\n  got:      %q\n' "$*" "$expected" "$got"
    fail=1
  fi
}

check $'-urls' pellidor -ur
check $'-V\n-VV' pellidor -V
check $'-hcx\n-hx' pellidor -h
check $'-req\n-rhx' pellidor -r
check $'urls two.txt\nurls.txt' pellidor -req -urls u
check $'dir' pellidor -urls d
# after -urls a leading dash is part of a file name, not an option
check $'-list.txt' pellidor -urls -
check $'page.html' pellidor -i localhost p
check $'echo' pellidor -s e
check $'reqmod\nrespmod' pellidor -s re
check $'avscan' pellidor -s av
check $'1' pellidor -d 1
check '' pellidor -m ""
check '' pellidor -x X
check '' pellidor -hcx 10
check $'-list.txt\ndir\npage.html\nurls two.txt\nurls.txt' pellidor -t 2 ""
check $'localhost' pellidor -i localh
check $'--latency\n--log' pellidor --l
check $'--json\n--latency\n--log\n--max-failures' pellidor --
check $'page.html' pellidor --json p
check '' pellidor --max-failures 5

if ((fail)); then
  exit 1
fi
echo "completion: all cases passed"
