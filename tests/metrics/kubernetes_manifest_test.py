"""The Kubernetes example checked offline: kubectl's client-side dry run
needs a cluster's API discovery even with --validate=false, so the fields
that matter are checked here against the Job and PVC schemas (batch/v1,
v1), and the shard command is run through the shell as a pod would run it,
with pellidor replaced by echo, for each JOB_COMPLETION_INDEX."""
import os
import subprocess
import sys

import rig

try:
    import yaml
except ImportError:  # python3-yaml
    yaml = None

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "kubernetes")


def load(name):
    with open(os.path.join(EXAMPLE, name)) as f:
        return [d for d in yaml.safe_load_all(f) if d]


def container_of(job):
    spec = job["spec"]["template"]["spec"]
    assert spec["restartPolicy"] in ("Never", "OnFailure"), spec  # a Job's pods
    (c,) = spec["containers"]
    assert c["name"] and c["image"], c
    mounts = {m["name"]: m["mountPath"] for m in c["volumeMounts"]}
    volumes = {v["name"]: v for v in spec["volumes"]}
    assert mounts.keys() <= volumes.keys(), (mounts, volumes)
    return c, mounts, volumes


def check_shards(docs):
    pvc = next(d for d in docs if d["kind"] == "PersistentVolumeClaim")
    assert pvc["apiVersion"] == "v1" and "ReadWriteMany" in pvc["spec"]["accessModes"]
    job = next(d for d in docs if d["kind"] == "Job")
    assert job["apiVersion"] == "batch/v1"
    spec = job["spec"]
    assert spec["completionMode"] == "Indexed", spec
    assert spec["completions"] == spec["parallelism"] >= 1, spec
    c, mounts, volumes = container_of(job)
    env = {e["name"]: e["value"] for e in c["env"]}
    assert int(env["SHARDS"]) == spec["completions"], env
    claim = volumes["results"]["persistentVolumeClaim"]["claimName"]
    assert claim == pvc["metadata"]["name"]
    script = " ".join(c["args"])
    assert c["command"] == ["/bin/sh", "-c"]
    # Each index runs shard index+1 of N, at the one start time, into its own file.
    files = set()
    for index in range(spec["completions"]):
        run_env = dict(env, JOB_COMPLETION_INDEX=str(index), PATH=os.environ["PATH"])
        out = subprocess.run(["/bin/sh", "-c", script.replace("exec pellidor", "echo pellidor")],
                             env=run_env, capture_output=True, text=True, check=True).stdout.split()
        shard = out[out.index("--shard") + 1]
        assert shard == "%d/%s" % (index + 1, env["SHARDS"]), out
        assert out[out.index("--start-at") + 1] == env["START_AT"], out
        path = out[out.index("--json") + 1]
        assert path.startswith(mounts["results"] + "/"), path
        # Every path the command names lies on a volume the pod mounts.
        for word in out:
            if word.startswith("/"):
                assert any(word.startswith(m + "/") for m in mounts.values()), (word, mounts)
        files.add(path)
    assert len(files) == spec["completions"], files
    return claim, mounts["results"]


def check_merge(docs, claim, results_dir):
    (job,) = docs
    assert job["apiVersion"] == "batch/v1" and job["kind"] == "Job"
    c, mounts, volumes = container_of(job)
    assert volumes["results"]["persistentVolumeClaim"]["claimName"] == claim
    assert mounts["results"] == results_dir
    script = " ".join(c["args"])
    assert "pellidor-report --merge %s/shard-*.json -o %s/run.json" % (results_dir, results_dir) \
        in script, script


def main():
    if yaml is None:
        if rig.ci():
            print("python3-yaml is not installed (CI needs it)")
            return 1
        return rig.SKIP
    claim, results = check_shards(load("pellidor-shards.yaml"))
    check_merge(load("pellidor-merge.yaml"), claim, results)
    print("manifests: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
