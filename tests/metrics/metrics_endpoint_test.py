"""pellidor --metrics and pellidor-echo --metrics: the page while the run
lasts, its answers to other paths and methods, and the refusals at start."""
import os
import subprocess
import tempfile
import time

import rig


def scrape(port):
    status, text = rig.http_get("http://127.0.0.1:%d/metrics" % port)
    assert status == 200, status
    return rig.parse_prom(text)


def test_served_during_and_after_run(bins, tmp):
    echo_metrics = rig.free_port()
    echo = rig.Echo(bins, tmp, metrics_port=echo_metrics)
    port = rig.free_port()
    json_path = os.path.join(tmp, "run.json")
    run = subprocess.Popen(
        [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "4", "-R", "200", "-D", "2.5",
         "--metrics", "127.0.0.1:%d" % port, "--metrics-run", "t1", "--metrics-linger", "3",
         "--json", json_path, rig.payload(tmp)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # While the run lasts, the served count grows.
    first = rig.wait_for(lambda: _served(port) > 0 and _served(port), "a served exchange")
    rig.wait_for(lambda: _served(port) > first, "the served count to grow")
    status, _ = rig.http_get("http://127.0.0.1:%d/other" % port)
    assert status == 404, status
    status, _ = rig.http_get("http://127.0.0.1:%d/metrics" % port, method="POST")
    assert status == 405, status
    # After the end, within the linger, the page holds the final totals.
    rig.wait_for(lambda: os.path.exists(json_path) and any(
        o.get("type") == "final" for o in rig.json_lines(json_path)), "the final object")
    s = scrape(port)
    final = rig.final_of(json_path)
    assert rig.sample(s, "pellidor_exchanges_total", run="t1", outcome="served") == \
        final["totals"]["served"]
    assert rig.sample(s, "pellidor_target_rate", run="t1") == 200
    assert rig.sample(s, "pellidor_workers", run="t1") == 4
    count = rig.sample(s, "pellidor_exchange_seconds_count", run="t1")
    assert count == final["latency_us"]["exchange"]["count"], count
    assert rig.sample(s, "pellidor_exchange_seconds_bucket", run="t1", le="+Inf") == count
    assert rig.sample(s, "pellidor_bytes_total", run="t1", direction="in") == \
        final["totals"]["in_bytes"]
    assert run.wait(timeout=30) == 0, run.stderr.read()
    e = scrape(echo_metrics)
    assert rig.sample(e, "pellidor_echo_exchanges_total", fault="none", outcome="served") == \
        rig.sample(e, "pellidor_echo_served_total")
    assert rig.sample(e, "pellidor_echo_connections_total") >= 4
    served = echo.stop()
    assert served == rig.sample(e, "pellidor_echo_served_total"), served


def _served(port):
    try:
        return rig.sample(scrape(port), "pellidor_exchanges_total", outcome="served")
    except OSError:
        return 0


def test_refused_addresses(bins, tmp):
    busy = rig.free_port()
    holder = __import__("socket").socket()
    holder.bind(("127.0.0.1", busy))
    holder.listen(1)
    cases = [("1.2.3:80", "is not an IPv4 address"),
             ("127.0.0.1", "expected ADDRESS:PORT"),
             ("127.0.0.1:%d" % busy, "cannot listen on"),
             ("192.0.2.1:9100", "cannot listen on")]
    for addr, message in cases:
        r = subprocess.run([bins.pellidor, "-p", "1", "--metrics", addr, rig.payload(tmp)],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 255, (addr, r.returncode)
        assert message in r.stderr, (addr, r.stderr)
    r = subprocess.run([bins.echo, "--port", "0", "--metrics", "127.0.0.1:%d" % busy],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "cannot listen on" in r.stderr, r.stderr
    holder.close()


def test_answers_during_a_fast_closed_loop(bins, tmp):
    """The endpoint answers within its time while the workers run a closed
    loop of (on this machine) about 20,000 exchanges a second."""
    echo = rig.Echo(bins, tmp, extra=["--record-body-max", "0"])
    port = rig.free_port()
    run = subprocess.Popen(
        [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "16", "--pause", "0",
         "--drop-share", "0", "-D", "6", "--metrics", "127.0.0.1:%d" % port,
         rig.payload(tmp, 256)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rig.wait_for(lambda: _served(port) > 0, "a served exchange")
    times, counts = [], []
    began = time.monotonic()
    for _ in range(20):
        t0 = time.monotonic()
        counts.append(_served(port))
        times.append(time.monotonic() - t0)
        time.sleep(0.1)
    assert run.wait(timeout=60) == 0, run.stderr.read()
    echo.stop()
    # the page is at most a second old: the rate over the scrapes, roughly
    rate = (counts[-1] - counts[0]) / (time.monotonic() - began)
    print("closed loop: about %.0f exchanges/s; slowest scrape %.1f ms" %
          (rate, max(times) * 1000))
    assert max(times) < 1.0, times
    assert counts == sorted(counts) and counts[-1] > counts[0], counts
    # a closed loop on a shared machine: well above the 10,000 a second
    # of an idle one's half; a sanitized build (its runtime options are set
    # by the sanitized suite) runs several times slower, so there the load
    # is only asked to be real
    sanitized = any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
    assert rate >= (1000 if sanitized else 10000), rate


if __name__ == "__main__":
    bins = rig.Bins(rig.build_dir())
    for t in (test_served_during_and_after_run, test_refused_addresses,
              test_answers_during_a_fast_closed_loop):
        with tempfile.TemporaryDirectory() as tmp:
            t(bins, tmp)
            print("ok", t.__name__)
