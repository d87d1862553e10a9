#!/usr/bin/env bash
# Instructions per exchange: pellidor under valgrind --tool=callgrind, two
# bounded runs that differ only in their request limit; the difference of
# their costs divided by the difference of their served counts is the
# user-space cost of one served exchange, start-up and shut-down cancelled.
# Split by the inclusive costs (callgrind_annotate --inclusive=yes) of:
#   exchange       respmod_send_file, pellidor's whole exchange, and in it
#                  vl_client_icapfilter, the client layer's
#   request build  respmod_send_file less the layer's send-and-receive loop
#                  (Exchange::Run): pellidor's header blocks and file
#                  handling, the layer's ICAP head and options lookup
#   response parse Exchange::ReadSome: the answer's header blocks,
#                  Encapsulated, chunked decoding and the body sink
#   locking        pthread_mutex_lock / pthread_mutex_unlock
#   logging        debug_print and pellidor's own standard-output lines
#
#   CG_WORKERS   pellidor -t (default 50)
#   CG_SMALL     request limit of the short run (default 100)
#   CG_LARGE     request limit of the long run (default 600)
#   CG_TARGET    most instructions per exchange judged acceptable (default
#                12000)
source "$(dirname "$0")/lib.sh"

CG_WORKERS=${CG_WORKERS:-50}
CG_SMALL=${CG_SMALL:-100}
CG_LARGE=${CG_LARGE:-600}
CG_TARGET=${CG_TARGET:-12000}
# shellcheck disable=SC2206
ECHO_EXTRA=(${ECHO_ARGS:-})

if ! command -v valgrind >/dev/null; then
  row "instructions per exchange" "measured" "valgrind not installed" "FAIL"
  exit 0
fi
bench_limits
echo "== instructions per exchange: callgrind, pellidor -t $CG_WORKERS -m $CG_SMALL / -m $CG_LARGE"
FILE=$(bench_file 1024)
start_echo "${ECHO_EXTRA[@]}"

# Runs pellidor under callgrind with limit $1; prints "served total".
profile() {
  local m=$1 out=$BENCH_TMP/cg-$1
  valgrind --tool=callgrind --callgrind-out-file="$out.cg" --dump-instr=no \
    "$PELLIDOR" -i 127.0.0.1 -p "$ECHO_PORT" -t "$CG_WORKERS" -m "$m" "$FILE" \
    >"$out.stdout" 2>"$out.stderr"
  callgrind_annotate --inclusive=yes --threshold=100 "$out.cg" >"$out.txt" 2>/dev/null
  local served
  served=$(sed -n 's/^.*Requests served :\([0-9]*\).*/\1/p' "$out.stdout" | tail -1)
  echo "${served:-0}"
}

# Inclusive cost of the functions whose names (file and object stripped,
# arguments kept) match the extended regex $2, summed, in annotate output $1.
cost() {
  awk -v re="$2" '
    /^ *[0-9][0-9,]* / {
      n = $1; gsub(",", "", n)
      line = $0
      sub(/^ *[0-9][0-9,]* +(\([^)]*\) +)?/, "", line)   # count and share
      sub(/ \[[^]]*\]$/, "", line)                        # [object]
      sub(/^[^:]*:/, "", line)                            # file:
      if (line ~ re) s += n
    }
    END { printf "%.0f", s + 0 }' "$1"
}
total() { sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' "$1" | tr -d , | head -1; }

s_small=$(profile "$CG_SMALL")
s_large=$(profile "$CG_LARGE")
A=$BENCH_TMP/cg-$CG_SMALL.txt
B=$BENCH_TMP/cg-$CG_LARGE.txt
n=$((s_large - s_small))
if [ "$n" -le 0 ]; then
  row "instructions per exchange" "measured" "runs served $s_small and $s_large" "FAIL"
  exit 0
fi
per() {  # regex -> instructions per exchange
  local a b
  a=$(cost "$A" "$1")
  b=$(cost "$B" "$1")
  calc "($b - $a) / $n"
}
ta=$(total "$A")
tb=$(total "$B")
all=$(calc "($tb - $ta) / $n")
RE_EXCHANGE='^vl_client_icapfilter[(]'
RE_SEND='^respmod_send_file[(]'
RE_RUN='::Exchange::Run[(]'
RE_PARSE='::Exchange::ReadSome[(]'
RE_LOCK='^(__)?pthread_mutex_(lock|unlock)(@|$)'
RE_LOG='^(debug_print[(]|(__)?printf(_chk)?$|puts$|fflush$)'
exchange=$(per "$RE_EXCHANGE")
send=$(per "$RE_SEND")
run=$(per "$RE_RUN")
parse=$(per "$RE_PARSE")
lock=$(per "$RE_LOCK")
logc=$(per "$RE_LOG")
# Request building: pellidor's header blocks and file handling (its exchange
# call less the layer's) plus the layer's ICAP head (the layer's call less
# its send-and-receive loop).
build=$(calc "$send - $run")
echo "    served: $s_small and $s_large; instructions: $ta and $tb"
printf '    per served exchange: %.0f in all; respmod_send_file %.0f, of which the layer call %.0f; request building %.0f (pellidor %.0f, layer %.0f); response parsing %.0f; locking %.0f; logging %.0f\n' \
  "$all" "$send" "$exchange" "$build" "$(calc "$send - $exchange")" "$(calc "$exchange - $run")" \
  "$parse" "$lock" "$logc"
echo "    top inclusive costs of the long run: $B"
row "instructions per served exchange" "<= $CG_TARGET" \
  "$(printf '%.0f' "$all") (build $(printf '%.0f' "$build"), parse $(printf '%.0f' "$parse"), lock $(printf '%.0f' "$lock"), log $(printf '%.0f' "$logc"))" \
  "$(judge "$all > 0 && $all <= $CG_TARGET")"
