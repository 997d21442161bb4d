"""A seal save of a disk graph whose nodes carry text titles, so the save
brings the persisted global "title" index up to date: --n persons titled
with text are built and saved (the full save), then each run copies the
saved directory, adds 1% new titled persons in a fresh process and saves
again (the seal). Run with TESSEL_LOAD_TIMING=1 for the phase lines
(save_consolidate_refresh_indexes is the title index's).

    python bench/disk_title_seal.py --n 2000000 --runs 2

Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import time


def build(root: str, n: int) -> None:
    import numpy as np
    import pandas as pd

    import tessel

    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "title": [f"person {i:09d}"[::-1] for i in range(n)]}), "Person",
                "id", "title")
    start = time.perf_counter()
    g.save()
    print(json.dumps({"n": n, "full_save_s": round(time.perf_counter() - start, 3)}), flush=True)


def seal(root: str, n: int) -> None:
    import numpy as np
    import pandas as pd

    import tessel

    g = tessel.load(root)
    k = max(n // 100, 1)
    g.add_nodes(pd.DataFrame({"id": np.arange(n, n + k), "title": [f"new {i:09d}"[::-1] for i in range(k)]}),
                "Person", "id", "title")
    start = time.perf_counter()
    g.save()
    print(json.dumps({"seal_save_s": round(time.perf_counter() - start, 3)}), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2_000_000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--seal", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.seal:
        seal(args.seal, args.n)
        return
    with tempfile.TemporaryDirectory(prefix="tessel_title_seal_") as work:
        base = f"{work}/base"
        build(base, args.n)
        for _ in range(args.runs):
            run = f"{work}/run"
            shutil.rmtree(run, ignore_errors=True)
            shutil.copytree(base, run)
            subprocess.run([sys.executable, __file__, "--n", str(args.n), "--seal", run], check=True)


if __name__ == "__main__":
    main()
