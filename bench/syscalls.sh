#!/usr/bin/env bash
# System calls per served exchange: pellidor under `strace -c -f`, two
# bounded runs that differ only in their request limit, with the default
# pace and drops; the difference of their call counts divided by the
# difference of their served counts is what one served exchange costs,
# start-up and shut-down cancelled (the reconnects, the pauses and the
# locking included). Printed per body size with the calls that make it up.
#
#   SC_WORKERS  pellidor -t (default 50)
#   SC_SMALL    request limit of the short run (default 100)
#   SC_LARGE    request limit of the long run (default 600)
#   SC_SIZES    file sizes in bytes (default "1024 102400")
#   SC_TARGET   most calls per exchange judged acceptable (default 8)
source "$(dirname "$0")/lib.sh"

SC_WORKERS=${SC_WORKERS:-50}
SC_SMALL=${SC_SMALL:-100}
SC_LARGE=${SC_LARGE:-600}
SC_SIZES=${SC_SIZES:-"1024 102400"}
SC_TARGET=${SC_TARGET:-8}

if ! command -v strace >/dev/null; then
  row "system calls per exchange" "measured" "strace not installed" "FAIL"
  exit 0
fi
bench_limits
echo "== system calls per exchange: strace -c -f, pellidor -t $SC_WORKERS -m $SC_SMALL / -m $SC_LARGE"
start_echo

# Runs pellidor under strace with limit $2 on file $1; prints the served count.
traced() {
  local out=$BENCH_TMP/sc-$3-$2
  strace -c -f -o "$out.strace" \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$SC_WORKERS" -m "$2" "$1" \
    >"$out.stdout" 2>"$out.stderr" || true
  local served
  served=$(sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$out.stdout" | tail -1)
  echo "${served:-0}"
}
# "name calls" for every call of an strace -c table, and "total N".
calls() {
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { n = $(NF); c = ($(NF - 1) ~ /^[0-9]+$/ && NF == 6) ? $(NF - 2) : $(NF - 1); print n, c }
       /total$/ { print "total", ($(NF - 1) ~ /^[0-9]+$/ && NF == 6) ? $(NF - 2) : $(NF - 1) }' "$1"
}

for S in $SC_SIZES; do
  FILE=$(bench_file "$S")
  a=$(traced "$FILE" "$SC_SMALL" "$S")
  b=$(traced "$FILE" "$SC_LARGE" "$S")
  n=$((b - a))
  if [ "$n" -le 0 ]; then
    row "system calls per exchange, $S B" "measured" "runs served $a and $b" "FAIL"
    continue
  fi
  A=$BENCH_TMP/sc-$S-$SC_SMALL.strace
  B=$BENCH_TMP/sc-$S-$SC_LARGE.strace
  per=$(join <(calls "$A" | sort) <(calls "$B" | sort) -a 2 -e 0 -o 2.1,1.2,2.2 |
    awk -v n="$n" '{ d = ($3 - $2) / n; if ($1 == "total") t = d; else if (d >= 0.05) printf "%s %.2f\n", $1, d }
      END { printf "total %.2f\n", t }' | sort -k2 -rn)
  total=$(awk '$1 == "total" { print $2 }' <<<"$per")
  detail=$(awk '$1 != "total" { printf "%s%s %s", sep, $1, $2; sep = ", " }' <<<"$per")
  echo "    $S B: served $a and $b; per served exchange $total calls: $detail"
  row "system calls per exchange, $S B" "<= $SC_TARGET" "$total ($detail)" \
    "$(judge "$total > 0 && $total <= $SC_TARGET")"
done
