"""A real Prometheus (Debian's /usr/bin/prometheus, started here with a
configuration of its own) scrapes pellidor --metrics and pellidor-echo
--metrics every second during a ~20 s run; read back through its HTTP API,
the served total equals the run's final report, histogram_quantile(0.99)
lies within the bucket error of pellidor's own p99, and the pool's gauges
(busy workers, exchanges in flight) never passed the pool, -t. Skipped without
prometheus, except under CI=true, where that fails."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

import rig

PROMETHEUS = "/usr/bin/prometheus"
BOUNDS_S = [0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2,
            5, 10, 20, 50, 60]


def query(prom_port, expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom_port, urllib.parse.urlencode({"query": expr}))
    status, body = rig.http_get(url)
    assert status == 200, (status, body)
    result = json.loads(body)["data"]["result"]
    return [float(r["value"][1]) for r in result]


def start_prometheus(tmp, prom_port, targets):
    config = os.path.join(tmp, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: pellidor\n    static_configs:\n"
                "      - targets: [%s]\n" % ", ".join("'127.0.0.1:%d'" % t for t in targets))
    log = open(os.path.join(tmp, "prometheus.log"), "w")
    proc = subprocess.Popen(
        [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "tsdb"),
         "--web.listen-address=127.0.0.1:%d" % prom_port], stdout=log, stderr=subprocess.STDOUT)
    rig.wait_for(lambda: _ready(prom_port), "prometheus to be ready", timeout=60)
    return proc


def _ready(port):
    try:
        return rig.http_get("http://127.0.0.1:%d/-/ready" % port, timeout=1)[0] == 200
    except OSError:
        return False


def interval_of(value_s):
    """The (lower, upper] bound interval holding value_s, widened by 0.78%."""
    lower = 0.0
    for b in BOUNDS_S:
        if value_s <= b:
            return lower * (1 - 1 / 128), b * (1 + 1 / 128)
        lower = b
    return lower, float("inf")


def main():
    if not os.access(PROMETHEUS, os.X_OK):
        if rig.ci():
            print("prometheus is not installed (CI needs it)")
            return 1
        print("prometheus is not installed: skipped")
        return rig.SKIP
    bins = rig.Bins(rig.build_dir())
    with tempfile.TemporaryDirectory() as tmp:
        echo_metrics, run_metrics, prom_port = rig.free_port(), rig.free_port(), rig.free_port()
        echo = rig.Echo(bins, tmp, metrics_port=echo_metrics)
        prom = start_prometheus(tmp, prom_port, [run_metrics, echo_metrics])
        try:
            json_path = os.path.join(tmp, "run.json")
            run = subprocess.Popen(
                [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "8", "-R", "300",
                 "-D", "20", "--metrics", "127.0.0.1:%d" % run_metrics, "--metrics-run", "prom",
                 "--metrics-linger", "4", "--json", json_path, rig.payload(tmp)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            final = None
            seen = {}
            # Within the linger Prometheus scrapes the final figures; they are
            # read back while the series is fresh.
            def final_seen():
                nonlocal final
                if final is None and os.path.exists(json_path):
                    lines = rig.json_lines(json_path)
                    final = lines[-1] if lines and lines[-1]["type"] == "final" else None
                if final is None:
                    return False
                got = query(prom_port, 'pellidor_exchanges_total{run="prom",outcome="served"}')
                seen["served"] = got
                seen["q"] = query(prom_port, 'histogram_quantile(0.99, '
                                  'pellidor_exchange_seconds_bucket{run="prom"})')
                seen["echo"] = query(prom_port, "pellidor_echo_served_total")
                seen["echo_none"] = query(
                    prom_port, 'pellidor_echo_exchanges_total{fault="none",outcome="served"}')
                seen["pool"] = [query(prom_port, 'max_over_time(%s{run="prom"}[5m])' % n) for n in
                                ("pellidor_workers", "pellidor_workers_busy",
                                 "pellidor_exchanges_in_flight")]
                return (got and got[0] == final["totals"]["served"] and seen["echo"] and
                        seen["echo"][0] >= got[0])
            rig.wait_for(final_seen, "Prometheus to hold the final served total", timeout=60)
            assert run.wait(timeout=30) == 0, run.stderr.read()
            served = final["totals"]["served"]
            p99_us = final["latency_us"]["exchange"]["p99"]
            q = seen["q"]
            assert q, "no histogram_quantile result"
            lo, hi = interval_of(p99_us / 1e6)
            assert lo <= q[0] <= hi, (q[0], p99_us, lo, hi)
            echo_served, echo_exchanges = seen["echo"], seen["echo_none"]
            print("prometheus: served %d, pellidor final report: served %d" %
                  (seen["served"][0], served))
            print("prometheus: histogram_quantile(0.99) %.6f s; pellidor p99 %d us; "
                  "bucket interval [%.6f, %.6f] s" % (q[0], p99_us, lo, hi))
            print("prometheus: pellidor_echo_served_total %s, exchanges{none,served} %s" %
                  (echo_served, echo_exchanges))
            assert echo_served and echo_served[0] >= served
            # the pool is -t 8; what was in flight or busy never passed it
            workers, busy, in_flight = (v[0] if v else None for v in seen["pool"])
            print("prometheus: max over the run of workers %s, busy %s, in flight %s" %
                  (workers, busy, in_flight))
            assert workers == 8 and 0 <= busy <= 8 and 0 <= in_flight <= 8, seen["pool"]
        finally:
            prom.terminate()
            prom.wait(timeout=30)
            echo.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
