"""The agent output format of the `tessel` command line, in one run:

    python bench/cli_agent.py               # 200k rows
    python bench/cli_agent.py --scale 0.05  # a quick look

1. `tessel query --format agent` of a result far over its budget (bounded,
   retained on disk, answered with a preview) against `--format json` of the
   same rows (target: within 2x: bounding and keeping the evidence must not
   cost much more than printing everything);
2. `tessel response expand` of a page of those rows against a cold
   `tessel query g "RETURN 1"` on the same file (target: at most as slow:
   an expansion never opens the graph);
3. the 33rd and later stores into a full cache (32 entries, each evicting the
   oldest) against the first store into an empty one (target: within 1.5x).

Each measurement is the median of a few runs of a fresh process, with a cache
directory of its own. Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
from pathlib import Path

from cli import TESSEL, report, timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    rows = max(1000, int(200_000 * args.scale))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        env = dict(os.environ, TESSEL_AGENT_CACHE_DIR=str(tmp / "cache"))
        graph = tmp / "rows.tqz"
        subprocess.run([TESSEL, "write", str(graph), f"UNWIND range(1, {rows}) AS i CREATE (:R {{i: i, s: 'v' + "
                        "toString(i)})", "--save"], check=True, stdout=subprocess.DEVNULL, env=env)
        query = "MATCH (r:R) RETURN r.i AS i, r.s AS s"

        def purge():
            subprocess.run([TESSEL, "response", "purge", "--all"], env=env, check=True, stdout=subprocess.DEVNULL)

        agent = timed([TESSEL, "query", str(graph), query, "--format", "agent"], env=env, setup=purge)
        plain = timed([TESSEL, "query", str(graph), query, "--format", "json"], env=env)
        report(f"agent answer of {rows} rows vs json", agent, plain, 2.0, baseline="json")

        purge()
        done = subprocess.run([TESSEL, "query", str(graph), query, "--format", "agent"], env=env, check=True,
                              capture_output=True, text=True)
        handle = json.loads(json.loads(done.stdout)["content"][0]["text"])["response_budget"]["result_id"]
        expand = timed([TESSEL, "response", "expand", handle, "--path", "/rows", "--offset", str(rows // 2)], env=env)
        cold = timed([TESSEL, "query", str(graph), "RETURN 1"], env=env)
        report("expand a page of retained rows vs cold RETURN 1", expand, cold, 1.0, baseline="cold")

        small = f"UNWIND range(1, 2000) AS i RETURN i, 'row ' + toString(i) AS s"
        purge()
        first = timed([TESSEL, "query", str(graph), small, "--format", "agent"], env=env, setup=purge)
        for _ in range(32):
            subprocess.run([TESSEL, "query", str(graph), small, "--format", "agent"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        full = timed([TESSEL, "query", str(graph), small, "--format", "agent"], env=env, runs=5)
        report("store into a full cache (evicting) vs an empty one", full, first, 1.5, baseline="empty")


if __name__ == "__main__":
    main()
