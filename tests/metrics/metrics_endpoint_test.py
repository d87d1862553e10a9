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


def _samples_named(samples, name):
    return [(dict(ls), v) for (n, ls), v in samples.items() if n == name]


# (name, -t, rate options, what the scrapes must show as (workers, busy, in
# flight)): a closed loop whose every worker a slow answer holds; a rate that
# leaves most of the pool waiting for its intended start; a rate the pool
# cannot keep, which --max-workers grows it for.
POOL_CASES = [
    ("closed loop", 4, ["--pause", "0", "--drop-share", "0"],
     lambda seen: all(w == 4 for w, _, _ in seen) and max(b for _, b, _ in seen) == 4 and
     max(f for _, _, f in seen) == 4),
    ("open loop", 4, ["-R", "4"],
     lambda seen: all(w == 4 for w, _, _ in seen) and min(b for _, b, _ in seen) < 4),
    ("grown pool", 2, ["-R", "20", "--max-workers", "8"],
     lambda seen: all(2 <= w <= 8 for w, _, _ in seen) and max(w for w, _, _ in seen) > 2),
]


def test_pool_gauges(bins, tmp):
    """In-flight exchanges and busy workers stay within the pool, which is
    -t, or more with --max-workers; a slow server fills the closed loop's
    pool, a low rate leaves its workers idle; after the end nothing is in
    flight and no worker busy."""
    echo = rig.Echo(bins, tmp, extra=["--delay", "300"])
    for name, threads, options, check in POOL_CASES:
        port = rig.free_port()
        run = subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", str(threads), "-D", "4",
             "--metrics", "127.0.0.1:%d" % port, "--metrics-run", "pool", "--metrics-linger", "3"]
            + options + [rig.payload(tmp)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = []

        def gauges():
            """(workers, busy, in flight) now; None once the endpoint is gone."""
            try:
                s = scrape(port)
            except OSError:
                return None
            g = tuple(rig.sample(s, n, run="pool") for n in
                      ("pellidor_workers", "pellidor_workers_busy", "pellidor_exchanges_in_flight"))
            seen.append(g)
            return g

        rig.wait_for(lambda: _served(port) > 0, name + ": a served exchange")
        # scrapes until the case shows, or the run is over
        rig.wait_for(lambda: gauges() is None or (seen[-1][2] > 0 and check(seen)),
                     name + ": the gauges")
        assert seen and check(seen), (name, seen)
        assert all(0 <= b <= w and 0 <= f <= w for w, b, f in seen), (name, seen)
        rig.wait_for(lambda: (gauges() or (0, 1, 1))[1:] == (0, 0),
                     name + ": the pool idle after the end")
        assert run.wait(timeout=30) == 0, run.stderr.read()
    echo.stop()


# (echo options, verdicts that must be counted, verdicts that must be 0)
VERDICT_CASES = [(["--block", "EVIL"], ["clean", "blocked"], ["modified"]),
                 (["--block", "EVIL", "--modify"], ["modified", "blocked"], ["clean"])]


def test_verdicts(bins, tmp):
    """With --verdicts the served exchanges by verdict sum to the served
    total, one of each file (a blocked one, a clean or modified one)."""
    bad, good = os.path.join(tmp, "bad.txt"), os.path.join(tmp, "good.txt")
    with open(bad, "w") as f:
        f.write("a body with EVIL in it")
    with open(good, "w") as f:
        f.write("a body with nothing in it")
    for i, (echo_options, counted, zero) in enumerate(VERDICT_CASES):
        here = os.path.join(tmp, "case%d" % i)
        os.mkdir(here)
        echo = rig.Echo(bins, here, extra=echo_options)
        port = rig.free_port()
        json_path = os.path.join(here, "verdicts.json")
        run = subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "2", "-m", "40",
             "--verdicts", "--metrics", "127.0.0.1:%d" % port, "--metrics-run", "v",
             "--metrics-linger", "4", "--json", json_path, bad, good],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rig.wait_for(lambda: _served(port) == 40, "the 40 exchanges served")
        s = scrape(port)
        verdicts = {ls["verdict"]: v for ls, v in _samples_named(s, "pellidor_verdicts_total")}
        assert set(verdicts) == {"clean", "modified", "blocked"}, verdicts
        assert sum(verdicts.values()) == 40, verdicts
        assert verdicts["blocked"] == 20, verdicts
        assert all(verdicts[v] > 0 for v in counted) and all(verdicts[v] == 0 for v in zero), \
            (echo_options, verdicts)
        assert run.wait(timeout=30) == 0, run.stderr.read()
        assert rig.final_of(json_path)["totals"]["served"] == 40
        echo.stop()


def _families(samples, prefix):
    return {n for (n, _) in samples if n.startswith(prefix)}


# (name, echo options, the check of the pool's figures at every scrape while
# the run lasts and at its end): four closed-loop clients on one worker keep
# up to three exchanges waiting; with a queue of one the others are refused.
QUEUE_CASES = [
    ("queue", ["--workers", "1", "--delay", "50"],
     lambda seen: max(p["queue_length"] for p in seen) > 0),
    ("overload", ["--workers", "1", "--queue", "1", "--delay", "50"],
     lambda seen: max(p["queue_length"] for p in seen) <= 1 and
     seen[-1]["overloaded_total"] > 0),
]
POOL_FIGURES = ("workers", "workers_busy", "queue_length", "queued_total", "overloaded_total")


