"""Runs named workloads against tessel and, where one is installed, a peer,
in the same run, and prints each time with the ratio tessel / peer.

    python bench/run.py                 # every workload
    python bench/run.py import          # one workload by name

A workload is a module in bench/workloads/ with NAME, a setup(engine) that
returns state, and run(engine, state). The engine is "tessel" or a peer name;
a workload that does not support an engine raises NotImplementedError.
"""

from __future__ import annotations

import importlib
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ENGINES = ["tessel", "networkx"]


def available(engine: str) -> bool:
    try:
        importlib.import_module(engine)
        return True
    except ImportError:
        return False


def time_workload(mod, engine: str, repeats: int = 5) -> float | str:
    try:
        state = mod.setup(engine)
        mod.run(engine, state)  # warm-up
        samples = []
        for _ in range(repeats):
            start = time.perf_counter()
            mod.run(engine, state)
            samples.append(time.perf_counter() - start)
        return statistics.median(samples)
    except NotImplementedError as exc:
        return f"not yet ({exc})" if engine == "tessel" else "unsupported"
    except Exception as exc:  # a failing engine is reported, never dropped
        return f"failed: {type(exc).__name__}: {exc}"


def main(argv: list[str]) -> int:
    sys.path.insert(0, str(HERE))
    names = argv or sorted(p.stem for p in (HERE / "workloads").glob("*.py") if not p.stem.startswith("_"))
    engines = [e for e in ENGINES if available(e)]
    print(f"{'workload':<24}" + "".join(f"{e:>16}" for e in engines) + f"{'ratio':>12}")
    for name in names:
        mod = importlib.import_module(f"workloads.{name}")
        results = {e: time_workload(mod, e) for e in engines}
        cells = "".join(f"{(f'{v * 1e3:.3f} ms' if isinstance(v, float) else v):>16}" for v in results.values())
        ratio = ""
        base = results.get("tessel")
        peers = [v for e, v in results.items() if e != "tessel" and isinstance(v, float)]
        if isinstance(base, float) and peers:
            ratio = f"{base / peers[0]:.2f}x"
        print(f"{name:<24}{cells}{ratio:>12}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
