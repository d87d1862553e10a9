#!/bin/bash
# The capacity cases of bench/README ("The capacity cases, by hand"), one at
# a time against pellidor-echo on the default build (build/):
#   bash bench/capacity-cases.sh one|limit|slo|stages|search4000|search400|rate100k
# Outputs and JSON files go to $OUT (default /tmp/pellidor-cases); T sets
# -t of rate100k (default 64).
cd "$(dirname "$0")/.."
P=./build/src/pellidor/pellidor
E=./build/tools/pellidor-echo/pellidor-echo
out=${OUT:-/tmp/pellidor-cases}
mkdir -p "$out"
head -c 1024 /dev/urandom > $out/1k.bin
start_echo() {  # args... ; sets port, epid
  $E --port 0 "$@" > $out/echo.out 2>&1 & epid=$!
  for i in $(seq 100); do port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' $out/echo.out | head -1); [ -n "$port" ] && break; sleep 0.05; done
}
stop_echo() { kill $epid; wait $epid 2>/dev/null; }
case=$1
case $case in
one)
  start_echo --delay 200 --delay-every 10
  $P -i 127.0.0.1 -p $port -t 10 -R 100 -D 15 --latency --json $out/one.json --overwrite $out/1k.bin > $out/one.out 2>&1; echo "rc=$?" >> $out/one.out
  stop_echo ;;
limit)
  start_echo --delay 10
  $P -i 127.0.0.1 -p $port -t 20 -R 4000 -D 6 --latency --json $out/limit.json --overwrite $out/1k.bin > $out/limit.out 2>&1; echo "rc=$?" >> $out/limit.out
  $P -i 127.0.0.1 -p $port -t 20 -R 4000 -D 6 --max-workers 100 --latency --json $out/grow.json --overwrite $out/1k.bin > $out/grow.out 2>&1; echo "rc=$?" >> $out/grow.out
  stop_echo ;;
slo)
  start_echo --delay 50
  $P -i 127.0.0.1 -p $port -t 20 -R 100 -D 5 --slo 'p99<30ms' $out/1k.bin > $out/slo30.out 2>&1; echo "rc=$?" >> $out/slo30.out
  $P -i 127.0.0.1 -p $port -t 20 -R 100 -D 5 --slo 'p99<100ms' $out/1k.bin > $out/slo100.out 2>&1; echo "rc=$?" >> $out/slo100.out
  stop_echo ;;
stages)
  start_echo
  $P -i 127.0.0.1 -p $port -t 20 --stages 3s:200,3s:200,3s:400 --json $out/stages.json --overwrite $out/1k.bin > $out/stages.out 2>&1; echo "rc=$?" >> $out/stages.out
  stop_echo ;;
search4000)
  start_echo --workers 40 --delay 10
  /usr/bin/time -f "%e s" $P -i 127.0.0.1 -p $port -t 150 --find-capacity --slo 'p99<50ms' --slo 'failures<0.1%' $out/1k.bin > $out/search4000.out 2>&1; echo "rc=$?" >> $out/search4000.out
  stop_echo ;;
search400)
  start_echo --workers 4 --delay 10
  /usr/bin/time -f "%e s" $P -i 127.0.0.1 -p $port -t 50 --find-capacity --slo 'p99<50ms' --slo 'failures<0.1%' $out/1k.bin > $out/search400.out 2>&1; echo "rc=$?" >> $out/search400.out
  stop_echo ;;
rate100k)
  start_echo --threads 8
  $P -i 127.0.0.1 -p $port -t ${T:-64} -R 100000 -D 6 --latency --json $out/r100k.json --overwrite $out/1k.bin > $out/r100k.out 2>&1; echo "rc=$?" >> $out/r100k.out
  stop_echo ;;
esac
