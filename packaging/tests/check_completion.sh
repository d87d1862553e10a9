#!/usr/bin/env bash
# Drives the bash completions of pellidor, pellidor-echo and pellidor-report
# the way bash does
# (COMP_WORDS and COMP_CWORD set, the registered function called) and checks
# the candidates; then checks that every option the programs' help texts list
# is offered, and pellidor-echo's fault names too.
# Usage: check_completion.sh <completion-dir> <pellidor> <pellidor-echo> <pellidor-report>
set -euo pipefail
completions=$(realpath "$1")
pellidor=$2
pellidor_echo=$3
pellidor_report=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dir"
touch "$work/urls.txt" "$work/urls two.txt" "$work/page.html" "$work/-list.txt" \
  "$work/run-a.json" "$work/run b.json"

fail=0
# candidates <words...>: what the completion of the command <word 1> offers
# for the last word, one a line, sorted.
candidates() {
  (cd "$work" && bash --norc --noprofile -c '
      source "$1/$2"; shift
      fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
      [[ -n $fn ]] || { echo "not registered"; exit 1; }
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      "$fn"
      printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' _ "$completions" "$1" "$@")
}

# check <expected candidates, newline-separated, sorted> <words...>
# The last word is the one being completed.
check() {
  local expected=$1
  shift
  local got
  got=$(candidates "$@")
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
check $'reqmod\nrequest\nrespmod\nresponse' pellidor -s re
check $'respmod\nresponse' pellidor -s res
check $'request' pellidor -t 2 -s requ
check $'avscan' pellidor -s av
check $'1' pellidor -d 1
check '' pellidor -m ""
check '' pellidor -x X
check '' pellidor -hcx 10
check $'-list.txt\ndir\npage.html\nrun b.json\nrun-a.json\nurls two.txt\nurls.txt' pellidor -t 2 ""
check $'localhost' pellidor -i localh
check $'--help' pellidor --h
check $'--tls\n--tls-ca\n--tls-cert\n--tls-insecure\n--tls-key' pellidor --tls
check $'page.html' pellidor --tls-ca p

# pellidor-echo
faults=$'always-204\nbad-chunk-size\nchunk-overflow\nclose\nclose-mid-answer\ncontinue-then-close\ndrip\nencapsulated-order\nencapsulated-past-end\nerror\ngarbage-status\nhuge-header\nlong-status\nmixed\nno-header-end\nnone\noversized-headers\nreset-mid-answer\nreset-mid-request\nstall\nunallowed-204'
check "$faults" pellidor-echo --fault ""
check $'chunk-overflow\nclose\nclose-mid-answer\ncontinue-then-close' pellidor-echo --fault c
check $'reset-mid-answer\nreset-mid-request' pellidor-echo --port 0 --fault reset
check $'--fault\n--fault-every\n--fault-options\n--fault-share' pellidor-echo --fa
check $'--record\n--record-body-max\n--record-overwrite' pellidor-echo --rec
check $'--delay\n--delay-every\n--delay-jitter' pellidor-echo --del
check $'--workers' pellidor-echo --wor
check $'--queue' pellidor-echo --qu
check $'--block' pellidor-echo --bl
check '' pellidor-echo --block ""
check $'urls two.txt\nurls.txt' pellidor-echo --record u
check $'127.0.0.1' pellidor-echo --listen 1
check $'respmod\nresponse' pellidor-echo --service res
check '' pellidor-echo --port ""
check $'handshake-stall\nno-close-notify\nnone' pellidor-echo --tls-fault ""
check $'page.html' pellidor-echo --tls-cert p
check '' pellidor-echo --fault-share 0

# The completions against the programs themselves: every option a help text
# lists is offered after a dash, and every fault pellidor-echo's help lists
# (and "none") after --fault.
help_options() {
  grep -oE '(^|[[:space:][])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[[:space:][]*//' | LC_ALL=C sort -u
}
offered=$(candidates pellidor -)
for opt in $("$pellidor" --help | help_options); do
  [[ $opt == -h ]] && continue # the short form of --help, which is offered
  grep -qxF -- "$opt" <<<"$offered" || {
    echo "FAIL: pellidor --help lists $opt, the completion does not offer it"
    fail=1
  }
done
for opt in $("$pellidor" 2>/dev/null | help_options); do
  grep -qxF -- "$opt" <<<"$offered" || {
    echo "FAIL: pellidor's usage lists $opt, the completion does not offer it"
    fail=1
  }
done
offered=$(candidates pellidor-echo --)
for opt in $("$pellidor_echo" --help | help_options); do
  grep -qxF -- "$opt" <<<"$offered" || {
    echo "FAIL: pellidor-echo --help lists $opt, the completion does not offer it"
    fail=1
  }
done
listed=$({
  echo none
  "$pellidor_echo" --help | sed -n '/^Faults/,$p' | sed -nE 's/^  ([a-z0-9-]+) .*/\1/p'
} | LC_ALL=C sort)
if [[ $listed != "$faults" ]]; then
  printf 'FAIL: pellidor-echo --help lists the faults\n%s\nthe completion offers\n%s\n' \
    "$listed" "$faults"
  fail=1
fi
# pellidor-report: run files (and folders) as arguments, any file after -o.
check $'dir\nrun b.json\nrun-a.json' pellidor-report ""
check $'run b.json\nrun-a.json' pellidor-report run-a.json -o page.html r
check $'page.html' pellidor-report run-a.json -o p
check $'page.html' pellidor-report run-a.json --output p
check '' pellidor-report run-a.json --title ""
check $'--output' pellidor-report --o
check $'--csv\n--help\n--merge\n--output\n--percentiles\n--timing\n--title\n--version\n-V\n-h\n-o' pellidor-report -
check $'exchange\nexchange_uncorrected' pellidor-report r.json --percentiles --timing exc
offered=$(candidates pellidor-report -)
for opt in $("$pellidor_report" --help | help_options); do
  grep -qxF -- "$opt" <<<"$offered" || {
    echo "FAIL: pellidor-report --help lists $opt, the completion does not offer it"
    fail=1
  }
done

check $'--latency\n--log' pellidor --l
check $'--body-pattern\n--body-sizes\n--body-type\n--close\n--drop-share\n--duration\n--exchange-deadline\n--expect\n--find-capacity\n--help\n--json\n--latency\n--log\n--max-failures\n--max-workers\n--metrics\n--metrics-linger\n--metrics-run\n--overwrite\n--pause\n--precision\n--preview\n--ramp\n--rate\n--reconnect-wait\n--run-id\n--shard\n--slo\n--slo-abort\n--slo-abort-after\n--stages\n--stagger\n--start-at\n--start-rate\n--timeout\n--tls\n--tls-ca\n--tls-cert\n--tls-insecure\n--tls-key\n--trial-time\n--trial-warmup\n--trials\n--upload\n--upload-method\n--verdict-header\n--verdicts\n--warmup\n--weights' pellidor --
check $'page.html' pellidor --json p
check '' pellidor --max-failures 5
check $'graceful' pellidor --close g
check $'graceful\nreset' pellidor --close ""
check $'0\n1024\n512\nauto\nnone' pellidor --preview ""
check $'PUT' pellidor --upload-method PU
check $'X-Infection-Found' pellidor --verdict-header X-I
check $'--ramp\n--rate\n--reconnect-wait\n--run-id' pellidor --r
check $'--metrics\n--metrics-linger\n--metrics-run' pellidor --me
check '' pellidor --shard 1
check $'--metrics' pellidor-echo --met
check '' pellidor -R 100

if ((fail)); then
  exit 1
fi
echo "completion: all cases passed"
