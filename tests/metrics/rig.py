"""Helpers of the metrics, shard and export tests: the real pellidor,
pellidor-echo and pellidor-report binaries on 127.0.0.1."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class Bins:
    def __init__(self, build):
        self.pellidor = os.path.join(build, "src/pellidor/pellidor")
        self.echo = os.path.join(build, "tools/pellidor-echo/pellidor-echo")
        self.report = os.path.join(build, "tools/pellidor-report/pellidor-report")


def build_dir():
    return sys.argv[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Echo:
    """pellidor-echo on a free port, optionally with --metrics and --record."""

    def __init__(self, bins, tmp, metrics_port=None, extra=()):
        self.record = os.path.join(tmp, "echo.record")
        self.out = open(os.path.join(tmp, "echo.out"), "w+")
        args = [bins.echo, "--port", "0", "--record", self.record, "--record-body-max", "0"]
        if metrics_port:
            args += ["--metrics", "127.0.0.1:%d" % metrics_port]
        self.proc = subprocess.Popen(args + list(extra), stdout=self.out, stderr=subprocess.STDOUT)
        self.port = int(wait_for(self._port, "pellidor-echo to listen"))

    def _port(self):
        self.out.seek(0)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.out.read())
        return m and m.group(1)

    def record_served(self):
        """Served REQMOD/RESPMOD exchanges in the record (OPTIONS left out)."""
        served = 0
        method, outcome = None, None
        with open(self.record) as f:
            for line in f:
                if line.startswith("request "):
                    method = line.split()[1]
                elif line.startswith("outcome "):
                    outcome = line.split()[1]
                elif line.strip() == "end":
                    served += method in ("RESPMOD", "REQMOD") and outcome == "served"
                    method, outcome = None, None
        return served

    def stop(self):
        """SIGTERM; returns the served count of its closing line (the whole
        output stays in self.output)."""
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.out.seek(0)
        self.output = self.out.read()
        m = re.search(r"^served (\d+) exchanges (\d+)", self.output, re.M)
        assert m, "no closing line from pellidor-echo"
        return int(m.group(1))

    def worker_figures(self):
        """{busy-max, queued-max, waited, overloaded} of the "workers ..."
        closing line of a stopped --workers server."""
        m = re.search(r"^workers \d+ busy-max (\d+) queued-max (\d+) waited (\d+) "
                      r"overloaded (\d+)$", self.output, re.M)
        assert m, "no workers line from pellidor-echo: " + self.output
        return dict(zip(("busy-max", "queued-max", "waited", "overloaded"),
                        map(int, m.groups())))

    def record_verdicts(self):
        """{verdict: count} of the record's "scan" lines ("blocked NAME"
        counted as blocked)."""
        counts = {}
        with open(self.record) as f:
            for line in f:
                if line.startswith("scan "):
                    v = line.split()[1]
                    counts[v] = counts.get(v, 0) + 1
        return counts


def http_get(url, method="GET", timeout=5.0):
    """(status, body text) of one request."""
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def parse_prom(text):
    """{(name, frozenset(labels)): value} of a text exposition page."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$', line)
        assert m, "bad sample line: " + line
        labels = frozenset(re.findall(r'([a-zA-Z_]+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        out[(m.group(1), labels)] = float(m.group(4))
    return out


def sample(samples, name, **labels):
    """The value of the one sample of `name` whose labels include `labels`."""
    hits = [v for (n, ls), v in samples.items()
            if n == name and all((k, str(val)) in ls for k, val in labels.items())]
    assert len(hits) == 1, "%s %s: %d samples" % (name, labels, len(hits))
    return hits[0]


def json_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def final_of(path):
    finals = [o for o in json_lines(path) if o.get("type") == "final"]
    assert len(finals) == 1, path
    return finals[0]


def payload(tmp, size=2048):
    p = os.path.join(tmp, "body.bin")
    with open(p, "wb") as f:
        f.write(b"x" * size)
    return p


def ci():
    return os.environ.get("CI") == "true"
