#!/usr/bin/env python3
"""Reads a pellidor --json file with Python's json module and prints what the
end-to-end tests compare, one "name=value" line each. Exits 1 (with the
reason on standard error) when a line is not JSON or the file breaks the
format: every line an object with "type", "second" lines first with t
counting from 1, exactly one "final" line, last."""
import json
import sys


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def search_lines(objs):
    """The lines of --find-capacity: trial objects numbered from 1, then one
    capacity object."""
    trials = objs[:-1]
    for i, t in enumerate(trials, 1):
        if t["type"] != "trial" or t["trial"] != i:
            fail(f"line {i} is not trial number {i}")
    final = objs[-1]
    out = {"search.trial_objects": len(trials), "search.trials": final["trials"],
           "search.end": final["end"],
           "search.capacity": "null" if final["capacity"] is None else round(final["capacity"])}
    for t in trials:
        for key in ("rate", "achieved", "p50_us", "p99_us", "failures", "missed", "pass"):
            out[f"trial.{t['trial']}.{key}"] = t[key]
    return out


def main(path):
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    if not raw.endswith("\n"):
        fail("the file does not end with a newline")
    objs = []
    for n, line in enumerate(raw.split("\n")[:-1], 1):
        try:
            obj = json.loads(line)
        except ValueError as e:
            fail(f"line {n} is not JSON: {e}")
        if not isinstance(obj, dict) or "type" not in obj:
            fail(f"line {n} is not an object with a type")
        objs.append(obj)
    if objs and objs[-1]["type"] == "capacity":
        for key, value in search_lines(objs).items():
            print(f"{key}={value}")
        return
    if not objs or objs[-1]["type"] != "final":
        fail("the last line is not the final object")
    seconds = objs[:-1]
    for i, s in enumerate(seconds, 1):
        if s["type"] != "second" or s["t"] != i:
            fail(f"line {i} is not second number {i}")
    final = objs[-1]
    out = {"seconds": len(seconds), "end": final["end"]}
    for name, value in final["settings"].items():
        out["settings." + name] = "null" if value is None else value
    for s in seconds:
        t = s["t"]
        out[f"second.{t}.phase"] = s["phase"]
        out[f"second.{t}.served"] = s["served"]["delta"]
        out[f"second.{t}.missed"] = s["missed"]["delta"]
        out[f"second.{t}.failed_total"] = s["failed"]["total"]
        out[f"second.{t}.elapsed_ms"] = s["elapsed_ms"]
    out["final.elapsed_ms"] = final["elapsed_ms"]
    for name in ("served", "failed", "soft_failed", "in_bytes", "out_bytes", "missed"):
        out["final." + name] = final["totals"][name]
        out["sum_delta." + name] = sum(s[name]["delta"] for s in seconds)
        out["last_total." + name] = seconds[-1][name]["total"] if seconds else 0
    for timing, figures in final["latency_us"].items():
        for key, value in figures.items():
            out[f"latency.{timing}.{key}"] = value
    for cause, count in final["failures"].items():
        out["failure." + cause] = count
    sums = {}
    for s in seconds:
        for cause, count in s["failures"].items():
            sums[cause] = sums.get(cause, 0) + count
        for timing, figures in s["latency_us"].items():
            key = "sum_second_count." + timing
            out[key] = out.get(key, 0) + figures["count"]
    for cause, count in sums.items():
        out["sum_second_failure." + cause] = count
    # The final histograms merged with themselves, bucket by bucket.
    for timing, h in final["histograms"].items():
        merged = {}
        for lower, upper, count in h["buckets"] + h["buckets"]:
            merged[(lower, upper)] = merged.get((lower, upper), 0) + count
        doubled = all(merged[(lo, up)] == 2 * c for lo, up, c in h["buckets"])
        out[f"histogram.{timing}.count"] = sum(c for _, _, c in h["buckets"])
        out[f"histogram.{timing}.doubles"] = int(doubled and len(merged) == len(h["buckets"]))
    # The TLS handshake counts: lines that carry them, the final totals, the
    # seconds' changes added up and the last second's totals.
    # The open-loop pool, the per-second target and the SLO verdicts, where
    # the run has them.
    for s in seconds:
        t = s["t"]
        if "target" in s:
            out[f"second.{t}.target"] = s["target"]
        for key, value in s.get("workers", {}).items():
            out[f"second.{t}.workers.{key}"] = value
    for key, value in final.get("workers", {}).items():
        out["workers." + key] = value
    for n, v in enumerate(final.get("slo", []), 1):
        for key, value in v.items():
            out[f"slo.{n}.{key}"] = value
    # A body mix's classes, by name.
    for c in final.get("classes", []):
        for key in ("count", "p50_us", "p99_us"):
            out[f"class.{c['name']}.{key}"] = c[key]
        for verdict, n in c.get("verdicts", {}).items():
            out[f"class.{c['name']}.{verdict}"] = n
    out["lines_with_tls_handshakes"] = sum("tls_handshakes" in o for o in objs)
    if "tls_handshakes" in final:
        for kind in ("full", "resumed"):
            out["final.tls." + kind] = final["tls_handshakes"][kind]
            out["sum_delta.tls." + kind] = sum(
                s["tls_handshakes"][kind]["delta"] for s in seconds)
            out["last_total.tls." + kind] = (
                seconds[-1]["tls_handshakes"][kind]["total"] if seconds else 0)
    for name in ("options_bytes_in", "options_bytes_out"):
        if name in final:
            out["final." + name] = final[name]
            out["sum_delta." + name] = sum(s[name]["delta"] for s in seconds)
    for key in ("tls_version", "tls_cipher"):
        if key in final:
            out["final." + key] = "null" if final[key] is None else final[key]
    out["log_lines_dropped"] = final["log_lines_dropped"]
    for key, value in out.items():
        print(f"{key}={value}")


if __name__ == "__main__":
    main(sys.argv[1])