def test_echo_worker_queue(bins, tmp):
    """pellidor-echo --workers --metrics: the queue is seen while four
    clients share one worker; at the end queued_total and overloaded_total
    equal the "waited" and "overloaded" of the echo's closing line, and the
    queue-wait histogram counts every exchange that waited, on cumulative
    buckets. Without the scanner no verdicts are served."""
    for name, options, check in QUEUE_CASES:
        here = os.path.join(tmp, name)
        os.mkdir(here)
        metrics = rig.free_port()
        echo = rig.Echo(bins, here, metrics_port=metrics, extra=options)
        run = subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "4", "-m", "40",
             "--pause", "0", "--drop-share", "0", rig.payload(here)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = []

        def pool():
            """The pool's figures now, kept in `seen`."""
            s = scrape(metrics)
            seen.append({f: rig.sample(s, "pellidor_echo_" + f) for f in POOL_FIGURES})
            return seen[-1]

        rig.wait_for(lambda: pool() and check(seen), name + ": the queue on the page")
        assert run.wait(timeout=60) == 0, run.stderr.read()
        # the last answer handed to its socket frees the last worker
        rig.wait_for(lambda: pool()["workers_busy"] == 0, name + ": the pool idle")
        s = scrape(metrics)
        echo.stop()
        closing = echo.worker_figures()
        assert check(seen), (name, seen)
        assert all(p["workers"] == 1 and 0 <= p["workers_busy"] <= 1 for p in seen), seen
        queued = rig.sample(s, "pellidor_echo_queued_total")
        assert queued == closing["waited"] and queued > 0, (name, queued, closing)
        assert rig.sample(s, "pellidor_echo_overloaded_total") == closing["overloaded"], \
            (name, closing)
        assert rig.sample(s, "pellidor_echo_queue_length") == 0
        count = rig.sample(s, "pellidor_echo_queue_wait_seconds_count")
        assert count == queued, (name, count, queued)
        buckets = sorted((float(ls["le"]), v) for ls, v in
                         _samples_named(s, "pellidor_echo_queue_wait_seconds_bucket"))
        counts = [v for _, v in buckets]
        assert len(buckets) == 20 and buckets[-1] == (float("inf"), count), buckets
        # every wait here is far below the last bound, 60 s
        assert buckets[-2] == (60.0, count), buckets
        assert counts == sorted(counts), buckets
        assert rig.sample(s, "pellidor_echo_queue_wait_seconds_sum") > 0
        assert not _families(s, "pellidor_echo_verdicts"), name


# (echo options, the verdicts the two files get): --block alone, and with
# --modify, which changes every clean body.
ECHO_VERDICT_CASES = [(["--block", "EVIL"], {"clean", "blocked"}),
                      (["--block", "EVIL", "--modify"], {"modified", "blocked"})]


def test_echo_verdicts(bins, tmp):
    """pellidor-echo --block --metrics: verdicts_total by verdict equals the
    scan lines of the echo's record (the blocked ones those of the file with
    the pattern); all three verdicts are served, the one the settings never
    give at 0. Without --workers no pool is served."""
    bad, good = os.path.join(tmp, "bad.txt"), os.path.join(tmp, "good.txt")
    with open(bad, "w") as f:
        f.write("a body with EVIL in it")
    with open(good, "w") as f:
        f.write("a body with nothing in it")
    for i, (options, given) in enumerate(ECHO_VERDICT_CASES):
        here = os.path.join(tmp, "case%d" % i)
        os.mkdir(here)
        metrics = rig.free_port()
        echo = rig.Echo(bins, here, metrics_port=metrics, extra=options)
        run = subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "2", "-m", "40",
             "--pause", "0", "--drop-share", "0", bad, good],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert run.wait(timeout=60) == 0, run.stderr.read()
        # an exchange is counted on the page just before its record entry
        # is written: once the record holds the 40 verdicts, so does the page
        rig.wait_for(lambda: sum(echo.record_verdicts().values()) == 40, "40 verdicts recorded")
        record = echo.record_verdicts()
        s = scrape(metrics)
        page = {ls["verdict"]: v for ls, v in _samples_named(s, "pellidor_echo_verdicts_total")}
        echo.stop()
        assert set(page) == {"clean", "modified", "blocked"}, page
        assert page == {v: record.get(v, 0) for v in page}, (options, page, record)
        assert page["blocked"] == 20, page
        assert all((page[v] > 0) == (v in given) for v in page), (options, page)
        assert not _families(s, "pellidor_echo_queue") and \
            not _families(s, "pellidor_echo_workers"), options


def test_shard_label(bins, tmp):
    """Every sample of a sharded run carries shard="I/N"; an unsharded run's
    none."""
    echo = rig.Echo(bins, tmp)
    for shard in (["--shard", "2/3"], []):
        port = rig.free_port()
        run = subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", "3", "-m", "30"]
            + shard + ["--metrics", "127.0.0.1:%d" % port, "--metrics-linger", "3",
                       rig.payload(tmp)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rig.wait_for(lambda: _served(port) > 0, "a served exchange")
        s = scrape(port)
        labels = [dict(ls).get("shard") for (_, ls) in s]
        assert labels and all(v == ("2/3" if shard else None) for v in labels), (shard, labels)
        assert run.wait(timeout=30) == 0, run.stderr.read()
    echo.stop()


if __name__ == "__main__":
    bins = rig.Bins(rig.build_dir())
    for t in (test_served_during_and_after_run, test_refused_addresses,
              test_answers_during_a_fast_closed_loop, test_pool_gauges, test_verdicts,
              test_echo_worker_queue, test_echo_verdicts, test_shard_label):
        with tempfile.TemporaryDirectory() as tmp:
            t(bins, tmp)
            print("ok", t.__name__)
