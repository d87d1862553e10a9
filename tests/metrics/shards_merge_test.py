"""Three shards (--shard 1/3, 2/3, 3/3, each given -R 900 and the same
--start-at, --verdicts and two SLOs) against one pellidor-echo, merged by
pellidor-report --merge; the merged file read back (its verdicts summed, its
SLOs judged anew on the merged figures), and exported with --csv and
--percentiles."""
import csv
import math
import os
import subprocess
import sys
import tempfile
import time

import rig

RATE = 900
SECONDS = 6
THREADS = 36  # 12 a shard: twice what 300/s at DELAY_MS needs
# The echo server holds every answer this long, so that the p99 of the
# merged shards and that of one process measure the server, not the
# machine's scheduling noise alone.
DELAY_MS = 20
SLOS = ["p99<10s", "failures<50%"]  # bounds every shard meets on a local echo


def run_shards(bins, tmp, echo, start_at):
    procs, paths = [], []
    for i in (1, 2, 3):
        path = os.path.join(tmp, "shard%d.json" % i)
        paths.append(path)
        procs.append(subprocess.Popen(
            [bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", str(THREADS), "-R", str(RATE),
             "-D", str(SECONDS), "--shard", "%d/3" % i, "--start-at", "%.3f" % start_at,
             "--verdicts"] + sum([["--slo", slo] for slo in SLOS], []) +
            ["--json", path, rig.payload(tmp)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    for p in procs:
        assert p.wait(timeout=60) == 0, p.stderr.read()
    return paths


def p99_of_buckets(buckets, count, lo, hi):
    rank = max(1, min(count, math.ceil(0.99 * count)))
    seen = 0
    for lower, upper, n in sorted(buckets):
        seen += n
        if seen >= rank:
            return min(max(upper, lo), hi)
    return hi


def check_shards(paths, start_at):
    ids = set()
    for i, path in enumerate(paths, 1):
        lines = rig.json_lines(path)
        final = lines[-1]
        for obj in (lines[0], final):
            shard = obj["shard"]
            assert (shard["index"], shard["count"]) == (i, 3), shard
            ids.add(shard["run_id"])
        assert final["settings"]["rate"] == RATE / 3, final["settings"]
        assert final["settings"]["threads"] == THREADS // 3, final["settings"]
        # every shard started its schedule at the instant given
        assert abs(final["start_unix_ms"] / 1000 - start_at) < 0.2, final["start_unix_ms"]
    assert len(ids) == 1, ids


def check_merged(merged, paths, echo_served):
    lines = rig.json_lines(merged)
    final = lines[-1]
    assert final["type"] == "final"
    assert final["totals"]["served"] == echo_served, (final["totals"]["served"], echo_served)
    shard_finals = [rig.final_of(p) for p in paths]
    assert final["totals"]["served"] == sum(f["totals"]["served"] for f in shard_finals)
    assert final["settings"]["rate"] == RATE and final["settings"]["threads"] == THREADS
    seconds = [l for l in lines if l["type"] == "second"]
    full = [s for s in seconds if s["phase"] == "run" and s["t"] > 1]
    assert len(full) >= SECONDS - 2, len(full)
    for s in full:
        assert abs(s["served"]["delta"] - RATE) <= 0.02 * RATE, s["served"]
        assert sum(s["shards"]["served"]) == s["served"]["delta"], s["shards"]
    assert sum(s["served"]["delta"] for s in seconds) == echo_served
    # the merged histogram is the union of the shards' buckets
    union = {}
    for f in shard_finals:
        for lo, hi, n in f["histograms"]["exchange"]["buckets"]:
            union[(lo, hi)] = union.get((lo, hi), 0) + n
    merged_buckets = {(lo, hi): n for lo, hi, n in final["histograms"]["exchange"]["buckets"]}
    assert merged_buckets == union
    ex = final["latency_us"]["exchange"]
    assert ex["count"] == sum(f["latency_us"]["exchange"]["count"] for f in shard_finals)
    assert ex["min"] == min(f["latency_us"]["exchange"]["min"] for f in shard_finals)
    assert ex["max"] == max(f["latency_us"]["exchange"]["max"] for f in shard_finals)
    want = p99_of_buckets([(lo, hi, n) for (lo, hi), n in union.items()], ex["count"],
                          ex["min"], ex["max"])
    assert ex["p99"] == want, (ex["p99"], want)
    return ex["p99"], seconds


def check_pool(merged, paths):
    """The shards' pools merged: counts summed, the limit seconds counted on
    the merged seconds, every second's busy time summed."""
    lines = rig.json_lines(merged)
    final, seconds = lines[-1], [l for l in lines if l["type"] == "second"]
    shard_finals = [rig.final_of(p) for p in paths]
    w = final["workers"]
    for key in ("start", "ran", "needed"):
        assert w[key] == sum(f["workers"][key] for f in shard_finals), (key, w)
    assert w["start"] == THREADS, w
    assert w["run_seconds"] == max(f["workers"]["run_seconds"] for f in shard_finals), w
    assert w["limit"] == any(f["workers"]["limit"] for f in shard_finals), w
    assert w["limit_seconds"] == sum(1 for s in seconds if s["workers"]["limit"]), w
    shard_busy = sum(l["workers"]["busy_s"] for p in paths for l in rig.json_lines(p)
                     if l["type"] == "second")
    merged_busy = sum(s["workers"]["busy_s"] for s in seconds)
    assert abs(merged_busy - shard_busy) < 1e-6 * max(1.0, shard_busy), (merged_busy, shard_busy)
    full = [s for s in seconds if s["phase"] == "run" and s["t"] > 1]
    assert all(s["workers"]["running"] == THREADS for s in full), [s["workers"] for s in full]


def check_judged(merged, paths):
    final = rig.json_lines(merged)[-1]
    shard_finals = [rig.final_of(p) for p in paths]
    for name in ("clean", "modified", "blocked"):
        assert final["verdicts"][name] == sum(f["verdicts"][name] for f in shard_finals), name
    assert sum(final["verdicts"].values()) == final["totals"]["served"], final["verdicts"]
    slo = {v["slo"]: v for v in final["slo"]}
    assert list(slo) == SLOS, final["slo"]
    # judged on the merged run: its p99 and its failures over all its exchanges
    assert slo["p99<10s"]["measured"] == final["latency_us"]["exchange"]["p99"], slo
    failed = final["totals"]["failed"] + final["totals"]["soft_failed"]
    assert slo["failures<50%"]["shown"].endswith(
        "(%d of %d)" % (failed, failed + final["totals"]["served"])), slo
    assert all(v["pass"] for v in final["slo"]), final["slo"]


def check_refusals(bins, tmp, paths):
    other = os.path.join(tmp, "other.json")
    with open(paths[1]) as f, open(other, "w") as g:
        g.write(f.read().replace('"run_id":"', '"run_id":"x'))
    cases = [([paths[0], paths[1]], "shard 3/3 of run"),
             ([paths[0], paths[0], paths[1], paths[2]], "shard 1/3 given twice"),
             ([paths[0], other, paths[2]], "is a shard of run x")]
    for inputs, message in cases:
        r = subprocess.run([bins.report, "--merge"] + inputs + ["-o", os.path.join(tmp, "x.json")],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and message in r.stderr, (message, r.returncode, r.stderr)


def check_exports(bins, tmp, merged, seconds):
    out = os.path.join(tmp, "run.csv")
    subprocess.run([bins.report, "--csv", merged, "-o", out], check=True, timeout=30)
    with open(out) as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(seconds)
    for row, s in zip(rows, seconds):
        assert int(row["t"]) == s["t"] and int(row["served"]) == s["served"]["delta"], row
        assert float(row["exchange_p99_us"]) == s["latency_us"]["exchange"]["p99"], row
    r = subprocess.run([bins.report, "--percentiles", merged], capture_output=True, text=True,
                       check=True, timeout=30)
    final = rig.json_lines(merged)[-1]
    ex = final["latency_us"]["exchange"]
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["Value", "Percentile", "TotalCount", "1/(1-Percentile)"], lines[0]
    rows = [l.split() for l in lines[2:] if l and not l.startswith("#")]
    values = [float(x[0]) for x in rows]
    assert values == sorted(values)
    assert float(rows[-1][1]) == 1.0 and int(rows[-1][2]) == ex["count"]
    # p99 lies between the rows that bracket the 0.99 level
    above = next(i for i, x in enumerate(rows) if float(x[1]) >= 0.99)
    assert float(rows[above - 1][0]) <= ex["p99"] / 1000 + 0.0005, (rows[above - 1], ex["p99"])
    assert float(rows[above][0]) >= ex["p99"] / 1000 - 0.0005, (rows[above], ex["p99"])
    # each row's count is the rank its percentile level asks for, or more
    for x in rows[:-1]:
        assert int(x[2]) >= math.ceil(float(x[1]) * ex["count"]) - 1, x
    footer = [l for l in lines if l.startswith("#[Max")]
    assert footer and "Total count" in footer[0] and str(ex["count"]) in footer[0], footer


def single_process_p99(bins, tmp, echo):
    path = os.path.join(tmp, "single.json")
    subprocess.run([bins.pellidor, "-i", "127.0.0.1", "-p", str(echo.port), "-t", str(THREADS), "-R",
                    str(RATE), "-D", str(SECONDS), "--json", path, rig.payload(tmp)],
                   stdout=subprocess.DEVNULL, check=True, timeout=60)
    return rig.final_of(path)["latency_us"]["exchange"]["p99"]


def main():
    bins = rig.Bins(rig.build_dir())
    with tempfile.TemporaryDirectory() as tmp:
        echo = rig.Echo(bins, tmp, extra=("--delay", str(DELAY_MS)))
        start_at = time.time() + 2
        paths = run_shards(bins, tmp, echo, start_at)
        echo.stop()
        echo_served = echo.record_served()
        check_shards(paths, start_at)
        merged = os.path.join(tmp, "run.json")
        subprocess.run([bins.report, "--merge"] + paths[::-1] + ["-o", merged], check=True,
                       timeout=30)
        p99, seconds = check_merged(merged, paths, echo_served)
        check_pool(merged, paths)
        check_judged(merged, paths)
        check_refusals(bins, tmp, paths)
        check_exports(bins, tmp, merged, seconds)
        page = os.path.join(tmp, "run.html")
        subprocess.run([bins.report, merged, "-o", page], check=True, timeout=30)
        page_text = open(page).read()
        assert 'id="chart-shards-r0"' in page_text
        # The page gives the merged pools' account (a sanitized build's slow
        # thread starts can make the workers the limit for a second).
        pool = rig.json_lines(merged)[-1]["workers"]
        if pool["limit"]:
            account = "The workers were the limit for %d of %d s" % (pool["limit_seconds"],
                                                                     pool["run_seconds"])
        else:
            account = "The workers kept up: -t is %d" % THREADS
        assert account in page_text, (account, pool)
        for table in ('id="verdicts-table"', 'id="slo-r0"'):
            assert table in page_text, table
        os.mkdir(os.path.join(tmp, "single"))
        echo2 = rig.Echo(bins, os.path.join(tmp, "single"), extra=("--delay", str(DELAY_MS)))
        single = single_process_p99(bins, tmp, echo2)
        echo2.stop()
        print("echo record: %d served; merged file: %d served" %
              (echo_served, rig.final_of(merged)["totals"]["served"]))
        print("per second (merged, after the first):",
              [s["served"]["delta"] for s in seconds if s["phase"] == "run" and s["t"] > 1])
        print("p99 merged %d us, one process at -R %d: %d us" % (p99, RATE, single))
        # The merged p99 is pinned exactly above (the p99 of the shards' bucket
        # union). One process's run is another run, at another moment of a
        # machine that may be running a whole suite beside it, so it cannot be
        # held to the histogram's bucket error (1/128); both measure a server
        # that holds every answer DELAY_MS, never less, and must agree within
        # a quarter of it: the tail a loaded machine's scheduling adds to one
        # run and not the other (seen up to a few ms with a suite beside it).
        delay_us = DELAY_MS * 1000
        assert p99 >= delay_us and single >= delay_us, (p99, single)
        assert abs(p99 - single) <= delay_us / 4, (p99, single)


if __name__ == "__main__":
    main()
