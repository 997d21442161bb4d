"""One worker process per module under test, each importing tessel from its
own directory, so two builds are timed side by side in the same minutes.

A worker reads one workload name per line on stdin and answers with one JSON
object per line; its first line is {"ready": ...}.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys


def start_module_workers(script: str, module_specs: list[str], worker_args: list[str]) -> dict[str, subprocess.Popen]:
    """Starts `script --worker ARGS…` once per "label=directory" spec and waits
    until each says it is ready."""
    workers = {}
    for spec in module_specs:
        label, path = spec.split("=", 1)
        env = dict(os.environ, PYTHONPATH=path)
        proc = subprocess.Popen([sys.executable, script, "--worker", *worker_args], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        workers[label] = proc
    for label, proc in workers.items():
        print(label, json.loads(proc.stdout.readline())["ready"], file=sys.stderr)
    return workers


def ask_worker(label: str, proc: subprocess.Popen, workload: str) -> dict:
    """Runs one workload in a worker and returns its answer."""
    proc.stdin.write(workload + "\n")
    proc.stdin.flush()
    line = proc.stdout.readline()
    if not line:
        raise SystemExit(f"worker {label} stopped during {workload}")
    return json.loads(line)


def stop_module_workers(workers: dict[str, subprocess.Popen]) -> None:
    for proc in workers.values():
        proc.stdin.close()
        proc.wait()
